#pragma once
// Shared libraries opened on the first call into them rather than when the
// program starts. The dynamic loader maps, relocates and initialises every
// library a program names before main runs; for the command-line client
// that was most of a help page's cost (OpenSSL alone is 3,000 relocations),
// though most runs call none of it, or only later.
//
// The build (vorn_lazy_libraries in cmake/vorn.cmake) gives a program, in
// place of each such library, one small function per name it calls
// (platform/lazy/<soname>.syms): it jumps through a slot of a table, and
// every slot first points to a stub that binds the whole table. Binding
// opens the library, looks up every name and fills the slots; the call
// then goes on with its own arguments untouched. Functions only: a name
// that is not a function of the library fails the build.

#include <cstdint>

extern "C" {

// One library's table; laid out by the generated stubs.
struct VornLazyLibrary {
  const char* soname;
  const char* const* names;  // `count` names
  void** slots;              // `count` slots, filled by binding
  std::uint64_t count;
  std::uint64_t bound;  // 0 until the slots hold the library's functions
};

// Called by the stubs, with every argument register saved. Opens the
// library and fills its slots, once, whichever thread comes first. A
// library that cannot be opened, or lacks a name, ends the program with
// status 127 and the reason on stderr, as the loader would at start-up.
void vorn_lazy_bind(VornLazyLibrary* library);

}  // extern "C"
