// Lets libFuzzer's runtime drive GCC-instrumented targets. GCC emits -fsanitize-coverage=trace-pc
// calls, which libFuzzer 14 does not take; the link wraps them here and feeds them to libFuzzer
// as 8-bit counters indexed by a hash of the caller's address. trace-cmp hooks go to libFuzzer
// directly.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t*, std::uint8_t*);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t*, const std::uintptr_t*);

namespace {
constexpr std::size_t kSlots = 1 << 16;
alignas(64) std::uint8_t counters[kSlots];
std::uintptr_t pc_table[kSlots * 2];

struct Registration {
  Registration() {
    for (std::size_t i = 0; i < kSlots; ++i) pc_table[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
    __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kSlots);
  }
} registration;
}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void
__wrap___sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  counters[(pc ^ (pc >> 16)) & (kSlots - 1)]++;
}

// GCC's trace-cmp also hooks floating-point comparisons, which libFuzzer 14 has no callbacks for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
