// The fused sweep pass: the scalar reference, the variant table and the check against the BLAS calls it replaces.
#include "stats/bayes/sweep.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "math/blas/blas.hpp"
#include "stats/bayes/bayes.hpp"

namespace tavrel {

// Reference for the order fixed in sweep.hpp: each value takes the prev update, then the cur
// update, then joins slot i mod 16 of the dot product, all in one loop. Values past the last full
// block of 16 are left out of the slots and added after the join, in index order.
double sweep_pass_scalar(const SweepPass& p, double* e, size_t n) {
    // Rounds n down to a multiple of 16: n = 37 gives n16 = 32, so values 32..36 use a product
    // then a sum.
    const size_t n16 = n & ~size_t{15};
    // An update with a zero coefficient is skipped, so x_prev is never read then.
    const bool prev = p.x_prev != nullptr && p.a_prev != 0.0;
    const bool dot = p.x_cur != nullptr;
    const bool cur = dot && p.a_cur != 0.0;
    double s[16] = {};
    for (size_t i = 0; i < n; ++i) {
        const bool fused = i < n16;
        double v = e[i];
        if (prev) v = fused ? std::fma(p.a_prev, p.x_prev[i], v) : v + p.a_prev * p.x_prev[i];
        if (cur) v = fused ? std::fma(p.a_cur, p.x_cur[i], v) : v + p.a_cur * p.x_cur[i];
        e[i] = v;
        // Each slot multiplies by the already updated v, so the dot product sees e after both
        // updates.
        if (dot && fused) s[i % 16] = std::fma(p.x_cur[i], v, s[i % 16]);
    }
    if (!dot) return 0.0;
    double total = 0.0;
    // t[0] joins the even slots and t[1] the odd ones; with no full block, total stays +0.
    if (n16 > 0) {
        double t[2];
        for (size_t l = 0; l < 2; ++l)
            t[l] = ((s[l] + s[l + 2]) + (s[l + 4] + s[l + 6])) + ((s[l + 8] + s[l + 10]) + (s[l + 12] + s[l + 14]));
        total = t[0] + t[1];
    }
    // The tail uses the updated e[i], which the first loop has already stored.
    for (size_t i = n16; i < n; ++i) total = total + p.x_cur[i] * e[i];
    return total;
}

const KernelVariant<SweepPassFn> kSweepPassVariants[2] = {
    {"scalar", SimdFeature::None, &sweep_pass_scalar},
    {"avx2_fma", SimdFeature::Avx2Fma, &sweep_pass_avx2},
};

// The choice is made once, on the first call, and reused afterwards; a null result means callers
// keep the separate BLAS calls.
SweepPassFn fast_sweep_pass() {
    static const SweepPassFn fn = [] {
        const SweepPassFn chosen = choose_variant(kSweepPassVariants);
        return chosen == &sweep_pass_scalar ? nullptr : chosen;
    }();
    return fn;
}

namespace {

constexpr size_t kProbeRounds = 32;  // enough to tell apart one changed rounding step in a short tail

// Probe values with full mantissas and both signs, so that another summation order or rounding step shows in the
// bits: of one magnitude (every partial sum then rounds), or spread over ±20 binades (SplitMix64, fixed seed).
struct ProbeValues {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    double value(bool spread) {
        const uint64_t r = next();
        // The top 52 bits of r become the fraction, so the mantissa lies in [1, 2) and every
        // fraction bit can be set.
        const double mantissa = 1.0 + static_cast<double>(r >> 12) * 0x1p-52;
        // Bits from 4 upward, reduced mod 41, give an exponent in −20..20; bit 0 gives the sign.
        const int exponent = spread ? static_cast<int>((r >> 4) % 41) - 20 : 0;
        return std::ldexp((r & 1) ? -mantissa : mantissa, exponent);
    }
};

}  // namespace

bool sweep_pass_reproduces_blas(size_t n) {
    const SweepPassFn fn = fast_sweep_pass();
    // No fast variant, a builtin BLAS, an empty length, a length at or past the BLAS count limit,
    // or a failed allocation all answer false and keep the separate calls.
    if (fn == nullptr || blas_is_builtin() || n == 0 || n >= kBlasCountLimit) return false;
    std::vector<double> x_prev, x_cur, e_blas, e_pass;
    try {
        x_prev.resize(n), x_cur.resize(n), e_blas.resize(n), e_pass.resize(n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    ProbeValues rng{0x5EED};
    for (size_t round = 0; round < kProbeRounds; ++round) {
        // Rounds 3, 7, 11 and so on spread their magnitudes, which makes 8 of the 32 rounds; the
        // rest keep one magnitude.
        const bool spread = round % 4 == 3;
        for (size_t i = 0; i < n; ++i) {
            x_prev[i] = rng.value(spread);
            x_cur[i] = rng.value(spread);
            e_blas[i] = e_pass[i] = rng.value(spread);
        }
        // Odd rounds set a_cur to 0, so they probe the pass with only the prev update pending.
        const double a_prev = rng.value(spread), a_cur = round % 2 == 0 ? rng.value(spread) : 0.0;
        blas_daxpy(a_prev, x_prev, e_blas);
        blas_daxpy(a_cur, x_cur, e_blas);
        const double want = blas_ddot(x_cur, e_blas);
        // Comparing bytes rather than values also catches a differing zero sign or NaN payload, in
        // the dot product and in every value of e.
        const double got = fn(SweepPass{x_prev.data(), a_prev, x_cur.data(), a_cur, nullptr, 0}, e_pass.data(), n);
        if (std::memcmp(&want, &got, sizeof want) != 0 ||
            std::memcmp(e_blas.data(), e_pass.data(), n * sizeof(double)) != 0)
            return false;
    }
    return true;
}

}  // namespace tavrel
