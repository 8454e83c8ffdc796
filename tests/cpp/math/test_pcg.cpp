// The conjugate-gradient solver and its progress hook, on small dense operators; the chunked row-major SGEMMs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "base/progress.hpp"
#include "math/blas/blas.hpp"
#include "math/blas/gemm.hpp"
#include "math/pcg/pcg.hpp"

using namespace tavrel;

namespace {

// Records reports and answers Ctrl+C checks with a KeyboardInterrupt from the given call on.
class FakeInteraction final : public Interaction {
public:
    bool callback = true;
    int interrupt_at_check = -1;
    int fail_at_report = -1;
    std::chrono::steady_clock::duration interval{};  // zero: a check at every point offered
    int checks = 0;
    std::vector<uint64_t> reports;
    bool has_callback() const override { return callback; }
    Status check_signals() override {
        ++checks;
        if (interrupt_at_check >= 0 && checks > interrupt_at_check) return Error(ErrorKind::KeyboardInterrupt, "");
        return {};
    }
    Status progress(uint64_t, uint64_t) override { return {}; }
    std::chrono::steady_clock::duration signal_poll_interval() const override { return interval; }
    Status progress3(uint64_t done, uint64_t, double) override {
        if (fail_at_report >= 0 && static_cast<int>(reports.size()) == fail_at_report)
            return value_error("callback failed");
        reports.push_back(done);
        return {};
    }
};

PcgOperator dense_operator(const std::vector<double>& a, size_t m) {
    return [a, m](std::span<const float> p) -> Result<std::vector<float>> {
        std::vector<float> q(m);
        for (size_t i = 0; i < m; ++i) {
            double s = 0;
            for (size_t j = 0; j < m; ++j) s += a[i * m + j] * p[j];
            q[i] = static_cast<float>(s);
        }
        return q;
    };
}

}  // namespace

TEST(Pcg, SolvesSpdSystem) {
    const size_t m = 12;
    std::mt19937 g(5);
    std::normal_distribution<double> d;
    std::vector<double> x(m * m), a(m * m, 0.0);
    for (double& v : x) v = d(g);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < m; ++j) {
            for (size_t k = 0; k < m; ++k) a[i * m + j] += x[k * m + i] * x[k * m + j];
            if (i == j) a[i * m + j] += 3.0;
        }
    std::vector<float> b(m), inv(m);
    for (size_t i = 0; i < m; ++i) {
        b[i] = static_cast<float>(d(g));
        inv[i] = static_cast<float>(1.0 / a[i * m + i]);
    }
    PcgProgressContext ctx;
    auto r = pcg_solve_f32(b, 200, 1e-6, 1e-20, dense_operator(a, m), inv, ctx, PoolRef{});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->converged);
    EXPECT_LE(r->rel_residual, 1e-6);
    for (size_t i = 0; i < m; ++i) {
        double s = 0;
        for (size_t j = 0; j < m; ++j) s += a[i * m + j] * r->x[j];
        EXPECT_NEAR(s, b[i], 1e-4);
    }
}

TEST(Pcg, EdgeCases) {
    PcgProgressContext ctx;
    FakeInteraction inter;
    ctx.inter = &inter;
    auto identity = [](std::span<const float> p) -> Result<std::vector<float>> {
        return std::vector<float>(p.begin(), p.end());
    };
    // m = 0: converged, no hook call
    auto r0 = pcg_solve_f32({}, 10, 1e-6, 1e-20, identity, {}, ctx, PoolRef{});
    ASSERT_TRUE(r0.ok());
    EXPECT_TRUE(r0->converged && r0->x.empty() && r0->iterations == 0);
    EXPECT_TRUE(inter.reports.empty());
    // max_iter = 0: zeros, not converged, no hook call
    std::vector<float> b{1, 2}, inv{1, 1};
    auto r1 = pcg_solve_f32(b, 0, 1e-6, 1e-20, identity, inv, ctx, PoolRef{});
    ASSERT_TRUE(r1.ok());
    EXPECT_FALSE(r1->converged);
    EXPECT_EQ(r1->x, (std::vector<float>{0, 0}));
    EXPECT_TRUE(inter.reports.empty());
    // zero right-hand side: converged at iteration 0 after one report
    std::vector<float> zero{0, 0};
    auto r2 = pcg_solve_f32(zero, 5, 1e-6, 1e-20, identity, inv, ctx, PoolRef{});
    ASSERT_TRUE(r2.ok());
    EXPECT_TRUE(r2->converged && r2->iterations == 0 && r2->rel_residual == 0.0);
    EXPECT_EQ(inter.reports, (std::vector<uint64_t>{0}));
    // an infinite norm fails before any report
    std::vector<float> inf{std::numeric_limits<float>::infinity(), 0};
    auto r3 = pcg_solve_f32(inf, 5, 1e-6, 1e-20, identity, inv, ctx, PoolRef{});
    ASSERT_FALSE(r3.ok());
    EXPECT_EQ(r3.error().text(), "PCG invalid RHS norm.");
    // operator output of the wrong length
    auto shorter = [](std::span<const float>) -> Result<std::vector<float>> { return std::vector<float>(1); };
    auto r4 = pcg_solve_f32(b, 5, 1e-6, 1e-20, shorter, inv, ctx, PoolRef{});
    ASSERT_FALSE(r4.ok());
    EXPECT_EQ(r4.error().text(), "PCG apply_a length mismatch: got 1, expected 2");
    // a singular direction stops without converging
    auto zero_op = [](std::span<const float> p) -> Result<std::vector<float>> { return std::vector<float>(p.size()); };
    auto r5 = pcg_solve_f32(b, 5, 1e-6, 1e-20, zero_op, inv, ctx, PoolRef{});
    ASSERT_TRUE(r5.ok());
    EXPECT_FALSE(r5->converged);
    EXPECT_EQ(r5->iterations, 0u);
}

TEST(Pcg, ResidualIsRelativeToTheRightHandSideItself) {
    // ‖b‖ far below 1e-12: the first residual is 1 of it, not ‖b‖ / 1e-12, so x = 0 is never taken as converged;
    // the absolute curvature floor then stops the solve unconverged (the rrBLUP driver hands over b in y's unit)
    PcgProgressContext ctx;
    auto identity = [](std::span<const float> p) -> Result<std::vector<float>> {
        return std::vector<float>(p.begin(), p.end());
    };
    std::vector<float> b{3e-19f, -4e-19f}, inv{1, 1};
    auto r = pcg_solve_f32(b, 5, 1e-6, 1e-20, identity, inv, ctx, PoolRef{});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->converged);
    EXPECT_EQ(r->iterations, 0u);
    EXPECT_EQ(r->rel_residual, 1.0);
}

TEST(Pcg, HookCadenceInterruptAndCallbackErrors) {
    FakeInteraction inter;
    PcgProgressContext ctx;
    ctx.inter = &inter;
    ctx.progress_every = 10;
    for (uint64_t k = 0; k <= 25; ++k) ASSERT_TRUE(pcg_progress_hook(ctx, k, 25, 0.5).ok());
    EXPECT_EQ(inter.reports, (std::vector<uint64_t>{0, 10, 20, 25}));
    // without a callback the every-8th check still runs and turns a signal into the interruption text
    FakeInteraction quiet;
    quiet.callback = false;
    quiet.interrupt_at_check = 0;
    PcgProgressContext c2;
    c2.inter = &quiet;
    EXPECT_TRUE(pcg_progress_hook(c2, 3, 100, 0.1).ok());
    const Status s = pcg_progress_hook(c2, 8, 100, 0.1);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::KeyboardInterrupt);
    EXPECT_EQ(s.error().text(), "Interrupted by user (Ctrl+C).");
    // the checks without a report are spaced by time; the one before a callback always runs
    FakeInteraction spaced;
    spaced.interval = std::chrono::hours(1);
    spaced.interrupt_at_check = 0;
    PcgProgressContext c5;
    c5.inter = &spaced;
    c5.progress_every = 100;
    for (uint64_t k = 1; k <= 64; ++k) ASSERT_TRUE(pcg_progress_hook(c5, k, 1000, 0.1).ok());
    EXPECT_EQ(spaced.checks, 0);
    ASSERT_FALSE(pcg_progress_hook(c5, 100, 1000, 0.1).ok());
    EXPECT_EQ(spaced.checks, 1);
    EXPECT_TRUE(spaced.reports.empty());
    // the check before the callback gives the same interruption; a callback's error comes back unchanged
    FakeInteraction before;
    before.interrupt_at_check = 0;
    PcgProgressContext c3;
    c3.inter = &before;
    const Status s3 = pcg_progress_hook(c3, 0, 100, 0.1);
    ASSERT_FALSE(s3.ok());
    EXPECT_EQ(s3.error().kind(), ErrorKind::KeyboardInterrupt);
    EXPECT_TRUE(before.reports.empty());
    FakeInteraction failing;
    failing.fail_at_report = 0;
    PcgProgressContext c4;
    c4.inter = &failing;
    const Status s4 = pcg_progress_hook(c4, 0, 100, 0.1);
    ASSERT_FALSE(s4.ok());
    EXPECT_EQ(s4.error().kind(), ErrorKind::Value);
    EXPECT_EQ(s4.error().text(), "callback failed");
}

TEST(ChunkedSgemm, MatchTheSerialProduct) {
    const int rows = 150, n = 700, k = 5;
    std::mt19937 g(9);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> d(rows * n), b(n * k), t(rows * k), t_ref(rows * k), out(n * k, 1.0f), out_ref(n * k, 1.0f);
    for (float& v : d) v = u(g);
    for (float& v : b) v = u(g);
    auto pool = cached_thread_pool(3);
    ASSERT_TRUE(pool.ok());
    rowmajor_sgemm_chunk_nn(rows, n, k, d.data(), b.data(), t.data(), **pool);
    gemm_f32(false, false, rows, k, n, d.data(), n, b.data(), k, 0.0f, t_ref.data(), k);
    EXPECT_EQ(t, t_ref);
    rowmajor_sgemm_chunk_tn(rows, n, k, d.data(), t.data(), out.data(), **pool);
    gemm_f32(true, false, n, k, rows, d.data(), n, t.data(), k, 1.0f, out_ref.data(), k);
    EXPECT_EQ(out, out_ref);
    for (int i = 0; i < n; ++i) {
        double s = 1.0;
        for (int r = 0; r < rows; ++r) s += double(d[r * n + i]) * t[r * k + 2];
        EXPECT_NEAR(out[i * k + 2], s, 1e-3);
    }
}
