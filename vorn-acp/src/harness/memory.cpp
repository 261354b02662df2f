#include "vorn-acp/src/harness/memory.hpp"

#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include "platform/secret/secret.hpp"

namespace vorn::acp::harness {

namespace {

std::string_view tunable_name(std::string_view item) { return item.substr(0, item.find('=')); }

// The user's tunables name the cache size themselves.
bool sets_cache_size(std::string_view tunables) {
  const std::string_view ours = tunable_name(kCacheTunable);
  while (!tunables.empty()) {
    const std::size_t end = tunables.find(':');
    if (tunable_name(tunables.substr(0, end)) == ours) return true;
    if (end == std::string_view::npos) break;
    tunables.remove_prefix(end + 1);
  }
  return false;
}

// The value of `entry` where it is one of `name` ("NAME=value", as getenv,
// setenv and unsetenv take them: an entry without "=" is none).
std::optional<std::string_view> value_of(std::string_view entry, std::string_view name) {
  if (entry.size() <= name.size() || !entry.starts_with(name) || entry[name.size()] != '=') return std::nullopt;
  return entry.substr(name.size() + 1);
}

}  // namespace

std::optional<std::vector<std::string>> restart_environment(const std::vector<std::string_view>& env) {
  std::vector<std::string> out;
  out.reserve(env.size() + 2);
  std::optional<std::size_t> at;
  for (const std::string_view entry : env) {
    if (value_of(entry, kRestartedVariable)) return std::nullopt;
    if (auto value = value_of(entry, kTunablesVariable)) {
      // More than one: which the allocator and the user's other programs
      // read is theirs to know; this one leaves them be.
      if (at || sets_cache_size(*value)) return std::nullopt;
      at = out.size();
    }
    out.emplace_back(entry);
  }
  // The user's entry as given, or the bare name for none.
  std::string marker = std::string(kRestartedVariable) + "=";
  if (at) {
    marker += out[*at];
    std::string& tunables = out[*at];
    if (tunables.size() > kTunablesVariable.size() + 1 && !tunables.ends_with(':')) tunables += ':';
    tunables += kCacheTunable;
  } else {
    marker += kTunablesVariable;
    out.push_back(std::string(kTunablesVariable) + "=" + std::string(kCacheTunable));
  }
  out.push_back(std::move(marker));
  return out;
}

TunablesGiven tunables_given(std::string_view marker) {
  if (marker == kTunablesVariable) return TunablesGiven{.known = true};
  if (auto value = value_of(marker, kTunablesVariable)) {
    return TunablesGiven{.known = true, .value = std::string(*value)};
  }
  return TunablesGiven{};
}

std::vector<std::string> given_environment(const std::vector<std::string_view>& env) {
  std::optional<std::string_view> marker;
  for (const std::string_view entry : env) {
    if (auto value = value_of(entry, kRestartedVariable); value && !marker) marker = value;
  }
  if (!marker) return {env.begin(), env.end()};
  const TunablesGiven given = tunables_given(*marker);
  std::vector<std::string> out;
  bool replaced = false;
  for (const std::string_view entry : env) {
    if (value_of(entry, kRestartedVariable)) continue;
    if (given.known && value_of(entry, kTunablesVariable)) {
      // As setenv and unsetenv do: the first entry takes the value; unset,
      // none stays.
      if (!given.value) continue;
      if (!replaced) {
        out.push_back(std::string(kTunablesVariable) + "=" + *given.value);
        replaced = true;
        continue;
      }
    }
    out.emplace_back(entry);
  }
  if (given.value && !replaced) out.push_back(std::string(kTunablesVariable) + "=" + *given.value);
  return out;
}

namespace {

struct Release {
  std::uintptr_t page_size;
  std::uintptr_t vdso;
  std::size_t regions = 0;
};

// An object whose loading wrote into its read-only segments (text
// relocations) holds written pages there.
bool has_text_relocations(const dl_phdr_info& info) {
  for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
    if (info.dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
    const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + info.dlpi_phdr[i].p_vaddr);
    for (; entry->d_tag != DT_NULL; ++entry) {
      if (entry->d_tag == DT_TEXTREL) return true;
      if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

int release_object(dl_phdr_info* info, std::size_t /*size*/, void* data) {
  auto& release = *static_cast<Release*>(data);
  const std::uintptr_t page = release.page_size;
  const auto span = [&](const ElfW(Phdr) & segment) {
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    return std::pair{start & ~(page - 1), (start + segment.p_memsz + page - 1) & ~(page - 1)};
  };
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const auto& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    // The kernel's own image (the vDSO) is not a file's.
    if (auto [start, end] = span(segment); release.vdso >= start && release.vdso < end) return 0;
  }
  if (has_text_relocations(*info)) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const auto& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0 || segment.p_memsz == 0) continue;
    const auto [start, end] = span(segment);
    // Nor a page that a writable or relocated segment shares.
    bool shared = false;
    for (ElfW(Half) j = 0; j < info->dlpi_phnum && !shared; ++j) {
      const auto& other = info->dlpi_phdr[j];
      const bool written = (other.p_type == PT_LOAD && (other.p_flags & PF_W) != 0) || other.p_type == PT_GNU_RELRO;
      if (!written) continue;
      const auto [other_start, other_end] = span(other);
      shared = other_start < end && start < other_end;
    }
    if (shared) continue;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the segment's own address
    if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) == 0) ++release.regions;
  }
  return 0;
}

}  // namespace

std::size_t release_unwritten_image_pages() {
  Release release{static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)), ::getauxval(AT_SYSINFO_EHDR)};
  ::dl_iterate_phdr(release_object, &release);
  return release.regions;
}

std::string process_name(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  // The kernel's 16 bytes, the terminating NUL among them.
  return std::string(path.substr(0, 15));
}

void start_with_tuned_allocator(char** argv, const char* program) {
#if defined(__GLIBC__) && defined(__linux__)
  const std::string marker(kRestartedVariable);
  if (const char* recorded = std::getenv(marker.c_str())) {
    const TunablesGiven given = tunables_given(recorded);
    ::unsetenv(marker.c_str());
    if (given.known) {
      const std::string tunables(kTunablesVariable);
      if (given.value) {
        ::setenv(tunables.c_str(), given.value->c_str(), 1);
      } else {
        ::unsetenv(tunables.c_str());
      }
    }
    char path[4096];
    if (const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
        n > 0 && static_cast<std::size_t>(n) < sizeof path) {
      const std::string name = process_name(std::string_view(path, static_cast<std::size_t>(n)));
      if (!name.empty()) (void)::prctl(PR_SET_NAME, name.c_str());
    }
    return;
  }
  if (argv == nullptr || argv[0] == nullptr) return;
  std::vector<std::string_view> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  auto tuned = restart_environment(env);
  if (!tuned) return;
  std::vector<char*> envp;
  envp.reserve(tuned->size() + 1);
  for (auto& entry : *tuned) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Only returns when the program cannot be started again; the copies
  // hold the environment's keys.
  (void)::execve(program, argv, envp.data());
  for (auto& entry : *tuned) platform::secret::secure_wipe(entry);
#else
  (void)argv;
  (void)program;
#endif
}

}  // namespace vorn::acp::harness
