/*
 * Probes the processor once and decides, once per process, the vector level the module uses: the
 * processor's own level, lowered when TAVREL_SIMD names a lower one. simd_allows combines that
 * level with the probed features to decide whether a kernel variant may run. Each decision lives
 * in a function-local static, so it is made thread-safely on first use and later environment
 * changes have no effect.
 */
#include "base/cpu.hpp"

#include <cstdio>
#include <string>

#include "base/env.hpp"

namespace tavrel {

const CpuFeatures& cpu_features() {
    // __builtin_cpu_init must run before any __builtin_cpu_supports call; the static's initialiser
    // runs it exactly once.
    static const CpuFeatures f = [] {
        __builtin_cpu_init();
        CpuFeatures r;
        r.avx2 = __builtin_cpu_supports("avx2") != 0;
        r.fma = __builtin_cpu_supports("fma") != 0;
        r.avx512f = __builtin_cpu_supports("avx512f") != 0;
        return r;
    }();
    return f;
}

SimdLevel cpu_simd_level(const CpuFeatures& f) {
    // Avx512 also needs AVX2, so a processor reporting avx512f without avx2 falls through both
    // checks to Scalar.
    if (f.avx512f && f.avx2) return SimdLevel::Avx512;
    if (f.avx2) return SimdLevel::Avx2;
    return SimdLevel::Scalar;
}

std::optional<SimdLevel> parse_simd_level(std::optional<std::string_view> value, bool* unknown) {
    if (unknown) *unknown = false;
    if (!value) return std::nullopt;
    const std::string s = ascii_lower(trim_unicode_ws(*value));
    if (s.empty()) return std::nullopt;
    if (s == "scalar") return SimdLevel::Scalar;
    if (s == "avx2") return SimdLevel::Avx2;
    if (s == "avx512") return SimdLevel::Avx512;
    if (unknown) *unknown = true;
    return std::nullopt;
}

SimdLevel simd_level() {
    static const SimdLevel level = [] {
        const SimdLevel cpu = cpu_simd_level(cpu_features());
        const auto raw = env_get_utf8(kSimdEnv);
        bool unknown = false;
        const auto cap = parse_simd_level(raw ? std::optional<std::string_view>(*raw) : std::nullopt, &unknown);
        if (unknown) report_ignored_env_value(kSimdIgnoredPrefix, *raw, kSimdIgnoredSuffix);
        // A cap only lowers: TAVREL_SIMD=avx512 on an Avx2 processor gives Avx2, because the cap
        // is not below cpu, while scalar gives Scalar.
        return cap && *cap < cpu ? *cap : cpu;
    }();
    return level;
}

const char* simd_level_label(SimdLevel level) {
    switch (level) {
        case SimdLevel::Scalar: return "scalar";
        case SimdLevel::Avx2: return "avx2";
        case SimdLevel::Avx512: return "avx512";
    }
    // Reached only for a value outside the three enumerators, which is then labelled as scalar.
    return "scalar";
}

bool simd_allows_with(SimdFeature feature, const CpuFeatures& f, SimdLevel level) {
    switch (feature) {
        case SimdFeature::None: return true;
        case SimdFeature::Avx2: return level >= SimdLevel::Avx2 && f.avx2;
        case SimdFeature::Avx2Fma: return level >= SimdLevel::Avx2 && f.avx2 && f.fma;
        // Each case needs both the level and the feature flags, so a high level cannot enable a
        // feature the given CpuFeatures lack.
        case SimdFeature::Avx512f: return level >= SimdLevel::Avx512 && f.avx512f && f.avx2;
    }
    return false;
}

bool simd_allows(SimdFeature feature) { return simd_allows_with(feature, cpu_features(), simd_level()); }

}  // namespace tavrel
