// The Bayes samplers' kernels and settings that Python sees only through a chain's outcome: the dot product and
// the residual update on both BLAS back ends (the suite also runs with TQ_BLAS_BACKEND=builtin), the genetic
// variance, the row-block size, the BLAS thread setting and the switch words.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/env.hpp"
#include "math/blas/blas.hpp"
#include "stats/bayes/bayes.hpp"
#include "stats/bayes/sweep.hpp"

using namespace tavrel;

namespace {

TEST(BlasBayesKernels, DotAndAxpy) {
    const std::vector<double> a{1.5, -2.0, 0.25, 4.0}, b{2.0, 0.5, -8.0, 1.0};
    EXPECT_EQ(blas_ddot(a, b), 3.0 - 1.0 - 2.0 + 4.0);
    EXPECT_EQ(blas_ddot(std::span<const double>(), std::span<const double>()), 0.0);
    if (blas_is_builtin()) {
        // one accumulator from −0.0: products of −0.0 keep the sign
        const std::vector<double> z{-0.0}, one{1.0};
        EXPECT_TRUE(std::signbit(blas_ddot(z, one)));
    }
    std::vector<double> y{1.0, 1.0, 1.0, 1.0};
    blas_daxpy(2.0, a, y);
    EXPECT_EQ(y, (std::vector<double>{4.0, -3.0, 1.5, 9.0}));
    // alpha 0 leaves y alone, even where x holds NaN; a NaN alpha is applied
    std::vector<double> y0{1.0, 2.0};
    const std::vector<double> nan_x{std::nan(""), 1.0};
    blas_daxpy(0.0, nan_x, y0);
    EXPECT_EQ(y0, (std::vector<double>{1.0, 2.0}));
    blas_daxpy(std::nan(""), std::vector<double>{1.0}, y0);
    EXPECT_TRUE(std::isnan(y0[0]));
    if (blas_is_builtin()) {
        // the built-in update rounds once per element (a fused multiply-add)
        const double x1 = 1.0 + std::ldexp(1.0, -30), alpha = 1.0 - std::ldexp(1.0, -30);
        std::vector<double> yy{-1.0};
        blas_daxpy(alpha, std::vector<double>{x1}, yy);
        EXPECT_EQ(yy[0], std::fma(alpha, x1, -1.0));
        EXPECT_NE(yy[0], alpha * x1 - 1.0);
    }
}

TEST(BayesKernels, FusedSweepPassGivesTheBitsOfTheBlasCalls) {
    // Wherever the chain would use the fused pass, it must equal the separate update and dot product calls on
    // other values than the ones the decision was probed with.
    std::mt19937_64 g(11);
    std::uniform_real_distribution<double> u(-4.0, 4.0);
    size_t checked = 0;
    for (size_t n : {1, 15, 16, 17, 100, 380, 2000, 2003, 4099}) {
        if (!sweep_pass_reproduces_blas(n)) continue;
        ++checked;
        for (int round = 0; round < 3; ++round) {
            std::vector<double> x_prev(n), x_cur(n), e(n);
            for (size_t i = 0; i < n; ++i) x_prev[i] = u(g), x_cur[i] = u(g) * 1e-3, e[i] = u(g) * 1e3;
            const double a_prev = u(g), a_cur = round == 1 ? 0.0 : u(g);
            std::vector<double> e_fused = e;
            const double dot = fast_sweep_pass()(SweepPass{x_prev.data(), a_prev, x_cur.data(), a_cur, nullptr, 0},
                                                 e_fused.data(), n);
            blas_daxpy(a_prev, x_prev, e);
            blas_daxpy(a_cur, x_cur, e);
            EXPECT_EQ(std::bit_cast<uint64_t>(dot), std::bit_cast<uint64_t>(blas_ddot(e, x_cur))) << n;
            EXPECT_EQ(std::memcmp(e.data(), e_fused.data(), n * sizeof(double)), 0) << n;
        }
    }
    if (checked == 0) GTEST_SKIP() << "the BLAS back end sums in another order here: the chains keep separate calls";
}

TEST(BayesKernels, GeneticVarianceWelford) {
    const std::vector<double> y{1.0, 4.0, 2.0, 8.0}, e{0.5, -1.0, 0.0, 2.0};
    const std::vector<double> X{1.0, 0.0, 1.0, 1.0, 1.0, 2.0, 1.0, 3.0};  // 4 × 2
    const std::vector<double> b{0.5, 0.25};
    std::vector<double> g(4);
    double mean = 0.0;
    for (size_t i = 0; i < 4; ++i) {
        g[i] = y[i] - e[i] - X[2 * i] * b[0] - X[2 * i + 1] * b[1];
        mean += g[i] / 4;
    }
    double ss = 0.0;
    for (double v : g) ss += (v - mean) * (v - mean);
    EXPECT_NEAR(genetic_variance_welford(y.data(), e.data(), X.data(), b.data(), 4, 2), ss / 3, 1e-14);
    // q = 0: g = y − e
    EXPECT_NEAR(genetic_variance_welford(y.data(), e.data(), nullptr, nullptr, 4, 0), 6.5625, 1e-12);
}

TEST(BayesSettings, RowBlock) {
    env_unset("TQ_BAYES_PACKED_ROW_BLOCK");
    EXPECT_EQ(bayes_packed_row_block(5000, 10), 10u);
    EXPECT_EQ(bayes_packed_row_block(5000, 0), 1u);
    EXPECT_EQ(bayes_packed_row_block(16384, 100000), 256u);
    EXPECT_EQ(bayes_packed_row_block(100000, 100000), 41u);
    EXPECT_EQ(bayes_packed_row_block(500000, 100000), 8u);
    EXPECT_EQ(bayes_packed_row_block(10, 100000), 2048u);
    env_set("TQ_BAYES_PACKED_ROW_BLOCK", " +64 ");
    EXPECT_EQ(bayes_packed_row_block(7, 100), 64u);
    EXPECT_EQ(bayes_packed_row_block(7, 10), 10u);
    for (const char* bad : {"0", "-5", "64x", "", "+"}) {
        env_set("TQ_BAYES_PACKED_ROW_BLOCK", bad);
        EXPECT_EQ(bayes_packed_row_block(16384, 100000), 256u) << bad;
    }
    env_unset("TQ_BAYES_PACKED_ROW_BLOCK");
}

TEST(BayesSettings, BlasThreadsAndFlags) {
    env_unset("TQ_BAYES_PACKED_BLAS_THREADS");
    EXPECT_EQ(bayes_packed_blas_threads(), 1u);
    env_set("TQ_BAYES_PACKED_BLAS_THREADS", " 0 ");
    EXPECT_EQ(bayes_packed_blas_threads(), 0u);
    env_set("TQ_BAYES_PACKED_BLAS_THREADS", "+3");
    EXPECT_EQ(bayes_packed_blas_threads(), 3u);
    env_set("TQ_BAYES_PACKED_BLAS_THREADS", "abc");
    EXPECT_EQ(bayes_packed_blas_threads(), 1u);
    env_unset("TQ_BAYES_PACKED_BLAS_THREADS");

    EXPECT_EQ(parse_bayes_flag(" No "), false);
    EXPECT_EQ(parse_bayes_flag("OFF"), false);
    EXPECT_EQ(parse_bayes_flag("0"), false);
    EXPECT_EQ(parse_bayes_flag("Yes"), true);
    EXPECT_EQ(parse_bayes_flag("y"), true);
    EXPECT_EQ(parse_bayes_flag("maybe"), std::nullopt);
    EXPECT_EQ(parse_bayes_flag(""), std::nullopt);
}

TEST(BayesSettings, PredecodeLimits) {
    // default settings (this process does not set the two once-read switches)
    EXPECT_TRUE(bayes_predecode_fits(10000, 8000));
    EXPECT_FALSE(bayes_predecode_fits(10000, 8001));
    EXPECT_FALSE(bayes_predecode_fits(10, 0));
    EXPECT_FALSE(bayes_predecode_fits(std::numeric_limits<size_t>::max(), 2));
}

}  // namespace
