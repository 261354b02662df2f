/*
 * Searches the process's own readable memory for a byte string and returns the addresses where it
 * stands. The needle is held XORed with a mask, the regions are listed from the process's map, and
 * each is read in overlapping chunks into a separately mapped buffer that the search leaves out
 * and wipes at the end.
 */
#include "platform/testing/memory_scan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/mman.h>

namespace vorn::platform::testing {

MaskedNeedle::MaskedNeedle(std::string_view plain) {
  for (char c : plain) masked_.push_back(static_cast<unsigned char>(c) ^ kMask);
}

// `at` must have size() readable bytes. Each byte is masked before it is compared, so the needle
// is never unmasked as a whole.
bool MaskedNeedle::matches(const unsigned char* at) const {
  for (std::size_t i = 0; i < masked_.size(); ++i)
    if ((at[i] ^ kMask) != masked_[i]) return false;
  return true;
}

namespace {

struct Region {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

std::vector<Region> readable_regions() {
  std::vector<Region> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.empty() || perms[0] != 'r') continue;
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    const auto dash = range.find('-');
    Region r{std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16)};
    if (r.end - r.begin > (std::uintptr_t{1} << 30)) continue;
    out.push_back(r);
  }
  return out;
}

}  // namespace

std::vector<std::uintptr_t> find_in_own_memory(const MaskedNeedle& needle) {
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<std::uintptr_t> found;
  // Each read runs this far into the next chunk, so a needle across the border is still seen
  // whole: 32 bytes need 31 extra. The needle must not be empty, or this wraps.
  const std::size_t overlap = needle.size() - 1;
  // A buffer of its own mapping, so that it is known and skipped.
  void* mapped = ::mmap(nullptr, kChunk + overlap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // An address that no hit can have stands for failure, so a caller expecting an empty list
  // notices that nothing was searched.
  if (mapped == MAP_FAILED) return {static_cast<std::uintptr_t>(-1)};
  auto* buffer = static_cast<unsigned char*>(mapped);
  const auto own = reinterpret_cast<std::uintptr_t>(mapped);
  // Listed after the buffer is mapped, so that its region is among them and can be skipped.
  const std::vector<Region> regions = readable_regions();
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {static_cast<std::uintptr_t>(-1)};
  for (const Region& r : regions) {
    if (r.begin <= own && own < r.end) continue;
    for (std::uintptr_t at = r.begin; at < r.end; at += kChunk) {
      const std::size_t want = std::min<std::uintptr_t>(kChunk + overlap, r.end - at);
      const ssize_t got = ::pread(fd, buffer, want, static_cast<off_t>(at));
      if (got <= 0 || static_cast<std::size_t>(got) < needle.size()) continue;
      const std::size_t last = static_cast<std::size_t>(got) - needle.size();
      // Hits at or past kChunk lie in the overlap and are left to the next chunk, which would
      // otherwise report them twice.
      for (std::size_t i = 0; i <= last && i < kChunk; ++i) {
        const void* hit = std::memchr(buffer + i, needle.first(), last + 1 - i);
        if (hit == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - buffer);
        if (i < kChunk && needle.matches(buffer + i)) found.push_back(at + i);
      }
    }
  }
  ::close(fd);
  // What was read may hold the secret: it goes with the mapping.
  std::memset(buffer, 0, kChunk + overlap);
  ::munmap(mapped, kChunk + overlap);
  return found;
}

}  // namespace vorn::platform::testing
