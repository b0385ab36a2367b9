// Coverage for libFuzzer from GCC's instrumentation. GCC's -fsanitize-coverage=trace-pc calls
// __sanitizer_cov_trace_pc at every basic block; libFuzzer (clang's runtime) counts coverage in inline
// 8-bit counters that a module registers. Each block's address is hashed into one counter of a table
// registered at start-up. Comparisons (-fsanitize-coverage=trace-cmp) reach libFuzzer's own hooks directly.
// This definition must win over libFuzzer's stub of the same name (linked with --allow-multiple-definition,
// this object first).

#include <stddef.h>
#include <stdint.h>

void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

enum { counter_count = 1 << 18 };
static uint8_t counters[counter_count];

__attribute__((constructor, no_sanitize_coverage)) static void register_counters(void) {
    __sanitizer_cov_8bit_counters_init(counters, counters + counter_count);
}

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc(void) {
    uintptr_t pc = (uintptr_t)__builtin_return_address(0);
    pc ^= pc >> 18;
    counters[(uint32_t)(pc * 0x9E3779B1u) >> 14]++;
}

// GCC also traces floating-point comparisons, which libFuzzer has no use for.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float a, float b) {
    (void)a;
    (void)b;
}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double a, double b) {
    (void)a;
    (void)b;
}
