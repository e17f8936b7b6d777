// fontconfig keeps a pattern cache of its own that it frees only in FcFini, which pango never
// calls; the leak checker would report it at every exit of a test that lays out text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
