// dot_f64: every variant against the scalar reference, bit for bit, across the four-lane blocks and every tail.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "stats/lmm_scan/dot.hpp"
#include "variants.hpp"

using namespace tavrel;
using tavrel::testing::expect_variants_match_reference;

TEST(KernelVariants, DotF64) {
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    size_t compared = 0;
    for (size_t n = 0; n <= 17; ++n) {
        // Values of very different sizes, so that another summation order changes the bits.
        std::vector<double> a(n), b(n);
        for (size_t i = 0; i < n; ++i) {
            a[i] = u(gen) * std::ldexp(1.0, static_cast<int>(i % 7) * 9 - 20);
            b[i] = u(gen) / 3.0;
        }
        if (n > 5) a[5] = -0.0;
        compared += expect_variants_match_reference(kDotF64Variants, [&](DotF64Fn fn) {
            return std::vector<double>{fn(a.data(), b.data(), n), fn(b.data(), a.data(), n)};
        }, "n=" + std::to_string(n));
    }
    if (compared == 0) GTEST_SKIP() << "no vector variant runs on this processor";
}

TEST(LmmDot, ScalarSumsFourLanesThenTheTail) {
    // Added in index order, the 1e16 of index 0 absorbs the three 1s after it (sum 4 with the tail); in lanes,
    // index 4 cancels it within lane 0 and every 1 counts: P = (0, 2, 2, 2), then the tail.
    const std::vector<double> a{1e16, 1.0, 1.0, 1.0, -1e16, 1.0, 1.0, 1.0, 1.0};
    const std::vector<double> b(a.size(), 1.0);
    EXPECT_EQ(dot_f64_scalar(a.data(), b.data(), 9), 7.0);
    EXPECT_EQ(dot_f64(a.data(), b.data(), 9), 7.0);
    EXPECT_EQ(dot_f64_scalar(a.data(), b.data(), 0), 0.0);
    EXPECT_EQ(dot_f64_scalar(a.data(), b.data(), 3), 1e16);
}
