#include "platform/lazy/lazy.hpp"

#include <dlfcn.h>
#include <soxr.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

bool loaded(const char* soname) {
  void* handle = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// The program links libsoxr's functions as stubs (CMakeLists.txt): the
// library comes in with the first call, which takes its rates in floating
// point registers, its channel count, error pointer and specs in general
// ones and on the stack; all must reach it unchanged through the binding.
void first_call() {
  ASSERT_FALSE(loaded("libsoxr.so.0"));
  // Without specs: 32-bit float samples, interleaved, at high quality.
  soxr_error_t error = nullptr;
  soxr_t resampler = soxr_create(24000.0, 48000.0, 1, &error, nullptr, nullptr, nullptr);
  EXPECT_TRUE(loaded("libsoxr.so.0"));
  ASSERT_EQ(error, nullptr);
  ASSERT_NE(resampler, nullptr);

  // A second of a 440 Hz tone at 24 kHz becomes about a second at 48 kHz.
  std::vector<float> in(24000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * std::sin(2 * M_PI * 440.0 * i / 24000.0);
  std::vector<float> out(50000);
  std::size_t used = 0;
  std::size_t made = 0;
  error = soxr_process(resampler, in.data(), in.size(), &used, out.data(), out.size(), &made);
  ASSERT_EQ(error, nullptr);
  std::size_t flushed = 0;
  error = soxr_process(resampler, nullptr, 0, nullptr, out.data() + made, out.size() - made, &flushed);
  ASSERT_EQ(error, nullptr);
  soxr_delete(resampler);
  EXPECT_EQ(used, in.size());
  EXPECT_NEAR(static_cast<double>(made + flushed), 48000.0, 2.0);
}

// The first call is the process's first: in a program of its own, started
// afresh, since a run repeated in one process has the library open already.
TEST(LazyLibraries, TheFirstCallOpensTheLibraryAndKeepsItsArguments) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        first_call();
        std::exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(LazyLibraries, ThreadsThatCallFirstTogetherBindOnce) {
  const char* const names[] = {"soxr_version", "soxr_delete"};
  void* slots[] = {nullptr, nullptr};
  VornLazyLibrary library{"libsoxr.so.0", names, slots, 2, 0};
  std::atomic<int> ready = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < 8) {
      }
      vorn_lazy_bind(&library);
      // Every thread finds the table filled once it returns.
      EXPECT_NE(__atomic_load_n(&slots[1], __ATOMIC_ACQUIRE), nullptr);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(library.bound, 1u);
  void* handle = dlopen("libsoxr.so.0", RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(slots[0], dlsym(handle, "soxr_version"));
  EXPECT_EQ(slots[1], dlsym(handle, "soxr_delete"));
  dlclose(handle);
}

TEST(LazyLibraries, AMissingLibraryOrFunctionEndsTheProgramAsTheLoaderWould) {
  struct Case {
    const char* soname;
    const char* name;
    const char* message;  // on stderr
  };
  const Case cases[] = {
      {"libvorn-not-installed.so.1", "f",
       "error while loading shared libraries: libvorn-not-installed.so.1: .*cannot open shared object file"},
      {"libsoxr.so.0", "soxr_no_such_function",
       "error while loading shared libraries: libsoxr.so.0: no function soxr_no_such_function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    const char* const names[] = {c.name};
    void* slots[] = {nullptr};
    VornLazyLibrary library{c.soname, names, slots, 1, 0};
    EXPECT_EXIT(vorn_lazy_bind(&library), testing::ExitedWithCode(127), c.message);
  }
}

}  // namespace
