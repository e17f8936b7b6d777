// toml++'s own code, compiled into this library for the sanitizer build (see CMakeLists.txt);
// the other builds link Debian's compiled library.
#ifdef ORVEL_TOML_BUILT_HERE
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
#endif
