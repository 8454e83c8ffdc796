// Model stacking pieces that Python cannot reach: the pinned batch sequence of the Adam solvers, size checks of
// the exact objective's buffers, and the damped Newton system's fallbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/rng.hpp"
#include "stats/top/adam.hpp"
#include "stats/top/objective.hpp"
#include "stats/top/exact_kernel.hpp"
#include "stats/top/exp_nonpositive.hpp"
#include "base/cpu.hpp"
#include <bit>

namespace tavrel::top {
namespace {

// Stored seeds reproduce fits only with this sampling: a change here changes every seeded Adam fit.
TEST(TopAdam, BatchSequenceIsPinned) {
    SeededRng rng = SeededRng::seed(2026);
    const std::vector<uint64_t> first = draw_batch_positions(rng, 20, 6);
    const std::vector<uint64_t> second = draw_batch_positions(rng, 20, 6);
    EXPECT_EQ(first, (std::vector<uint64_t>{0, 8, 7, 4, 16, 15}));
    EXPECT_EQ(second, (std::vector<uint64_t>{7, 13, 17, 1, 18, 11}));
    // A fresh generator with the same seed shows that a full batch uses no random draws: asking
    // for 5 positions out of 5 returns 0 to 4 in order, and the next request of 6 out of 20 still
    // equals the first batch drawn above.
    SeededRng unused = SeededRng::seed(2026);
    EXPECT_EQ(draw_batch_positions(unused, 5, 5), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(draw_batch_positions(unused, 20, 6), first);  // the full batch drew nothing
}

TEST(TopExact, HugeTraitCountIsAMemoryError) {
    // With 4 rows and a trait count of 2^40, the workspace request must fail with the Memory kind
    // and produce no workspace.
    auto ws = ExactObjectiveWorkspace::make(4, size_t{1} << 40);
    ASSERT_FALSE(ws.ok());
    EXPECT_EQ(ws.error().kind(), ErrorKind::Memory);
}

TEST(TopExact, DampedSystemFallsBackToLu) {
    // Indefinite: Cholesky fails, LU solves.
    const std::vector<double> h{1.0, 2.0, 2.0, 1.0};
    const std::vector<double> g{1.0, 1.0};
    // Here h is [[1,2],[2,1]] in row-major order, with eigenvalues 3 and −1. Solving h·x = (1,1)
    // gives x = (1/3, 1/3), and the expected (−1/3, −1/3) shows that the step returned is the
    // negated solution.
    auto d = solve_damped_linear_system(h, g, 0.0);
    ASSERT_TRUE(d.ok());
    EXPECT_DOUBLE_EQ((*d)[0], -1.0 / 3.0);
    EXPECT_DOUBLE_EQ((*d)[1], -1.0 / 3.0);
    // An all-ones matrix is singular, so neither factorisation can solve it.
    const std::vector<double> singular{1.0, 1.0, 1.0, 1.0};
    auto s = solve_damped_linear_system(singular, g, 0.0);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "failed to solve damped Newton system.");
    // Three entries cannot form a square matrix for a two-entry gradient, so the size check
    // rejects the call.
    auto bad = solve_damped_linear_system(std::vector<double>{1.0, 0.0, 0.0}, g, 0.0);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "solve_damped_linear_system dimension mismatch.");
}

TEST(TopWeights, ProjectionAndNormalisation) {
    // Every non-finite input, including +∞, is projected to kMinWeight, while a finite value such
    // as 0.5 is returned unchanged.
    EXPECT_EQ(project_weight(NAN), kMinWeight);
    EXPECT_EQ(project_weight(-INFINITY), kMinWeight);
    EXPECT_EQ(project_weight(INFINITY), kMinWeight);
    EXPECT_EQ(project_weight(0.5), 0.5);
    // Each weight is finite but their sum is not, since 2e308 exceeds the largest double.
    std::vector<double> w{1e308, 1e308, 1.0};
    normalize_weights_inplace(w);  // the sum overflows: uniform
    EXPECT_EQ(w, (std::vector<double>{1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0}));
}

TEST(TopMissing, DistanceOverObservedTraits) {
    // Trait 1 is masked out, so the NaN in b at that position never enters the result.
    const std::vector<double> a{1.0, 2.0, 3.0}, b{0.0, NAN, 5.0}, w{1.0, 5.0, 3.0};
    const std::vector<uint8_t> mask{1, 0, 1};
    std::vector<double> grad(3, 9.0);
    auto d = missing_distance_and_grad(a, b, mask, w, grad);
    ASSERT_TRUE(d.ok());
    // The weighted absolute differences are 1·|1−0| = 1 and 3·|3−5| = 6, over W = 1e-12 + 1 + 3.
    // Taken as a function of the weights, ∂d/∂w₀ = (|1−0| − d)/W, and the masked slot is
    // overwritten with 0 instead of keeping its 9.
    const double W = 1e-12 + 1.0 + 3.0;
    EXPECT_DOUBLE_EQ(*d, (1.0 + 6.0) / W);
    EXPECT_EQ(grad[1], 0.0);
    EXPECT_DOUBLE_EQ(grad[0], (1.0 - *d) / W);
    const std::vector<uint8_t> none{0, 0, 0};
    auto e = missing_distance_and_grad(a, b, none, w, grad);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().text(), "missing_distance_and_grad received a reference row without observed traits.");
}

}  // namespace
}  // namespace tavrel::top

namespace tavrel::top {
namespace {

TEST(TopExp, NonPositiveExpAgainstTheLibrary) {
    double worst = 0.0;
    // This checks 200,001 evenly spaced points on [−745, 0]. Points whose library value is below
    // 1e-300 are skipped, so the relative error is measured only on normal results.
    for (int i = 0; i <= 200000; ++i) {
        const double x = -745.0 * static_cast<double>(i) / 200000.0;
        const double ref = std::exp(x);
        if (ref < 1e-300) continue;
        const double rel = std::fabs(exp_nonpositive(x) - ref) / ref;
        if (rel > worst) worst = rel;
    }
    EXPECT_LT(worst, 1e-15);
    EXPECT_EQ(exp_nonpositive(0.0), 1.0);
    EXPECT_EQ(exp_nonpositive(-0.0), 1.0);
    EXPECT_EQ(exp_nonpositive(-INFINITY), 0.0);
    // exp(−800) is below the smallest positive double, so the result must be exactly 0.
    EXPECT_EQ(exp_nonpositive(-800.0), 0.0);
    EXPECT_TRUE(std::isnan(exp_nonpositive(NAN)));
    EXPECT_NEAR(exp_nonpositive(-740.0) / std::exp(-740.0), 1.0, 1e-6);  // subnormal: one rounding
}

// The loops for a trait count read at run time (used above 8 traits).
void exact_block_any_k(ExactBlockArgs& b) { exact_anchor_block_fixed<kExactLanes, 0>(b); }

// The portable and AVX2 builds of the anchor block, and its fixed and run-time trait counts, give the same bits.
TEST(TopExact, KernelVariantsAgreeBitForBit) {
    // The AVX2 kernel can only run on a processor that has AVX2.
    if (!simd_avx2()) GTEST_SKIP() << "no AVX2";
    // A count of 9 is above 8, which reaches the run-time trait-count loops of exact_block_any_k,
    // while 1, 3 and 5 use fixed counts.
    for (size_t k : {1u, 3u, 5u, 9u}) {
        const size_t n = 37;
        std::vector<double> P(n * k), T(n * k), w(k);
        uint64_t state = 12345 + k;
        // This inline linear congruential generator scales the top 53 bits of its state to [0,1)
        // and then to [−2, 2). The weights add 2.5 and so lie in [0.5, 4.5).
        auto next = [&] {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            return static_cast<double>(state >> 11) * 0x1p-53 * 4.0 - 2.0;
        };
        for (double& v : P) v = next();
        for (double& v : T) v = next();
        for (double& v : w) v = next() + 2.5;
        auto ws = ExactObjectiveWorkspace::make(n, k);
        ASSERT_TRUE(ws.ok());
        // All three kernels reuse one workspace, and the loss is compared by bit pattern, so
        // results must match exactly, not just within a tolerance.
        auto a = top_exact_objective(P, T, n, k, w, 0.01, *ws, true, &exact_anchor_block_scalar);
        auto b = top_exact_objective(P, T, n, k, w, 0.01, *ws, true, &exact_anchor_block_avx2);
        auto c = top_exact_objective(P, T, n, k, w, 0.01, *ws, true, &exact_block_any_k);
        ASSERT_TRUE(a.ok() && b.ok() && c.ok());
        EXPECT_EQ(std::bit_cast<uint64_t>(a->loss), std::bit_cast<uint64_t>(b->loss));
        EXPECT_EQ(a->gradient, b->gradient);
        EXPECT_EQ(a->hessian, b->hessian);
        EXPECT_EQ(std::bit_cast<uint64_t>(a->loss), std::bit_cast<uint64_t>(c->loss));
        EXPECT_EQ(a->gradient, c->gradient);
        EXPECT_EQ(a->hessian, c->hessian);
    }
}

}  // namespace
}  // namespace tavrel::top
