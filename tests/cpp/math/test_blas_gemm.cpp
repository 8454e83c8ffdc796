// The portable matrix product: the blocked kernels (portable and AVX2 micro-kernels) against the triple-loop
// reference, bit for bit, across blocking edges, transposes, leading dimensions and beta.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/cpu.hpp"
#include "math/blas/gemm.hpp"

using namespace tavrel;

namespace {

struct Shape {
    size_t m, n, k;
};

template <class T>
std::vector<T> random_vec(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> d(-1, 1);
    std::vector<T> v(n);
    for (auto& x : v) x = static_cast<T>(d(g));
    return v;
}

template <class T>
bool same_bits(const std::vector<T>& x, const std::vector<T>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(T)) == 0;
}

template <class T, class Ref, class Blocked>
void check_variants(Ref ref, Blocked blocked) {
    // Shapes that cross the register tile (6 × 16 / 6 × 8), the row block (96 / 72), the depth block (256) and
    // the column panel (2048 / 1024), plus degenerate ones.
    const Shape shapes[] = {{1, 1, 1},   {7, 17, 5},   {6, 16, 256}, {97, 33, 513},
                            {7, 2055, 3}, {13, 9, 0},  {0, 5, 4},    {5, 0, 4}};
    for (const Shape& s : shapes)
        for (bool ta : {false, true})
            for (bool tb : {false, true})
                for (T beta : {T(0), T(1), T(-0.5)}) {
                    SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << "x" << s.k << " ta=" << ta << " tb=" << tb
                                                    << " beta=" << beta);
                    const size_t lda = (ta ? s.m : s.k) + 3, ldb = (tb ? s.k : s.n) + 1, ldc = s.n + 2;
                    const auto a = random_vec<T>(lda * (ta ? s.k : s.m) + 1, 1);
                    const auto b = random_vec<T>(ldb * (tb ? s.n : s.k) + 1, 2);
                    auto c0 = random_vec<T>(ldc * s.m + 1, 3);
                    if (beta == T(0) && !c0.empty()) c0[0] = std::numeric_limits<T>::quiet_NaN();  // never read
                    auto want = c0;
                    ref(ta, tb, s.m, s.n, s.k, a.data(), lda, b.data(), ldb, beta, want.data(), ldc);
                    for (bool avx2 : {false, true}) {
                        if (avx2 && !(cpu_features().avx2 && cpu_features().fma)) continue;
                        auto got = c0;
                        blocked(avx2, ta, tb, s.m, s.n, s.k, a.data(), lda, b.data(), ldb, beta, got.data(), ldc);
                        EXPECT_TRUE(same_bits(got, want)) << "avx2=" << avx2;
                    }
                    // Padding columns of C are never written.
                    for (size_t i = 0; i < s.m; ++i)
                        for (size_t j = s.n; j < ldc; ++j)
                            EXPECT_EQ(std::memcmp(&want[i * ldc + j], &c0[i * ldc + j], sizeof(T)), 0);
                }
}

}  // namespace

TEST(Gemm, F32VariantsAgreeBitForBit) {
    check_variants<float>(&detail::gemm_f32_reference, &detail::gemm_f32_blocked);
}

TEST(Gemm, F64VariantsAgreeBitForBit) {
    check_variants<double>(&detail::gemm_f64_reference, &detail::gemm_f64_blocked);
}

TEST(Gemm, ComputesTheProduct) {
    // The defining order (beta·C, then one fused multiply-add per l) against an exact sum.
    const size_t m = 9, n = 11, k = 300;
    const auto a = random_vec<double>(m * k, 4), b = random_vec<double>(k * n, 5);
    auto c = random_vec<double>(m * n, 6);
    const auto c0 = c;
    gemm_f64(false, false, m, n, k, a.data(), k, b.data(), n, 2.0, c.data(), n);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) {
            long double s = 2.0L * c0[i * n + j];
            for (size_t l = 0; l < k; ++l) s += static_cast<long double>(a[i * k + l]) * b[l * n + j];
            EXPECT_NEAR(c[i * n + j], static_cast<double>(s), 1e-12);
        }
    // The rotation form of the mixed-model scans: out[r][j] = Σ_l in[r][l]·u_t[j][l].
    const std::vector<float> in{1, 2, 3, 4}, ut{0, 1, 1, 0};  // 2×2 each
    std::vector<float> out(4, NAN);
    gemm_f32(false, true, 2, 2, 2, in.data(), 2, ut.data(), 2, 0.0f, out.data(), 2);
    EXPECT_EQ(out, (std::vector<float>{2, 1, 4, 3}));
}
