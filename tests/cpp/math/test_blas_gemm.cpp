// The portable matrix product: the blocked product with every kernel (portable, AVX2, AVX-512) against the
// triple-loop reference, bit for bit, across odd shapes, blocking edges, transposes, leading dimensions and beta.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/cpu.hpp"
#include "math/blas/gemm.hpp"
#include "variants.hpp"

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

// Runs every kernel of `table` the processor can run (skipped ones are named in the test record) on the shape and
// compares it with the reference bit for bit: both transposes, beta 0 (C then holds a NaN that must not be read)
// and non-zero, leading dimensions wider than the operands. Padding columns of C must stay untouched.
template <class T, class Ref, class Blocked, size_t N>
void check_shape(Ref ref, Blocked blocked, const KernelVariant<const detail::GemmKernel<T>*> (&table)[N],
                 const Shape& s) {
    for (bool ta : {false, true})
        for (bool tb : {false, true})
            for (T beta : {T(0), T(-0.5)}) {
                SCOPED_TRACE(::testing::Message() << s.m << "x" << s.n << "x" << s.k << " ta=" << ta << " tb=" << tb
                                                << " beta=" << beta);
                const size_t lda = (ta ? s.m : s.k) + 3, ldb = (tb ? s.k : s.n) + 1, ldc = s.n + 2;
                const auto a = random_vec<T>(lda * (ta ? s.k : s.m) + 1, 1);
                const auto b = random_vec<T>(ldb * (tb ? s.n : s.k) + 1, 2);
                auto c0 = random_vec<T>(ldc * s.m + 1, 3);
                if (beta == T(0) && !c0.empty()) c0[0] = std::numeric_limits<T>::quiet_NaN();
                auto want = c0;
                ref(ta, tb, s.m, s.n, s.k, a.data(), lda, b.data(), ldb, beta, want.data(), ldc);
                for (size_t i = 0; i < s.m; ++i)
                    for (size_t j = s.n; j < ldc; ++j)
                        EXPECT_EQ(std::memcmp(&want[i * ldc + j], &c0[i * ldc + j], sizeof(T)), 0);
                for (const auto& v : table) {
                    if (!tavrel::testing::cpu_can_run(v.needs)) {
                        ::testing::Test::RecordProperty(std::string("skipped_") + v.name, "processor lacks it");
                        continue;
                    }
                    auto got = c0;
                    blocked(*v.fn, ta, tb, s.m, s.n, s.k, a.data(), lda, b.data(), ldb, beta, got.data(), ldc);
                    EXPECT_TRUE(same_bits(got, want)) << v.name;
                }
            }
}

template <class T, class Ref, class Blocked, size_t N>
void check_variants(Ref ref, Blocked blocked, const KernelVariant<const detail::GemmKernel<T>*> (&table)[N]) {
    // Odd sizes across every register tile, plus degenerate ones.
    const size_t sizes[] = {0, 1, 3, 7, 17, 33, 65, 130};
    for (size_t m : sizes)
        for (size_t n : sizes)
            for (size_t k : sizes) check_shape<T>(ref, blocked, table, {m, n, k});
    // Each kernel's cache blocks: one past the row block, the depth block and the column panel.
    for (const auto& v : table) {
        const detail::GemmKernel<T>& g = *v.fn;
        check_shape<T>(ref, blocked, table, {g.mc + g.mr + 1, 2 * g.nr + 3, 17});
        check_shape<T>(ref, blocked, table, {g.mr + 1, 2 * g.nr + 3, 2 * g.kc + 1});
        check_shape<T>(ref, blocked, table, {g.mr + 1, g.nc + g.nr + 1, 3});
    }
}

}  // namespace

TEST(Gemm, F32VariantsAgreeBitForBit) {
    check_variants<float>(&detail::gemm_f32_reference, &detail::gemm_f32_blocked, detail::kGemmF32Variants);
}

TEST(Gemm, F64VariantsAgreeBitForBit) {
    check_variants<double>(&detail::gemm_f64_reference, &detail::gemm_f64_blocked, detail::kGemmF64Variants);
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
