// The processor's vector features and the one switch that caps what the module uses.
//
// Every kernel family with vector variants asks here, never the processor directly: the probe runs once, and
// TAVREL_SIMD ("scalar", "avx2" or "avx512", trimmed and ASCII lower-cased) names the highest level the module may
// use. Unset, empty or invalid UTF-8 leaves the processor's own level; any other value is ignored with one stderr
// line (kSimdIgnoredText). A cap never raises a level above what the processor offers. Read once per process.
//
// Vector code lives in files named *_avx2.cpp / *_avx512.cpp, compiled with the matching -m flags (CMakeLists.txt);
// everything else stays generic x86-64 and calls into those files only after asking here.
#pragma once

#include <optional>
#include <string_view>

namespace tavrel {

// Ordered: a level includes the ones before it.
enum class SimdLevel : unsigned char { Scalar, Avx2, Avx512 };

// What one kernel variant needs of the processor. Avx2 means AVX2 alone; Avx2Fma adds FMA (the portable GEMM);
// Avx512f is AVX-512 Foundation (with AVX2, which every such processor has).
enum class SimdFeature : unsigned char { None, Avx2, Avx2Fma, Avx512f };

struct CpuFeatures {
    bool avx2 = false;
    bool fma = false;
    bool avx512f = false;
};

inline constexpr const char* kSimdEnv = "TAVREL_SIMD";
// The stderr line for an unknown TAVREL_SIMD value: the prefix, the value as given, the suffix.
inline constexpr std::string_view kSimdIgnoredPrefix = "tavrel: ignoring TAVREL_SIMD=";
inline constexpr std::string_view kSimdIgnoredSuffix = " (expected scalar, avx2 or avx512)\n";

// The processor (and operating system) features, probed once.
const CpuFeatures& cpu_features();
// The highest level the processor offers.
SimdLevel cpu_simd_level(const CpuFeatures& f);
// TAVREL_SIMD's rule on a value: the level named, or nullopt for unset / empty / unknown values. `unknown` (when
// given) is set exactly when the value is neither absent nor empty nor a level name.
std::optional<SimdLevel> parse_simd_level(std::optional<std::string_view> value, bool* unknown = nullptr);
// The level the module uses: the processor's, capped by TAVREL_SIMD. Decided once per process.
SimdLevel simd_level();
const char* simd_level_label(SimdLevel level);

// Whether a variant that needs `feature` may run: the processor has it and the level allows it.
bool simd_allows(SimdFeature feature);
inline bool simd_avx2() { return simd_allows(SimdFeature::Avx2); }
inline bool simd_avx2_fma() { return simd_allows(SimdFeature::Avx2Fma); }
inline bool simd_avx512f() { return simd_allows(SimdFeature::Avx512f); }
// The same rule against given features and level (for tests).
bool simd_allows_with(SimdFeature feature, const CpuFeatures& f, SimdLevel level);

// One variant of a kernel family: its name (as the tests report it), what it needs and its entry point. A family's
// table lists the scalar reference first and then variants in order of preference; choose_variant takes the last
// one that may run.
template <class Fn>
struct KernelVariant {
    const char* name;
    SimdFeature needs;
    Fn fn;
};

template <class Fn, size_t N>
Fn choose_variant(const KernelVariant<Fn> (&table)[N]) {
    static_assert(N > 0);
    for (size_t i = N; i-- > 1;)
        if (simd_allows(table[i].needs)) return table[i].fn;
    return table[0].fn;
}

}  // namespace tavrel
