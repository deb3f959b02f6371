// Vector units chosen at run time. AVX2 and FMA go through the compiler's
// own check (which also asks the system whether it saves the wide
// registers); F16C is read from CPUID, because clang 14 does not know the
// name "f16c" in __builtin_cpu_supports.
#pragma once

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace common {

// AVX2 and FMA: what the kernels over float vectors need.
inline bool cpuHasAvx2Fma() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

// AVX2, FMA and the half-float conversions together: what the scoring
// kernels over half-precision vectors need.
inline bool cpuHasAvx2FmaF16c() {
#if defined(__x86_64__)
    if (!cpuHasAvx2Fma()) return false;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c & bit_F16C) != 0;
#else
    return false;
#endif
}

}  // namespace common
