#include "platform/lazy/lazy.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include <sys/uio.h>

namespace {

// One lock for every table: binding happens once per library and run.
std::mutex& bind_lock() {
  static std::mutex lock;
  return lock;
}

[[noreturn]] void cannot_bind(const std::string& what) noexcept {
  const std::string line = "error while loading shared libraries: " + what + "\n";
  iovec part{const_cast<char*>(line.data()), line.size()};
  [[maybe_unused]] const ssize_t written = ::writev(STDERR_FILENO, &part, 1);
  std::_Exit(127);
}

}  // namespace

extern "C" void vorn_lazy_bind(VornLazyLibrary* library) {
  std::lock_guard lock(bind_lock());
  if (__atomic_load_n(&library->bound, __ATOMIC_ACQUIRE) != 0) return;
  // RTLD_NOW: a missing function shows here, not later in some call.
  void* handle = dlopen(library->soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    cannot_bind(std::string(library->soname) + ": " + (reason != nullptr ? reason : "cannot open"));
  }
  for (std::uint64_t i = 0; i < library->count; ++i) {
    void* function = dlsym(handle, library->names[i]);
    if (function == nullptr) cannot_bind(std::string(library->soname) + ": no function " + library->names[i]);
    // A thread may be jumping through the slot meanwhile: it sees either
    // the stub (which waits for this lock) or the function.
    __atomic_store_n(&library->slots[i], function, __ATOMIC_RELEASE);
  }
  __atomic_store_n(&library->bound, 1, __ATOMIC_RELEASE);
}
