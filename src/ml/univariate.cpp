#include "ml/univariate.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>

namespace tavrel {
namespace {

// Sums of y and y² over the samples of one row whose feature is present (group 1) and absent (group 0), and the
// size of group 1.
struct GroupSums {
    double s1 = 0.0, q1 = 0.0, s0 = 0.0, q0 = 0.0;
    uint64_t n1 = 0;
};

enum class Sums { Ones, OnesAndZeros, WithSquares };

// Presence bits of len ≤ 64 feature bytes: bit t is present(p[t]).
uint64_t presence_bits(const uint8_t* p, size_t len) {
    const __m128i zero = _mm_setzero_si128();
    uint64_t out = 0;
    size_t t = 0;
    for (; t + 16 <= len; t += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + t));
        out |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, zero)))} << t;
    }
    for (; t < len; ++t) out |= uint64_t{present(p[t])} << t;
    return out;
}

// Bit i of v moves to bit 2i.
uint64_t spread_bits(uint32_t v) {
    uint64_t x = v;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | (x << 2)) & 0x3333333333333333ull;
    x = (x | (x << 1)) & 0x5555555555555555ull;
    return x;
}

// The group sums of 2·P rows in one pass over the samples, two rows per SSE2 register (one per lane). A sample
// outside a group adds y AND 0 = +0 to that group's sum, which leaves it unchanged (a sum that starts at +0 never
// becomes −0), so each lane's sum is the sum over its group's samples in index order, as a scalar loop adds it;
// the P registers give independent addition chains. rows_of[2q], rows_of[2q + 1] form pair q (a row may be given
// twice to fill a pair).
template <size_t P, Sums S>
void group_sums_pairs(const uint8_t* const* rows_of, size_t n, const double* y, const double* ysq, GroupSums* out) {
    constexpr size_t R = 2 * P;
    __m128d s1[P], s0[P], q1[P], q0[P];
    for (size_t q = 0; q < P; ++q) s1[q] = s0[q] = q1[q] = q0[q] = _mm_setzero_pd();
    uint64_t ones[R] = {};
    for (size_t k0 = 0; k0 < n; k0 += 64) {
        const size_t len = std::min<size_t>(64, n - k0);
        uint64_t code_lo[P], code_hi[P];
        for (size_t q = 0; q < P; ++q) {
            const uint64_t a = presence_bits(rows_of[2 * q] + k0, len);
            const uint64_t b = presence_bits(rows_of[2 * q + 1] + k0, len);
            ones[2 * q] += static_cast<uint64_t>(__builtin_popcountll(a));
            ones[2 * q + 1] += static_cast<uint64_t>(__builtin_popcountll(b));
            code_lo[q] = spread_bits(static_cast<uint32_t>(a)) | (spread_bits(static_cast<uint32_t>(b)) << 1);
            code_hi[q] = spread_bits(static_cast<uint32_t>(a >> 32)) | (spread_bits(static_cast<uint32_t>(b >> 32)) << 1);
        }
        for (size_t t = 0; t < len; ++t) {
            const __m128d yk = _mm_set1_pd(y[k0 + t]);
            __m128d qk = _mm_setzero_pd();
            if constexpr (S == Sums::WithSquares) qk = _mm_set1_pd(ysq[k0 + t]);
            for (size_t q = 0; q < P; ++q) {
                uint64_t& code = t < 32 ? code_lo[q] : code_hi[q];
                const __m128d m = _mm_load_pd(reinterpret_cast<const double*>(kPairLaneMask[code & 3]));
                code >>= 2;
                s1[q] = _mm_add_pd(s1[q], _mm_and_pd(yk, m));
                if constexpr (S != Sums::Ones) s0[q] = _mm_add_pd(s0[q], _mm_andnot_pd(m, yk));
                if constexpr (S == Sums::WithSquares) {
                    q1[q] = _mm_add_pd(q1[q], _mm_and_pd(qk, m));
                    q0[q] = _mm_add_pd(q0[q], _mm_andnot_pd(m, qk));
                }
            }
        }
    }
    for (size_t q = 0; q < P; ++q) {
        alignas(16) double a1[2], a0[2], b1[2], b0[2];
        _mm_store_pd(a1, s1[q]);
        _mm_store_pd(a0, s0[q]);
        _mm_store_pd(b1, q1[q]);
        _mm_store_pd(b0, q0[q]);
        for (size_t lane = 0; lane < 2; ++lane)
            out[2 * q + lane] = GroupSums{a1[lane], b1[lane], a0[lane], b0[lane], ones[2 * q + lane]};
    }
}

template <Sums S>
std::vector<GroupSums> group_sums(const FeatureRows& rows, std::span<const double> y) {
    constexpr size_t kPairs = S == Sums::WithSquares ? 2 : 4;
    std::vector<double> ysq;
    if constexpr (S == Sums::WithSquares) {
        ysq.resize(rows.n);
        for (size_t k = 0; k < rows.n; ++k) ysq[k] = y[k] * y[k];
    }
    std::vector<GroupSums> out(rows.p);
    const uint8_t* rows_of[2 * kPairs];
    size_t i = 0;
    for (; i + 2 * kPairs <= rows.p; i += 2 * kPairs) {
        for (size_t j = 0; j < 2 * kPairs; ++j) rows_of[j] = rows.row(i + j);
        group_sums_pairs<kPairs, S>(rows_of, rows.n, y.data(), ysq.data(), &out[i]);
    }
    for (; i < rows.p; i += 2) {
        GroupSums pair[2];
        rows_of[0] = rows.row(i);
        rows_of[1] = rows.row(i + 1 < rows.p ? i + 1 : i);
        group_sums_pairs<1, S>(rows_of, rows.n, y.data(), ysq.data(), pair);
        out[i] = pair[0];
        if (i + 1 < rows.p) out[i + 1] = pair[1];
    }
    return out;
}

double abs_mean_diff(const GroupSums& g, size_t n) {
    const uint64_t n0 = n - g.n1;
    if (g.n1 == 0 || n0 == 0) return 0.0;
    return std::fabs(g.s1 / static_cast<double>(g.n1) - g.s0 / static_cast<double>(n0));
}

}  // namespace

std::vector<double> correlation_scores(const FeatureRows& rows, std::span<const double> y) {
    std::vector<double> out(rows.p, 0.0);
    const size_t n = rows.n;
    double sy = 0.0, syy = 0.0;
    for (size_t k = 0; k < n; ++k) {
        sy += y[k];
        syy += y[k] * y[k];
    }
    const double dn = static_cast<double>(n);
    const double mean = sy / dn;
    const double var_y = syy / dn - mean * mean;
    if (!(std::isfinite(var_y) && var_y > 0.0)) return out;
    const std::vector<GroupSums> g = group_sums<Sums::Ones>(rows, y);
    for (size_t i = 0; i < rows.p; ++i) {
        const double px = static_cast<double>(g[i].n1) / dn;
        const double vx = (1.0 - px) * px;
        if (vx <= 0.0) continue;
        out[i] = std::fabs((g[i].s1 / dn - px * mean) / std::sqrt(vx * var_y));
    }
    return out;
}

std::vector<double> mcc_scores(const FeatureRows& rows, std::span<const double> y) {
    const size_t n = rows.n;
    std::vector<uint8_t> yb(n);
    uint64_t positives = 0;
    for (size_t k = 0; k < n; ++k) {
        yb[k] = y[k] > 0.5 ? 1 : 0;
        positives += yb[k];
    }
    std::vector<double> out(rows.p, 0.0);
    for (size_t i = 0; i < rows.p; ++i) {
        const uint8_t* r = rows.row(i);
        uint64_t tp = 0, ones = 0;
        for (size_t k = 0; k < n; ++k) {
            const uint8_t b = present(r[k]);
            tp += b & yb[k];
            ones += b;
        }
        const double TP = static_cast<double>(tp);
        const double FP = static_cast<double>(ones - tp);
        const double FN = static_cast<double>(positives - tp);
        const double TN = static_cast<double>(n - positives - (ones - tp));
        const double d = (TP + FN) * (TP + FP) * (FP + TN) * (FN + TN);
        if (d <= 0.0) continue;
        out[i] = std::fabs(TP * TN - FP * FN) / std::sqrt(d);
    }
    return out;
}

std::vector<double> mean_diff_scores(const FeatureRows& rows, std::span<const double> y) {
    const std::vector<GroupSums> g = group_sums<Sums::OnesAndZeros>(rows, y);
    std::vector<double> out(rows.p);
    for (size_t i = 0; i < rows.p; ++i) out[i] = abs_mean_diff(g[i], rows.n);
    return out;
}

std::vector<double> fisher_scores(const FeatureRows& rows, std::span<const double> y, ResponseKind kind) {
    if (kind == ResponseKind::Binary) return mean_diff_scores(rows, y);
    const std::vector<GroupSums> g = group_sums<Sums::WithSquares>(rows, y);
    std::vector<double> out(rows.p, 0.0);
    for (size_t i = 0; i < rows.p; ++i) {
        const uint64_t n1 = g[i].n1, n0 = rows.n - n1;
        if (n1 == 0 || n0 == 0) continue;
        const double c1 = static_cast<double>(n1), c0 = static_cast<double>(n0);
        const double m1 = g[i].s1 / c1, m0 = g[i].s0 / c0;
        const double v1 = std::max(g[i].q1 / c1 - m1 * m1, 0.0);
        const double v0 = std::max(g[i].q0 / c0 - m0 * m0, 0.0);
        const double d = m1 - m0;
        out[i] = d * d / (v1 + v0 + 1e-12);
    }
    return out;
}

}  // namespace tavrel
