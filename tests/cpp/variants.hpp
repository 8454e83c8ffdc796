// Runs every variant of a kernel family on the same inputs and compares its output with the scalar reference (the
// table's first entry) byte for byte. Variants the processor cannot run are skipped and named in the test record;
// TAVREL_SIMD does not limit them (it caps the module's choice, not what a test may call).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "base/cpu.hpp"

namespace tavrel::testing {

// Whether this processor can run a variant that needs `feature`, whatever TAVREL_SIMD says.
inline bool cpu_can_run(SimdFeature feature) {
    const CpuFeatures& f = cpu_features();
    return simd_allows_with(feature, f, cpu_simd_level(f));
}

// `run(fn)` calls one variant on the test's inputs and returns its output as a vector of trivially copyable
// values; `label` names the case in failure messages. Returns the number of variants compared with the reference.
template <class Fn, size_t N, class Run>
size_t expect_variants_match_reference(const KernelVariant<Fn> (&table)[N], Run&& run, const std::string& label) {
    static_assert(N > 0);
    const auto want = run(table[0].fn);
    using Value = typename std::decay_t<decltype(want)>::value_type;
    static_assert(std::is_trivially_copyable_v<Value>);
    size_t compared = 0;
    for (size_t i = 1; i < N; ++i) {
        if (!cpu_can_run(table[i].needs)) {
            ::testing::Test::RecordProperty(std::string("skipped_") + table[i].name, "processor lacks the feature");
            continue;
        }
        const auto got = run(table[i].fn);
        EXPECT_EQ(got.size(), want.size()) << table[i].name << " " << label;
        if (got.size() != want.size()) continue;
        size_t first_diff = got.size();
        for (size_t k = 0; k < got.size(); ++k)
            if (std::memcmp(&got[k], &want[k], sizeof(Value)) != 0) {
                first_diff = k;
                break;
            }
        EXPECT_EQ(first_diff, got.size()) << table[i].name << " differs from " << table[0].name << " at element "
                                          << first_diff << " (" << label << ")";
        ++compared;
    }
    return compared;
}

}  // namespace tavrel::testing
