#pragma once
// What the harness does so that its resident memory follows what it holds
// now rather than its busiest moment: the allocator's start-up setting, and
// what the periodic hand-back returns to the system.
//
// The allocator setting is one only the environment can make: glibc reads
// its tunables from it once, as the program loads, and has no call that
// sets the size of its per-thread caches. Each thread's cache keeps the last chunks that thread freed, up to seven
// of each small size, and the allocator counts them as in use: after a
// burst of events they lie spread over the heap, a few hundred of them in
// as many pages, which the periodic trim cannot give back (about 2 MiB of
// an idle harness's memory). With the caches off, a freed chunk goes back
// to the one arena the harness's threads share, where the trim finds it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::acp::harness {

inline constexpr std::string_view kTunablesVariable = "GLIBC_TUNABLES";
inline constexpr std::string_view kCacheTunable = "glibc.malloc.tcache_count=0";
// Set only for the second start, to the user's own GLIBC_TUNABLES entry as
// given, or to the bare name where they set none: that start puts it back
// exactly, and does not start again.
inline constexpr std::string_view kRestartedVariable = "VORN_ACP_ALLOCATOR_RESTARTED";

// The environment (NAME=value entries) to start this program again with,
// for the caches to be off: `env`, in its order, with the tunable added to
// the user's own and the restart marked. None when no second start is
// needed or wanted: this is the second start, the user chose a cache size,
// or they set GLIBC_TUNABLES more than once.
std::optional<std::vector<std::string>> restart_environment(const std::vector<std::string_view>& env);

// What a restart marker says of the user's GLIBC_TUNABLES: unknown (a value
// this program did not write), unset, or its value.
struct TunablesGiven {
  bool known = false;
  std::optional<std::string> value;
};
TunablesGiven tunables_given(std::string_view marker);

// The environment as the user gave it, from the second start's: the marker
// gone and GLIBC_TUNABLES as it recorded, as start_with_tuned_allocator
// leaves it.
std::vector<std::string> given_environment(const std::vector<std::string_view>& env);

// The name the kernel gives a process started from the program at `path`
// (as /proc/self/exe links to it, " (deleted)" after a file removed since):
// its file name, cut to the 15 bytes a process name holds.
std::string process_name(std::string_view path);

// First thing in main, while the process has one thread and has opened
// nothing: starts `program` (this one) again with the same arguments and
// the caches off, or, in that second start, puts the environment back as
// the user gave it, so that no child inherits the setting, and takes back
// its program's name, which the start through /proc/self/exe made "exe"
// (the name ps, top and pgrep show). Where the program cannot be started
// again, it runs on with the caches on.
void start_with_tuned_allocator(char** argv, const char* program = "/proc/self/exe");

// Drops this process's mappings of the pages of its program and libraries
// that were never written (code and read-only data, as the files hold
// them): a page the start-up or a burst ran once stays resident while it is
// mapped. The pages stay in the page cache, and one the process runs again
// is mapped again from there on its first use. The bytes written into an
// image (relocated data, variables) are not touched. The regions dropped.
std::size_t release_unwritten_image_pages();

}  // namespace vorn::acp::harness
