// The processor probe, the TAVREL_SIMD cap and the choice of a variant from a family's table.
#include <gtest/gtest.h>

#include <string>

#include "base/cpu.hpp"
#include "base/env.hpp"

using namespace tavrel;

// Each case shows what parse_simd_level does with one value. Surrounding blanks are trimmed and
// case is ignored, so " AVX2 " gives Avx2 and "Avx512" gives Avx512. An unset, empty or blank
// value gives no level and leaves the unknown flag down. Any other text, such as "avx512f" or "avx
// 2", gives no level and raises the flag.
TEST(SimdLevelSwitch, ParsesLevelNamesAndFlagsUnknownValues) {
    struct Case {
        std::optional<std::string_view> value;
        std::optional<SimdLevel> want;
        bool unknown;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, false},
        {"", std::nullopt, false},
        {" \t", std::nullopt, false},
        {"scalar", SimdLevel::Scalar, false},
        {" AVX2 ", SimdLevel::Avx2, false},
        {"Avx512", SimdLevel::Avx512, false},
        {"avx512f", std::nullopt, true},
        {"sse4", std::nullopt, true},
        {"avx 2", std::nullopt, true},
    };
    for (const Case& c : cases) {
        // The flag starts at the opposite of the expected value, so the check below fails unless
        // the parser writes the flag in every case.
        bool unknown = !c.unknown;
        EXPECT_EQ(parse_simd_level(c.value, &unknown), c.want) << (c.value ? *c.value : "<unset>");
        EXPECT_EQ(unknown, c.unknown) << (c.value ? *c.value : "<unset>");
    }
}

TEST(SimdLevelSwitch, FeatureNeedsBothTheProcessorAndTheLevel) {
    // The flags are positional. By the expectations below, the first alone allows Avx2, the second
    // must join it for Avx2Fma, and all three give the processor level Avx512.
    const CpuFeatures none{}, avx2{true, false, false}, avx2_fma{true, true, false}, all{true, true, true};
    using F = SimdFeature;
    using L = SimdLevel;
    // A feature passes only when the processor has it and the level reaches its tier. A Scalar
    // level blocks Avx2 even with every flag set, and an Avx512 level grants nothing the processor
    // lacks.
    EXPECT_TRUE(simd_allows_with(F::None, none, L::Scalar));
    EXPECT_FALSE(simd_allows_with(F::Avx2, none, L::Avx512));
    EXPECT_FALSE(simd_allows_with(F::Avx2, all, L::Scalar));
    EXPECT_TRUE(simd_allows_with(F::Avx2, avx2, L::Avx2));
    EXPECT_FALSE(simd_allows_with(F::Avx2Fma, avx2, L::Avx2));
    EXPECT_TRUE(simd_allows_with(F::Avx2Fma, avx2_fma, L::Avx2));
    EXPECT_FALSE(simd_allows_with(F::Avx512f, all, L::Avx2));
    EXPECT_TRUE(simd_allows_with(F::Avx512f, all, L::Avx512));
    EXPECT_EQ(cpu_simd_level(none), L::Scalar);
    EXPECT_EQ(cpu_simd_level(avx2_fma), L::Avx2);
    EXPECT_EQ(cpu_simd_level(all), L::Avx512);
}

// The process-wide level is the processor's, capped by this process's TAVREL_SIMD (ctest runs the binary again
// with the switch set).
TEST(SimdLevelSwitch, ProcessLevelIsTheProcessorCappedByTheSwitch) {
    const SimdLevel cpu = cpu_simd_level(cpu_features());
    const auto raw = env_get_utf8(kSimdEnv);
    // No unknown flag is asked for here: a value that does not parse simply gives no cap.
    const auto cap = parse_simd_level(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
    // The switch can only lower the level. With an Avx2 processor, a switch of avx512 leaves Avx2
    // and scalar gives Scalar. An unset, blank or unknown switch leaves the processor's level.
    EXPECT_EQ(simd_level(), cap && *cap < cpu ? *cap : cpu);
    EXPECT_EQ(simd_avx2(), simd_level() >= SimdLevel::Avx2);
}

namespace {
int pick_scalar() { return 0; }
int pick_avx2() { return 1; }
int pick_avx512() { return 2; }
}  // namespace

TEST(SimdLevelSwitch, ChooseVariantTakesTheLastThatMayRun) {
    const KernelVariant<int (*)()> table[] = {
        {"scalar", SimdFeature::None, &pick_scalar},
        {"avx2", SimdFeature::Avx2, &pick_avx2},
        {"avx512", SimdFeature::Avx512f, &pick_avx512},
    };
    // The expected entry follows the process-wide flags, so the same check holds on any machine
    // and under any switch.
    const int want = simd_avx512f() ? 2 : simd_avx2() ? 1 : 0;
    EXPECT_EQ(choose_variant(table)(), want);
    // A lone entry needing no feature can always run, so it is chosen at every level.
    const KernelVariant<int (*)()> scalar_only[] = {{"scalar", SimdFeature::None, &pick_scalar}};
    EXPECT_EQ(choose_variant(scalar_only)(), 0);
}
