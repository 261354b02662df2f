// Coverage feedback from GCC's instrumentation into libFuzzer's runtime.
//
// GCC instruments with -fsanitize-coverage=trace-pc: every basic block calls
// __sanitizer_cov_trace_pc(), and libFuzzer no longer counts those calls
// itself. This file turns each call into an edge (the previous and the
// current block's address, hashed into a fixed table of 8-bit counters) and
// hands the table to libFuzzer as one module of inline counters, which is
// what it reads after every run. GCC's trace-cmp callbacks for integers and
// switches already have libFuzzer's own definitions; the floating-point ones
// have none and are accepted here without effect.
//
// Linked into every binary that holds instrumented code: without libFuzzer
// the table is filled and never read.

#include <cstddef>
#include <cstdint>

namespace {

constexpr unsigned kSlotBits = 17;
constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;

alignas(4096) std::uint8_t g_counters[kSlots];

// libFuzzer wants one table entry (address, flags) per counter; the entries
// only name the slot, since a slot stands for many hashed edges.
struct PcEntry {
  std::uintptr_t pc;
  std::uintptr_t flags;
};
PcEntry g_pcs[kSlots];

thread_local std::uintptr_t t_previous = 0;

}  // namespace

extern "C" {

// Weak: defined in fuzz targets (libFuzzer), absent or no-ops elsewhere.
__attribute__((weak)) void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin,
                                                              std::uint8_t* end);
__attribute__((weak)) void __sanitizer_cov_pcs_init(const std::uintptr_t* begin,
                                                    const std::uintptr_t* end);

__attribute__((constructor)) static void vorn_coverage_register() {
  for (std::size_t i = 0; i < kSlots; ++i) g_pcs[i] = {i + 1, 0};
  if (__sanitizer_cov_8bit_counters_init != nullptr) {
    __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kSlots);
  }
  if (__sanitizer_cov_pcs_init != nullptr) {
    const auto* table = reinterpret_cast<const std::uintptr_t*>(g_pcs);
    __sanitizer_cov_pcs_init(table, table + 2 * kSlots);
  }
}

void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // Multiplicative hashing spreads the nearby addresses of one function.
  const std::uint64_t edge = (pc ^ t_previous) * 0x9E3779B97F4A7C15ull;
  ++g_counters[edge >> (64 - kSlotBits)];
  // Shifted so that A->B and B->A land in different slots.
  t_previous = pc >> 1;
}

void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
