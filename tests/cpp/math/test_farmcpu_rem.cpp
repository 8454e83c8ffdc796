// The REM step pieces that no Python entry reaches alone: the thin Jacobi SVD and the LU beside the square SVD, the
// lead-count list, the best-pair rule and the parallel evaluation of REM pairs over a packed matrix (the same list
// for every pool size). The score and the lead pick are compared with NumPy by tests/math/test_farmcpu_rem_super.py.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "base/pool.hpp"
#include "math/farmcpu/rem.hpp"
#include "math/linalg/qr.hpp"
#include "testing.hpp"

using namespace tavrel;
using tavrel::testing::random_matrix;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// For each shape (30×5 tall, 6×10 wide, 8×8 square) the thin SVD must return r = min(n, c)
// singular values in non-increasing order and an n×r U, with no Vᵀ at all.
TEST(SvdJacobiThin, FactorsTallAndWideMatrices) {
    for (const auto& [n, c] : {std::pair<size_t, size_t>{30, 5}, {6, 10}, {8, 8}}) {
        // The seed comes from the shape, so 30×5 uses seed 3005 and each shape gets its own
        // matrix.
        auto a = random_matrix(n, c, static_cast<unsigned>(n * 100 + c));
        for (double& v : a) v *= 1e150;  // squares of these would overflow without the scaling
        const SvdResult svd = svd_jacobi_thin(a, n, c);
        const size_t r = std::min(n, c);
        ASSERT_EQ(svd.s.size(), r);
        ASSERT_EQ(svd.u.size(), n * r);
        EXPECT_TRUE(svd.vt.empty());
        for (size_t q = 1; q < r; ++q) EXPECT_GE(svd.s[q - 1], svd.s[q]);
        // Orthonormal U, and A·Aᵀ = U·diag(s²)·Uᵀ.
        for (size_t p = 0; p < r; ++p)
            for (size_t q = 0; q < r; ++q) {
                double dot = 0.0;
                for (size_t i = 0; i < n; ++i) dot += svd.u[i * r + p] * svd.u[i * r + q];
                EXPECT_NEAR(dot, p == q ? 1.0 : 0.0, 1e-12);
            }
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) {
                double aat = 0.0, usu = 0.0;
                // Each entry is divided by 1e150 before the product, so the reference A·Aᵀ stays
                // in range. The check goes through A·Aᵀ because no Vᵀ is returned to rebuild A
                // itself.
                for (size_t k = 0; k < c; ++k) aat += (a[i * c + k] / 1e150) * (a[j * c + k] / 1e150);
                for (size_t q = 0; q < r; ++q)
                    usu += svd.u[i * r + q] * (svd.s[q] / 1e150) * (svd.s[q] / 1e150) * svd.u[j * r + q];
                // The tolerance is relative, 1e-10·(1 + |aat|), so large entries of A·Aᵀ are not
                // held to an absolute bound.
                EXPECT_NEAR(aat, usu, 1e-10 * (1.0 + std::fabs(aat)));
            }
    }
}

TEST(SvdJacobiThin, RankDeficientZeroAndNonFiniteInput) {
    // Two equal columns: one singular value 0 with a zero U column.
    std::vector<double> a = {1, 1, 2, 2, 3, 3, 5, 5};
    const SvdResult svd = svd_jacobi_thin(a, 4, 2);
    // Both columns are (1, 2, 3, 5), with squared length 1 + 4 + 9 + 25 = 39. For [v v] the only
    // nonzero singular value is √2·|v| = √(2·39).
    EXPECT_NEAR(svd.s[0], std::sqrt(2.0 * 39.0), 1e-12);
    EXPECT_LT(svd.s[1], 1e-14);
    // An all-zero input must give exact zeros in both s and U, with no NaN from normalising a zero
    // column.
    const SvdResult zero = svd_jacobi_thin(std::vector<double>(6, 0.0), 3, 2);
    EXPECT_EQ(zero.s, std::vector<double>(2, 0.0));
    EXPECT_EQ(zero.u, std::vector<double>(6, 0.0));
    // a[3] is row 1, column 1. A single NaN anywhere makes every singular value NaN.
    a[3] = std::numeric_limits<double>::quiet_NaN();
    for (double s : svd_jacobi_thin(a, 4, 2).s) EXPECT_TRUE(std::isnan(s));
    // A 0×3 input has min(0, 3) = 0 singular values.
    EXPECT_TRUE(svd_jacobi_thin({}, 0, 3).s.empty());
}

TEST(LuFactor, SolvesWithPivotingAndReportsAZeroPivot) {
    // A zero in the top-left corner needs a row exchange.
    std::vector<double> a = {0, 2, 1, 1, 1, 1, 4, -1, 3};
    const std::vector<double> x_true = {1.5, -2.0, 0.25};
    std::vector<double> b(3, 0.0);
    // b is built as A·x_true, so the solve is checked against a known answer.
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j) b[i] += a[i * 3 + j] * x_true[j];
    std::vector<size_t> piv(3);
    std::vector<double> lu = a, x(3);
    ASSERT_TRUE(lu_factor_in_place(lu, 3, piv));
    EXPECT_EQ(piv[0], 2u);
    lu_solve(lu, 3, piv, b, x);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(x[i], x_true[i], 1e-14);
    // The second row is twice the first, so the factorisation must report failure.
    std::vector<double> singular = {1, 2, 3, 2, 4, 6, 1, 0, 1};
    EXPECT_FALSE(lu_factor_in_place(singular, 3, piv));
}

TEST(FarmcpuLeadCounts, StepsUpToTheBoundAndStopAtTheMarkerCount) {
    using V = std::vector<uint64_t>;
    // The expectations fit a step of bound / count, listing its multiples up to the bound. For
    // example 18 / 5 = 3 gives 3, 6, …, 18, and 7 / 5 = 1 gives 1 … 7.
    EXPECT_EQ(farmcpu_lead_counts(18, 5, 1000), (V{3, 6, 9, 12, 15, 18}));
    EXPECT_EQ(farmcpu_lead_counts(7, 5, 1000), (V{1, 2, 3, 4, 5, 6, 7}));
    // A count of 0 gives the bound alone.
    EXPECT_EQ(farmcpu_lead_counts(7, 0, 1000), (V{7}));
    // A bound of 0 still yields one entry, 1.
    EXPECT_EQ(farmcpu_lead_counts(0, 5, 1000), (V{1}));
    // The first count at or above m ends the list.
    EXPECT_EQ(farmcpu_lead_counts(18, 5, 7), (V{3, 6, 9}));
    EXPECT_EQ(farmcpu_lead_counts(18, 5, 6), (V{3, 6}));
    // With m = 0 the first count, 3, is already at or above m, so it is the only entry.
    EXPECT_EQ(farmcpu_lead_counts(18, 5, 0), (V{3}));
    // Huge user bounds neither loop for ever nor wrap.
    const uint64_t big = std::numeric_limits<uint64_t>::max();
    // big / big = 1, and the list stops at 4 because 4 ≥ m.
    EXPECT_EQ(farmcpu_lead_counts(big, big, 4), (V{1, 2, 3, 4}));
    // The step is big / 5, and its first multiple is already ≥ 10, so the list ends there.
    EXPECT_EQ(farmcpu_lead_counts(big, 5, 10), (V{big / 5}));
    EXPECT_EQ(farmcpu_lead_counts(big, 1, big).size(), 1u);
    // Two steps of big / 2 still fit under big. A third multiple would pass the bound, so the list
    // has exactly two entries.
    EXPECT_EQ(farmcpu_lead_counts(big, 2, big), (V{big / 2, 2 * (big / 2)}));
}

// The winner is the first index holding the smallest score under a total order. That order puts
// −NaN below −∞, +∞ below NaN, and −0.0 below +0.0.
TEST(BestRemCandidate, FirstSmallestInTheTotalOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto list = [](std::initializer_list<double> scores) {
        std::vector<RemCandidate> out;
        for (double s : scores) out.push_back(RemCandidate{s, {}});
        return out;
    };
    // An empty list and an all-∞ list both give index 0.
    EXPECT_EQ(best_rem_candidate(list({})), 0u);
    EXPECT_EQ(best_rem_candidate(list({kInf, kInf, kInf})), 0u);
    // The tie at 3.0 goes to the earlier index, 2.
    EXPECT_EQ(best_rem_candidate(list({kInf, 5.0, 3.0, 3.0})), 2u);
    EXPECT_EQ(best_rem_candidate(list({nan, kInf})), 1u);
    EXPECT_EQ(best_rem_candidate(list({0.0, -0.0})), 1u);
    EXPECT_LT(total_order_key(-nan), total_order_key(-kInf));
    EXPECT_LT(total_order_key(kInf), total_order_key(nan));
}

namespace {

// A packed matrix of m markers over n samples (random codes, missing calls included) with its metadata.
struct PackedPanel {
    size_t m, n, bps;
    std::vector<uint8_t> packed;
    std::vector<uint64_t> samples;
    // This is a bool array rather than std::vector<bool>, because std::vector<bool> has no
    // contiguous bool storage for a span<const bool> to view.
    std::unique_ptr<bool[]> flip;
    std::vector<float> maf;
    std::vector<double> pvalues, y, x;
    std::vector<int64_t> positions;

    // bps is bytes per marker row at four samples per byte, rounded up. For example 150 samples
    // need 38 bytes and 30 samples need 8.
    PackedPanel(size_t m_, size_t n_, unsigned seed) : m(m_), n(n_), bps((n_ + 3) / 4), flip(new bool[m_]) {
        std::mt19937 g(seed);
        packed.resize(m * bps);
        // Random bytes cover every 2-bit code, missing calls included.
        for (uint8_t& b : packed) b = static_cast<uint8_t>(g());
        // For 150 and 30 samples, neither a multiple of 7, (i·7) mod n is a permutation of 0…n−1.
        for (size_t i = 0; i < n; ++i) samples.push_back((i * 7) % n);
        std::uniform_real_distribution<double> u;
        std::normal_distribution<double> z;
        for (size_t r = 0; r < m; ++r) {
            flip[r] = g() % 3 == 0;
            maf.push_back(static_cast<float>(0.5 * u(g)));
            // A product of two uniforms skews the p-values toward 0.
            pvalues.push_back(u(g) * u(g));
            // Positions fall in [−1,000,000, 4,000,000), so negative positions occur too.
            positions.push_back(static_cast<int64_t>(g() % 5'000'000) - 1'000'000);
        }
        for (size_t i = 0; i < n; ++i) {
            y.push_back(z(g));
            // x is row-major n×2: an intercept, then a normal covariate. This matches k = 2 in
            // context().
            x.push_back(1.0);
            x.push_back(z(g));
        }
    }
    RemContext context() const {
        RemContext c;
        c.pvalues = pvalues;
        c.positions = positions;
        // row_maf is a span over this panel's maf, so the panel must outlive any context built
        // from it.
        c.genotypes = PackedMarkerSource{packed, bps, std::nullopt, samples, std::span<const bool>(flip.get(), m),
                                         maf};
        c.y = y;
        c.x = x;
        c.n = n;
        c.k = 2;
        return c;
    }
};

}  // namespace

TEST(EvaluateRemPairs, SameListForEveryPoolSizeInPairOrder) {
    const PackedPanel panel(400, 150, 21);
    const RemContext ctx = panel.context();
    const std::vector<int64_t> bins = {50'000, 500'000, 5'000'000};
    // With a bound of 12 and a count of 4 the step is 3, giving {3, 6, 9, 12}. Together with 3
    // bins that makes 12 pairs.
    const std::vector<uint64_t> counts = farmcpu_lead_counts(12, 4, panel.m);
    std::vector<std::vector<RemCandidate>> runs;
    for (uint64_t threads : {1, 8}) {
        auto pool = cached_thread_pool(threads);
        ASSERT_TRUE(pool.ok());
        runs.push_back(run_in_pool(*pool, [&] { return evaluate_rem_pairs(ctx, bins, counts); }));
    }
    ASSERT_EQ(runs[0].size(), bins.size() * counts.size());
    for (size_t t = 0; t < runs[0].size(); ++t) {
        // bit_cast compares exact bits, so a different rounding in the 8-worker run would fail
        // even where values are nearly equal.
        EXPECT_EQ(std::bit_cast<uint64_t>(runs[0][t].score), std::bit_cast<uint64_t>(runs[1][t].score));
        EXPECT_EQ(runs[0][t].leads, runs[1][t].leads);
        // Pairs are bin-major: t = bin index · counts.size() + count index. For example t = 5 is
        // bin 500,000 with count 6.
        const int64_t bin = bins[t / counts.size()];
        const uint64_t count = counts[t % counts.size()];
        EXPECT_EQ(runs[0][t].leads, select_bin_leads(bin, count, panel.pvalues, panel.positions));
        const RemCandidate one = evaluate_rem_candidate(ctx, bin, count);
        // Evaluating a single pair on its own must give the same bits as the batch.
        EXPECT_EQ(std::bit_cast<uint64_t>(one.score), std::bit_cast<uint64_t>(runs[0][t].score));
        EXPECT_TRUE(std::isfinite(one.score));
    }
}

TEST(EvaluateRemCandidate, FailuresScoreInfinityWithTheLeads) {
    const PackedPanel panel(60, 30, 5);
    RemContext ctx = panel.context();
    // Metadata shorter than the marker list: decoding a lead beyond it fails.
    ctx.genotypes.row_maf = ctx.genotypes.row_maf.first(1);
    const RemCandidate bad = evaluate_rem_candidate(ctx, 1, 5);
    EXPECT_EQ(bad.score, kInf);
    // The failed pair still reports the leads it picked, beside an infinite score.
    EXPECT_EQ(bad.leads, select_bin_leads(1, 5, panel.pvalues, panel.positions));
    // A scoring failure: no columns in X.
    ctx = panel.context();
    ctx.k = 0;
    ctx.x = {};
    EXPECT_EQ(evaluate_rem_candidate(ctx, 1, 5).score, kInf);
    // No leads is scored like any other pair.
    EXPECT_TRUE(std::isfinite(evaluate_rem_candidate(panel.context(), 1, 0).score));
}
