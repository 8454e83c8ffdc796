// The admixture EM sweep (generic and AVX2 builds bit for bit, and against a plain per-lane loop), the hard-call
// decoder, the lane logarithm of the single-precision log-likelihood (within one ulp of the C library), and the tiled
// transposed fold (the same bits on pools of different sizes, and the value of Aᵀ·Ω).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "stats/adamixture/decode.hpp"
#include "stats/adamixture/em_sweep.hpp"
#include "stats/adamixture/loglik.hpp"
#include "stats/adamixture/loglik_kernel.hpp"
#include "stats/adamixture/transposed_fold.hpp"
#include "variants.hpp"

using namespace tavrel;
using namespace tavrel::admx;
using tavrel::testing::expect_variants_match_reference;

namespace {

// Genotype codes g, one frequency per cluster in p, and cluster shares in qt, stored as K rows of
// stride ld.
struct SweepCase {
    size_t n, K;
    std::vector<uint8_t> g;
    std::vector<float> p, qt;
    size_t ld;
};

SweepCase make_case(size_t n, size_t K, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<float> u(0.01f, 0.99f);
    // ld rounds n up to a multiple of 8 (n = 13 gives 16). The padding columns of qt stay 0.
    SweepCase c{n, K, std::vector<uint8_t>(n), std::vector<float>(K), {}, (n + 7) / 8 * 8};
    c.qt.assign(K * c.ld, 0.0f);
    // Codes 0..3. The per-lane reference below skips code 3 as missing.
    for (size_t i = 0; i < n; ++i) c.g[i] = static_cast<uint8_t>(gen() % 4);
    for (size_t k = 0; k < K; ++k) c.p[k] = u(gen);
    for (size_t k = 0; k < K; ++k)
        for (size_t i = 0; i < n; ++i) c.qt[k * c.ld + i] = u(gen) / static_cast<float>(K);
    return c;
}

// P_EM and the totals of one sweep in `mode` over [c0, n).
std::vector<float> run_sweep(EmSweepF32Fn fn, const SweepCase& c, EmSweepMode mode, size_t c0) {
    // The totals buffers cover columns c0..n rounded up to 8.
    const size_t lds = (c.n - c0 + 7) / 8 * 8;
    // Outputs start at distinct sentinels and have 8 spare entries, so entries a mode leaves alone
    // or writes past lds still show up in the compared output.
    std::vector<float> p_em(c.K, -1.0f), st(c.K * lds + 8, 0.5f), counts(lds + 8, 1.0f);
    std::vector<float> scratch(2 * c.K * 8 + 8);
    // Rounds the scratch pointer up to a 32-byte boundary. The 8 spare floats (32 bytes) absorb
    // the shift.
    auto* aligned = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(scratch.data()) + 31) / 32 * 32);
    EmSweepArgs<float> a;
    a.g = c.g.data();
    a.p = c.p.data();
    a.p_em = p_em.data();
    a.qt = c.qt.data();
    a.ldq = c.ld;
    a.st = st.data();
    a.counts = counts.data();
    a.lds = lds;
    a.K = c.K;
    a.c0 = c0;
    a.c1 = c.n;
    a.scratch = aligned;
    fn(mode, a);
    // p_em, st and counts are joined into one vector, so a single comparison covers every output.
    std::vector<float> out = p_em;
    out.insert(out.end(), st.begin(), st.end());
    out.insert(out.end(), counts.begin(), counts.end());
    return out;
}

}  // namespace

TEST(KernelVariants, AdmixtureEmSweep) {
    size_t compared = 0;
    for (size_t K : {1, 3, 5, 8, 9}) {
        for (size_t n : {0, 5, 8, 13, 64, 71}) {
            const SweepCase c = make_case(n, K, 100 * K + n);
            for (EmSweepMode mode : {EmSweepMode::PAndTotals, EmSweepMode::POnly, EmSweepMode::TotalsOnly}) {
                // TotalsOnly starts at c0 = 3 when n allows it, so an offset start is also
                // compared.
                const size_t c0 = mode == EmSweepMode::TotalsOnly && n > 3 ? 3 : 0;
                compared += expect_variants_match_reference(
                    kEmSweepF32Variants, [&](EmSweepF32Fn fn) { return run_sweep(fn, c, mode, c0); },
                    "K=" + std::to_string(K) + " n=" + std::to_string(n));
            }
        }
    }
    // A run with no comparisons at all is reported as skipped, not as passed.
    if (compared == 0) GTEST_SKIP() << "no vector variant runs on this processor";
}

TEST(KernelVariants, AdmixtureDecodeHardCalls) {
    std::vector<uint8_t> g(77);
    // Every fifth byte is 200, outside the 0..3 codes.
    for (size_t i = 0; i < g.size(); ++i) g[i] = static_cast<uint8_t>(i % 5 == 4 ? 200 : i % 4);
    size_t compared = 0;
    for (size_t count : {0, 7, 8, 77})
        for (float two_f : {0.0f, 0.7f, 2.0f}) {
            compared += expect_variants_match_reference(kDecodeHardCallsVariants, [&](DecodeHardCallsFn fn) {
                // One extra -5 entry exposes any write past count.
                std::vector<float> out(count + 1, -5.0f);
                fn(g.data(), count, two_f, out.data());
                return out;
            }, "count=" + std::to_string(count));
            std::vector<float> out(count);
            kDecodeHardCallsVariants[0].fn(g.data(), count, two_f, out.data());
            for (size_t i = 0; i < count; ++i)
                EXPECT_EQ(out[i], g[i] == 3 ? 0.0f : static_cast<float>(g[i]) - two_f) << i;
        }
    if (compared == 0) GTEST_SKIP() << "no vector variant runs on this processor";
}

TEST(AdmixtureEmSweep, LanesFollowTheirOwnOrderAndPathsAgree) {
    // The sweep's A and B: lane l adds the samples i ≡ l (mod 8) in order, lanes added from 0; P_EM follows.
    const SweepCase c = make_case(29, 3, 5);
    const std::vector<float> fused = run_sweep(em_sweep_f32_generic, c, EmSweepMode::PAndTotals, 0);
    const std::vector<float> p_only = run_sweep(em_sweep_f32_generic, c, EmSweepMode::POnly, 0);
    for (size_t k = 0; k < c.K; ++k) {
        float la[8] = {}, lb[8] = {};
        for (size_t i = 0; i < c.n; ++i) {
            const float g = static_cast<float>(c.g[i]);
            if (c.g[i] == 3) continue;
            float h = 0.0f;
            // h is the sum of p·q, clamped to [1e-6, 0.999999], as the sweep does.
            for (size_t kk = 0; kk < c.K; ++kk) h = h + c.p[kk] * c.qt[kk * c.ld + i];
            h = std::min(std::max(h, 1e-6f), 0.999999f);
            // Lane i % 8 adds samples in increasing i, and the lanes are then summed from 0 to 7.
            // Float addition order decides the bits, so the sweep must use this same order.
            la[i % 8] = la[i % 8] + c.qt[k * c.ld + i] * (g / h);
            lb[i % 8] = lb[i % 8] + c.qt[k * c.ld + i] * ((2.0f - g) / (1.0f - h));
        }
        float A = la[0], B = lb[0];
        for (int l = 1; l < 8; ++l) {
            A = A + la[l];
            B = B + lb[l];
        }
        // d = p·A + (1 − p)·B, so the new P is p·A / d. Near-zero d keeps p, and the result is
        // clamped to [1e-5, 0.99999].
        const float d = (A - B) * c.p[k] + B;
        const float want = std::min(std::max(std::fabs(d) < 1e-8f ? c.p[k] : (c.p[k] * A) / d, 1e-5f), 0.99999f);
        // The fused and P-only modes must give the same bits as this loop.
        EXPECT_EQ(fused[k], want) << k;
        EXPECT_EQ(p_only[k], want) << k;
    }
}

TEST(TransposedFold, SameBitsOnEveryPoolAndTheProductValue) {
    const size_t m = 3000, n = 37, k = 5;
    std::mt19937_64 gen(3);
    std::normal_distribution<float> z;
    std::vector<float> a(m * n), omega(m * k);
    for (float& v : a) v = z(gen);
    for (float& v : omega) v = z(gen);
    // Supplies `cols` entries of row r starting at column c0, the row access the fold uses.
    auto rows = [&](size_t r, size_t c0, size_t cols, float* dst) {
        for (size_t s = 0; s < cols; ++s) dst[s] = a[r * n + c0 + s];
    };
    // The reference Aᵀ·Ω is accumulated in double and stored n × k row-major.
    std::vector<double> want(n * k, 0.0);
    for (size_t r = 0; r < m; ++r)
        for (size_t s = 0; s < n; ++s)
            for (size_t c = 0; c < k; ++c) want[s * k + c] += double(a[r * n + s]) * double(omega[r * k + c]);
    // Tile sizes below, equal to and above n = 37.
    for (size_t tile : {1, 8, 37, 100}) {
        std::vector<std::vector<float>> outs;
        for (uint64_t threads : {1, 3, 4}) {
            auto pool = fresh_thread_pool(threads);
            ASSERT_TRUE(pool.ok());
            std::vector<float> out(n * k, -1.0f);
            Status st = run_in_pool(*pool, [&] { return tiled_transposed_fold(m, n, k, omega.data(), tile, rows,
                                                                               out.data()); });
            ASSERT_TRUE(st.ok());
            outs.push_back(out);
        }
        // For a given tile, 1, 3 and 4 threads must give identical bits.
        for (const auto& o : outs) EXPECT_EQ(o, outs[0]) << "tile " << tile;
        // The float result only has to come near the double product, within 1e-3.
        for (size_t e = 0; e < n * k; ++e) EXPECT_NEAR(outs[0][e], want[e], 1e-3) << e;
    }
}

TEST(AdmixtureLoglik, LaneLogarithmWithinOneUlp) {
    std::mt19937_64 gen(17);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    size_t worst = 0;
    for (int rep = 0; rep < 200000; ++rep) {
        // h and 1 − h of the clamped range, spread over the binades, and both sides of the reduction's √2 cut.
        const double x = rep % 4 == 0 ? std::ldexp(1.0 + u(gen), -static_cast<int>(gen() % 21))
                                      : (rep % 4 == 1 ? 0.70710678118654746 + u(gen) * 1e-9 : u(gen));
        // u can return exactly 0, and those draws are skipped.
        if (!(x > 0.0)) continue;
        const LogV v = log_lanes(LogV{} + x);
        const double want = std::log(x);
        // Both values are positive or zero, so the difference of their bit patterns counts ulps.
        int64_t a, b;
        std::memcpy(&a, &v[0], 8);
        std::memcpy(&b, &want, 8);
        worst = std::max<size_t>(worst, static_cast<size_t>(std::llabs(a - b)));
    }
    EXPECT_LE(worst, 1u);
    EXPECT_TRUE(std::isnan(log_lanes(LogV{} + std::nan(""))[0]));
    EXPECT_EQ(log_lanes(LogV{} + 1.0)[0], 0.0);
}

TEST(KernelVariants, AdmixtureLoglikRow) {
    size_t compared = 0;
    for (size_t K : {1, 3, 6})
        for (size_t n : {0, 3, 4, 13, 40}) {
            const SweepCase c = make_case(n, K, 7 * K + n);
            // One log-likelihood per case, wrapped in a vector so variants are compared bit for
            // bit.
            compared += expect_variants_match_reference(kLoglikRowF32Variants, [&](LoglikRowF32Fn fn) {
                return std::vector<double>{fn(c.g.data(), n, c.p.data(), c.qt.data(), c.ld, K)};
            }, "K=" + std::to_string(K) + " n=" + std::to_string(n));
        }
    if (compared == 0) GTEST_SKIP() << "no vector variant runs on this processor";
}
