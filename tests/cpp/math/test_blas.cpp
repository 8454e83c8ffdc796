// The BLAS wrappers against a naive reference; ctest runs this binary a second time with the built-in loops
// selected (TQ_BLAS_BACKEND=builtin), where the results must equal the reference exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <cblas.h>

#include "base/env.hpp"
#include "math/blas/blas.hpp"
#include "testing.hpp"

using namespace tavrel;
using tavrel::testing::random_floats;

namespace {
// Tolerance: exact under the built-in loops, relative rounding otherwise.
void expect_close(float got, float want) {
    if (blas_is_builtin()) EXPECT_EQ(got, want);
    else EXPECT_NEAR(got, want, 1e-5f * (1 + std::fabs(want)));
}
}  // namespace

TEST(BlasWrappers, SgemmTransposesAndBeta) {
    const int m = 3, n = 4, k = 5;
    for (Trans ta : {Trans::No, Trans::Yes})
        for (Trans tb : {Trans::No, Trans::Yes})
            for (float beta : {0.0f, 1.0f}) {
                const int lda = (ta == Trans::No ? m : k) + 1, ldb = (tb == Trans::No ? k : n) + 2, ldc = m + 1;
                auto a = random_floats(size_t(lda) * (ta == Trans::No ? k : m), 1);
                auto b = random_floats(size_t(ldb) * (tb == Trans::No ? n : k), 2);
                auto c = random_floats(size_t(ldc) * n, 3);
                if (beta == 0) c[0] = std::numeric_limits<float>::quiet_NaN();  // overwritten, never read
                auto c0 = c;
                blas_sgemm(ta, tb, m, n, k, a.data(), lda, b.data(), ldb, beta, c.data(), ldc);
                for (int j = 0; j < n; ++j)
                    for (int i = 0; i < m; ++i) {
                        float acc = 0;
                        for (int l = 0; l < k; ++l) {
                            const float x = ta == Trans::No ? a[i + l * lda] : a[l + i * lda];
                            const float y = tb == Trans::No ? b[l + j * ldb] : b[j + l * ldb];
                            acc = acc + x * y;
                        }
                        const float want = beta == 0 ? acc : acc + beta * c0[i + j * ldc];
                        expect_close(c[i + j * ldc], want);
                    }
                EXPECT_EQ(c[m], c0[m]);  // padding rows untouched
            }
}

TEST(BlasWrappers, DgemvBothTransposes) {
    const int m = 4, n = 3, lda = 6;  // A is m×n with padding rows
    std::vector<double> a(size_t(lda) * n);
    for (size_t i = 0; i < a.size(); ++i) a[i] = 0.25 * double(i % 7) - 0.5;
    for (Trans t : {Trans::No, Trans::Yes}) {
        const int len_x = t == Trans::No ? n : m, len_y = t == Trans::No ? m : n;
        std::vector<double> x(len_x), y(len_y + 1, std::numeric_limits<double>::quiet_NaN());
        for (int i = 0; i < len_x; ++i) x[i] = 1.0 + i;
        blas_dgemv(t, m, n, a.data(), lda, x.data(), y.data());
        for (int i = 0; i < len_y; ++i) {
            double acc = 0;  // the entries are multiples of 1/4: every sum is exact
            for (int l = 0; l < len_x; ++l) acc += (t == Trans::No ? a[i + l * lda] : a[l + i * lda]) * x[l];
            EXPECT_EQ(y[i], acc);
        }
        EXPECT_TRUE(std::isnan(y[len_y]));  // nothing written past y
    }
}

TEST(BlasWrappers, SyrkLeavesLowerTriangle) {
    const int n = 5, k = 3, lda = 6, ldc = 5;
    auto a = random_floats(size_t(lda) * k, 4);
    std::vector<double> ad(a.begin(), a.end());
    auto c = random_floats(size_t(ldc) * n, 5);
    std::vector<double> cd(c.begin(), c.end());
    auto c0 = c;
    blas_ssyrk(n, k, a.data(), lda, 1.0f, c.data(), ldc);
    blas_dsyrk(n, k, ad.data(), lda, 0.0, cd.data(), ldc);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            if (i > j) {
                EXPECT_EQ(c[i + j * ldc], c0[i + j * ldc]);
                EXPECT_EQ(cd[i + j * ldc], double(c0[i + j * ldc]));
                continue;
            }
            float acc = 0;
            double accd = 0;
            for (int l = 0; l < k; ++l) {
                acc = acc + a[i + l * lda] * a[j + l * lda];
                accd = accd + ad[i + l * lda] * ad[j + l * lda];
            }
            expect_close(c[i + j * ldc], acc + c0[i + j * ldc]);
            EXPECT_NEAR(cd[i + j * ldc], accd, 1e-12);
        }
}

TEST(BlasWrappers, ZeroInnerDimension) {
    std::vector<float> c{1, 2, 3, 4};
    blas_sgemm(Trans::No, Trans::No, 2, 2, 0, nullptr, 2, nullptr, 1, 1.0f, c.data(), 2);
    EXPECT_EQ(c, (std::vector<float>{1, 2, 3, 4}));
    blas_sgemm(Trans::No, Trans::No, 2, 2, 0, nullptr, 2, nullptr, 1, 0.0f, c.data(), 2);
    EXPECT_EQ(c, (std::vector<float>{0, 0, 0, 0}));
    std::vector<float> y{7};
    blas_sgemv_as_gemm(Trans::No, 0, 3, nullptr, 1, nullptr, 3, 0.0f, y.data(), 1);
    EXPECT_EQ(y[0], 7);
}

TEST(BlasWrappers, LayoutProduct) {
    std::vector<float> a{1, 2, 3, 4}, b{1, 0, 0, 1}, c(4, 0);
    Status s = blas_sgemm_with_layout(Layout::RowMajor, Trans::No, Trans::No, 2, 2, 2, a.data(), 2, b.data(), 2,
                                      0.0f, c.data(), 2);
    if (blas_is_builtin()) {
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().text(), "Builtin SGEMM fallback expects column-major order");
    } else {
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(c, a);
    }
}

TEST(BlasWrappers, DimensionNarrowing) {
    EXPECT_EQ(*blas_dim(2147483647ULL, "n"), 2147483647);
    auto r = blas_dim(2147483648ULL, "n");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("n = 2147483648"), std::string::npos);
}

// The guard talks to OpenBLAS whatever the back end: it restores the count it read only when it set a new one.
TEST(BlasThreadGuard, RestoresOnlyACountItChanged) {
    const int outer = openblas_get_num_threads();
    openblas_set_num_threads(2);
    {
        BlasThreadGuard guard(0);  // reads the count, neither sets nor restores it
        EXPECT_FALSE(guard.changed());
        EXPECT_TRUE(guard.had_previous());
        EXPECT_EQ(guard.previous(), 2);
        EXPECT_EQ(openblas_get_num_threads(), 2);
        openblas_set_num_threads(1);
    }
    EXPECT_EQ(openblas_get_num_threads(), 1);
    {
        BlasThreadGuard guard(2);
        EXPECT_TRUE(guard.changed());
        EXPECT_EQ(guard.previous(), 1);
        EXPECT_EQ(openblas_get_num_threads(), 2);
    }
    EXPECT_EQ(openblas_get_num_threads(), 1);
    openblas_set_num_threads(outer);
}

// Scopes of several calls running at once end in any order: each puts back what it found while others are still
// active, and the last one out restores the count the caller had before the first began, whatever the order.
TEST(BlasThreadGuard, LastOfInterleavedScopesRestoresTheCallersCount) {
    const int outer = openblas_get_num_threads();
    openblas_set_num_threads(3);
    for (const auto& order : std::vector<std::vector<int>>{{0, 1, 2}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}}) {
        std::optional<BlasThreadGuard> g[3];
        g[0].emplace(2);
        g[1].emplace(1);
        g[2].emplace(4);
        EXPECT_EQ(g[1]->previous(), 2);
        EXPECT_EQ(openblas_get_num_threads(), 4);
        for (int i : order) g[i].reset();
        EXPECT_EQ(openblas_get_num_threads(), 3);
    }
    {
        BlasThreadGuard outer_call(2);
        {
            BlasThreadGuard inner_call(1);
            EXPECT_EQ(openblas_get_num_threads(), 1);
        }
        EXPECT_EQ(openblas_get_num_threads(), 2);  // nested on one thread: the outer count comes back
    }
    EXPECT_EQ(openblas_get_num_threads(), 3);
    openblas_set_num_threads(outer);
}

// The caller's setting made while scopes are active is what remains after all of them end (under OpenBLAS; the
// built-in loops' setter leaves OpenBLAS alone).
TEST(BlasThreadGuard, SettingMadeWhileScopesAreActiveRemains) {
    const int outer = openblas_get_num_threads();
    openblas_set_num_threads(3);
    std::optional<BlasThreadGuard> a(std::in_place, 2), b;
    EXPECT_TRUE(blas_set_num_threads(5) || blas_is_builtin());
    b.emplace(1);
    a.reset();
    b.reset();
    EXPECT_EQ(openblas_get_num_threads(), blas_is_builtin() ? 3 : 5);
    openblas_set_num_threads(outer);
}

// The eigendecomposition entries' scoped setter writes the environment variables too, and takes part in the same
// record: alone it puts back what it found; ending last after a guard it writes the caller's count.
TEST(BlasThreadGuard, ScopedSetterSharesTheCallersCount) {
    const int outer = openblas_get_num_threads();
    const auto variable = [] { return env_get("OPENBLAS_NUM_THREADS").value_or(""); };
    blas_set_num_threads(3);
    openblas_set_num_threads(3);
    {
        ScopedBlasSetNumThreads call(2);
        EXPECT_EQ(call.before(), blas_is_builtin() ? -1 : 3);
        EXPECT_EQ(variable(), "2");
        EXPECT_EQ(blas_get_num_threads(), blas_is_builtin() ? -1 : 2);
    }
    // Under the built-in loops the count read before is -1, so the call's count stays in the variables.
    EXPECT_EQ(variable(), blas_is_builtin() ? "2" : "3");
    EXPECT_EQ(openblas_get_num_threads(), 3);
    {
        ScopedBlasSetNumThreads call(0);
        EXPECT_EQ(call.before(), blas_is_builtin() ? -1 : 3);
    }
    std::optional<BlasThreadGuard> guard(std::in_place, 4);
    std::optional<ScopedBlasSetNumThreads> call(std::in_place, 1);
    EXPECT_EQ(call->before(), blas_is_builtin() ? -1 : 4);
    guard.reset();
    call.reset();
    EXPECT_EQ(openblas_get_num_threads(), 3);
    EXPECT_EQ(variable(), blas_is_builtin() ? "1" : "3");
    openblas_set_num_threads(outer);
}

// Calls on several threads at once, each with its own count: afterwards the caller's count is back.
TEST(BlasThreadGuard, ConcurrentScopesLeaveTheCallersCount) {
    const int outer = openblas_get_num_threads();
    openblas_set_num_threads(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                BlasThreadGuard call(1 + (t + i) % 4);
                if (i % 3 == 0) BlasThreadGuard nested(1);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(openblas_get_num_threads(), 3);
    openblas_set_num_threads(outer);
}
