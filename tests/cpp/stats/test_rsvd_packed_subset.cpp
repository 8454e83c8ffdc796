// Randomized SVD: what Python cannot reach (how often the long loops of a packed subset take the interpreter lock;
// the renormalisers and the thin SVD on sketches with dependent, zero and non-finite columns).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "stats/adamixture/rsvd.hpp"
#include "stats/rsvd/rsvd.hpp"

using namespace tavrel;

namespace {

class CountingInteraction final : public Interaction {
public:
    explicit CountingInteraction(std::chrono::steady_clock::duration interval) : interval_(interval) {}
    bool has_callback() const override { return false; }
    Status check_signals() override {
        ++checks;
        return {};
    }
    Status progress(uint64_t, uint64_t) override { return {}; }
    Status progress3(uint64_t, uint64_t, double) override { return {}; }
    std::chrono::steady_clock::duration signal_poll_interval() const override { return interval_; }
    int checks = 0;

private:
    std::chrono::steady_clock::duration interval_;
};

}  // namespace

TEST(PackedSubsetRsvd, CtrlCChecksAreSpacedByTime) {
    // 3,000 rows of 16 samples: several row blocks per product, a dozen products.
    const size_t m = 3000, n = 16, bpr = n / 4;
    std::vector<uint8_t> packed(m * bpr);
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<uint8_t>((i * 2654435761u) >> 13) | 0x08;
    std::vector<uint64_t> samples(n);
    std::iota(samples.begin(), samples.end(), 0);
    const rsvd::PackedSubsetInput in{packed.data(), packed.size(), m, bpr, samples};
    CountingInteraction every(std::chrono::steady_clock::duration::zero());
    CountingInteraction spaced(std::chrono::hours(1));
    auto a = rsvd::packed_subset_rsvd(in, 2, 1, 5, 1e-30f, 64, every);
    auto b = rsvd::packed_subset_rsvd(in, 2, 1, 5, 1e-30f, 64, spaced);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_GT(every.checks, 10);
    EXPECT_EQ(spaced.checks, 0);  // no check came due while the call ran
    EXPECT_EQ(a->eigvals, b->eigvals);
}

namespace {

// max |QᵀQ − D| over the cols × cols entries, D diagonal with 1 for the nonzero columns of q and 0 for the others.
double orthonormality_error(const std::vector<float>& q, size_t rows, size_t cols) {
    double worst = 0.0;
    for (size_t a = 0; a < cols; ++a)
        for (size_t b = 0; b < cols; ++b) {
            double d = 0.0, na = 0.0;
            for (size_t r = 0; r < rows; ++r) {
                d += static_cast<double>(q[r * cols + a]) * q[r * cols + b];
                na += static_cast<double>(q[r * cols + a]) * q[r * cols + a];
            }
            const double want = (a == b && na > 0.0) ? 1.0 : 0.0;
            worst = std::max(worst, std::fabs(d - want));
        }
    return worst;
}

bool column_is_zero(const std::vector<float>& q, size_t rows, size_t cols, size_t j) {
    for (size_t r = 0; r < rows; ++r)
        if (q[r * cols + j] != 0.0f) return false;
    return true;
}

// 40 × 4 sketches: random columns 0 and 1, then column 2 and 3 as given.
std::vector<float> sketch(float c2_of_c0, float c2_noise, float c3_scale) {
    std::mt19937_64 gen(5);
    std::normal_distribution<float> nd;
    const size_t rows = 40, cols = 4;
    std::vector<float> y(rows * cols);
    for (size_t r = 0; r < rows; ++r) {
        y[r * cols + 0] = nd(gen);
        y[r * cols + 1] = nd(gen);
        y[r * cols + 2] = c2_of_c0 * y[r * cols + 0] + c2_noise * nd(gen);
        y[r * cols + 3] = c3_scale * nd(gen);
    }
    return y;
}

}  // namespace

TEST(SketchRenormalisers, DependentColumnsAreLeftZeroAndTheRestOrthonormal) {
    const size_t rows = 40, cols = 4;
    struct Case {
        std::vector<float> y;
        std::vector<bool> zero;  // the columns left 0
    };
    const Case cases[] = {
        {sketch(3.0f, 0.0f, 1.0f), {false, false, true, false}},     // column 2 repeats column 0 to rounding
        {sketch(3.0f, 1e-4f, 1.0f), {false, false, false, false}},   // small but genuine remainder
        {sketch(1.0f, 0.0f, 0.0f), {false, false, true, true}},      // an exact repeat and a zero column
        {sketch(0.0f, 1e-30f, 1e-6f), {false, false, true, false}},  // at most 1e-12 long; a short column
    };
    for (size_t c = 0; c < std::size(cases); ++c) {
        auto q = rsvd::qr_normalize_mgs(cases[c].y, rows, cols);
        ASSERT_TRUE(q.ok()) << c;
        EXPECT_LT(orthonormality_error(*q, rows, cols), 1e-6) << c;
        for (size_t j = 0; j < cols; ++j) EXPECT_EQ(column_is_zero(*q, rows, cols, j), cases[c].zero[j]) << c << " " << j;
    }
    // The LU routine meets an exact repeat or a zero column at its pivot search and hands back the same basis.
    auto lu = rsvd::lu_normalize_with_qr_fallback(cases[2].y, rows, cols);
    ASSERT_TRUE(lu.ok());
    EXPECT_EQ(lu->kind, rsvd::BasisKind::Orthonormal);
    EXPECT_EQ(lu->q, *rsvd::qr_normalize_mgs(cases[2].y, rows, cols));
    // Two samples of a centred matrix: every column is a multiple of (1, −1), the float32 basis vector is of unit
    // length only to rounding, and one projection pass leaves a remainder along it.
    const std::vector<float> two = {0.3f, -1.7f, -0.3f, 1.7f};
    auto q2 = rsvd::qr_normalize_mgs(two, 2, 2);
    ASSERT_TRUE(q2.ok());
    EXPECT_TRUE(column_is_zero(*q2, 2, 2, 1));
    std::vector<float> bad = sketch(1.0f, 1.0f, 1.0f);
    bad[5 * cols + 1] = std::numeric_limits<float>::quiet_NaN();
    auto r = rsvd::qr_normalize_mgs(bad, rows, cols);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "QR normalization failed: near-dependent column at j=1");
}

TEST(ThinSvdGram, KeepsSmallComponentsDropsRoundingAndReturnsOrthonormalU) {
    // Columns: a, b/2, a + 3e-6·c (a genuine direction at about 2e-6 of the largest singular value, a Gram eigenvalue
    // ratio near 3e-12, which a floor of 1e-10 dropped), and a again (no direction of its own).
    const size_t rows = 500, cols = 4;
    std::mt19937_64 gen(11);
    std::normal_distribution<double> nd;
    std::vector<float> m(rows * cols);
    for (size_t r = 0; r < rows; ++r) {
        const double a = nd(gen), b = nd(gen), c = nd(gen);
        m[r * cols + 0] = static_cast<float>(a);
        m[r * cols + 1] = static_cast<float>(0.5 * b);
        m[r * cols + 2] = static_cast<float>(a + 3e-6 * c);
        m[r * cols + 3] = static_cast<float>(a);
    }
    auto svd = admx::thin_svd_gram(m, rows, cols);
    ASSERT_TRUE(svd.ok());
    EXPECT_GT(svd->s[2], 5e-7f * svd->s[0]);
    EXPECT_LT(svd->s[2], 1e-5f * svd->s[0]);
    EXPECT_EQ(svd->s[3], 0.0f);
    EXPECT_TRUE(column_is_zero(svd->u, rows, cols, 3));
    EXPECT_LT(orthonormality_error(svd->u, rows, cols), 1e-6);
}
