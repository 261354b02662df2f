#pragma once
// The entry of the one program that holds every test driver: it runs the
// driver named by the program's own name (bin/<driver> links to it).

#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

namespace vorn::testing {

struct Driver {
  const char* name;
  int (*run)(int, char**);
};

// A driver's own main takes the arguments or none.
inline int call_driver(int (*run)(int, char**), int argc, char** argv) { return run(argc, argv); }
inline int call_driver(int (*run)(), int, char**) { return run(); }

template <std::size_t N>
int dispatch_driver(const Driver (&drivers)[N], int argc, char** argv) {
  std::string_view name = argc > 0 ? argv[0] : "";
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  for (const auto& driver : std::span(drivers)) {
    if (name == driver.name) return driver.run(argc, argv);
  }
  std::fprintf(stderr, "vorn-test-drivers: no driver named \"%.*s\"; start it under a driver's name\n",
               static_cast<int>(name.size()), name.data());
  return 2;
}

}  // namespace vorn::testing
