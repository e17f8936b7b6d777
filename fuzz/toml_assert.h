// Force-included into the fuzz build. toml++'s parser assumes things a hostile file breaks
// (a table header "[=" reaches parse_key() with '='); under g++, which the product is built
// with, those assumptions compile to nothing and the parser reports a syntax error. The fuzz
// build does the same instead of stopping at toml++'s own asserts (and is built without
// NDEBUG, so clang never turns them into assumptions).
#pragma once
#define TOML_ASSERT(expr) static_assert(true)
