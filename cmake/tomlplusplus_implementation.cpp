// The TOML library's compiled part, built once into the program instead of loaded from the
// library's shared object at start-up; every other file includes it with TOML_HEADER_ONLY=0.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
