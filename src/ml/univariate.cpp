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

// Ones: s1; OnesAndZeros: s1 and s0; SquaresAbout: q1 = Σ (y − c1)² over group 1 and q0 = Σ (y − c0)² over group 0,
// with c1, c0 the row's centres (its group means).
enum class Sums { Ones, OnesAndZeros, SquaresAbout };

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
// twice to fill a pair); centres (SquaresAbout only) holds c1, c0 of each of the 2·P rows.
template <size_t P, Sums S>
void group_sums_pairs(const uint8_t* const* rows_of, size_t n, const double* y, const double* centres,
                      GroupSums* out) {
    constexpr size_t R = 2 * P;
    __m128d s1[P], s0[P], q1[P], q0[P], c1[P], c0[P];
    for (size_t q = 0; q < P; ++q) {
        s1[q] = s0[q] = q1[q] = q0[q] = c1[q] = c0[q] = _mm_setzero_pd();
        if constexpr (S == Sums::SquaresAbout) {
            c1[q] = _mm_set_pd(centres[4 * q + 2], centres[4 * q]);
            c0[q] = _mm_set_pd(centres[4 * q + 3], centres[4 * q + 1]);
        }
    }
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
            for (size_t q = 0; q < P; ++q) {
                uint64_t& code = t < 32 ? code_lo[q] : code_hi[q];
                const __m128d m = _mm_load_pd(reinterpret_cast<const double*>(kPairLaneMask[code & 3]));
                code >>= 2;
                if constexpr (S == Sums::SquaresAbout) {
                    const __m128d d1 = _mm_sub_pd(yk, c1[q]), d0 = _mm_sub_pd(yk, c0[q]);
                    q1[q] = _mm_add_pd(q1[q], _mm_and_pd(_mm_mul_pd(d1, d1), m));
                    q0[q] = _mm_add_pd(q0[q], _mm_andnot_pd(m, _mm_mul_pd(d0, d0)));
                } else {
                    s1[q] = _mm_add_pd(s1[q], _mm_and_pd(yk, m));
                    if constexpr (S == Sums::OnesAndZeros) s0[q] = _mm_add_pd(s0[q], _mm_andnot_pd(m, yk));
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

// The group sums of p rows given by pointers: pairs of pairs (8 rows) at a time, then single pairs (a lone last
// row fills both lanes). centres (SquaresAbout only) holds c1, c0 per row.
template <Sums S>
void group_sums_of(const uint8_t* const* rows, size_t p, size_t n, const double* y, const double* centres,
                   GroupSums* out) {
    constexpr size_t kPairs = S == Sums::SquaresAbout ? 2 : 4;
    size_t i = 0;
    for (; i + 2 * kPairs <= p; i += 2 * kPairs)
        group_sums_pairs<kPairs, S>(rows + i, n, y, centres ? centres + 2 * i : nullptr, out + i);
    for (; i < p; i += 2) {
        const bool lone = i + 1 == p;
        const uint8_t* pair_rows[2] = {rows[i], rows[lone ? i : i + 1]};
        double pair_centres[4] = {};
        if (centres != nullptr)
            for (size_t c = 0; c < 4; ++c) pair_centres[c] = centres[2 * (lone ? i : i + c / 2) + c % 2];
        GroupSums pair[2];
        group_sums_pairs<1, S>(pair_rows, n, y, pair_centres, pair);
        out[i] = pair[0];
        if (!lone) out[i + 1] = pair[1];
    }
}

std::vector<const uint8_t*> row_pointers(const FeatureRows& rows) {
    std::vector<const uint8_t*> ptrs(rows.p);
    for (size_t i = 0; i < rows.p; ++i) ptrs[i] = rows.row(i);
    return ptrs;
}

template <Sums S>
std::vector<GroupSums> group_sums(const FeatureRows& rows, std::span<const double> y,
                                  const double* centres = nullptr) {
    const std::vector<const uint8_t*> ptrs = row_pointers(rows);
    std::vector<GroupSums> out(rows.p);
    group_sums_of<S>(ptrs.data(), rows.p, rows.n, y.data(), centres, out.data());
    return out;
}

double abs_mean_diff(const GroupSums& g, size_t n) {
    const uint64_t n0 = n - g.n1;
    if (g.n1 == 0 || n0 == 0) return 0.0;
    return std::fabs(g.s1 / static_cast<double>(g.n1) - g.s0 / static_cast<double>(n0));
}

}  // namespace

void corr_row_sums_scalar(const uint8_t* const* rows, size_t p, size_t n, const double* yc, uint64_t* ones,
                          double* sums) {
    constexpr size_t kBatch = 256;  // rows per call of group_sums_of, so the results live on the stack
    GroupSums g[kBatch];
    for (size_t i0 = 0; i0 < p; i0 += kBatch) {
        const size_t m = std::min(kBatch, p - i0);
        group_sums_of<Sums::Ones>(rows + i0, m, n, yc, nullptr, g);
        for (size_t i = 0; i < m; ++i) {
            ones[i0 + i] = g[i].n1;
            sums[i0 + i] = g[i].s1;
        }
    }
}

const KernelVariant<CorrRowSumsFn> kCorrRowSumsVariants[2] = {
    {"scalar", SimdFeature::None, &corr_row_sums_scalar},
    {"avx2", SimdFeature::Avx2, &corr_row_sums_avx2},
};

std::vector<double> correlation_scores(const FeatureRows& rows, std::span<const double> y) {
    std::vector<double> out(rows.p, 0.0);
    const size_t n = rows.n;
    const double dn = static_cast<double>(n);
    // Sums about an origin near the mean of y: Syy/n − mean² about 0 cancels to nothing for a response far from 0
    // (1e8 + 0/1 gave var_y 0). The sums of yc = y − origin go through the same formula.
    const double origin = response_origin(y);
    std::vector<double> yc(n);
    double sy = 0.0, syy = 0.0;
    for (size_t k = 0; k < n; ++k) {
        yc[k] = y[k] - origin;
        sy += yc[k];
        syy += yc[k] * yc[k];
    }
    const double mean = sy / dn;
    const double var_y = syy / dn - mean * mean;
    if (!(std::isfinite(var_y) && var_y > 0.0)) return out;
    const std::vector<const uint8_t*> ptrs = row_pointers(rows);
    std::vector<uint64_t> ones(rows.p);
    std::vector<double> s1(rows.p);
    static const CorrRowSumsFn kernel = choose_variant(kCorrRowSumsVariants);
    kernel(ptrs.data(), rows.p, n, yc.data(), ones.data(), s1.data());
    for (size_t i = 0; i < rows.p; ++i) {
        const double px = static_cast<double>(ones[i]) / dn;
        const double vx = (1.0 - px) * px;
        if (vx <= 0.0) continue;
        out[i] = std::fabs((s1[i] / dn - px * mean) / std::sqrt(vx * var_y));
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
    // y about an origin near its mean, the group means of that, then the squares about them: the mean of y² minus
    // M² cancels for a response far from 0, and M1 − M0 of the shifted values keeps its digits too.
    const double origin = response_origin(y);
    std::vector<double> yc(rows.n);
    double sy = 0.0, syy = 0.0;
    for (size_t k = 0; k < rows.n; ++k) {
        yc[k] = y[k] - origin;
        sy += yc[k];
        syy += yc[k] * yc[k];
    }
    // The variance floor in y's units: 1e-12 of its variance (as a power of two).
    const double dn = static_cast<double>(rows.n), mean = sy / dn;
    const double scale = nearest_power_of_two(std::sqrt(syy / dn - mean * mean));
    const double floor = 1e-12 * scale * scale;
    const std::vector<GroupSums> g = group_sums<Sums::OnesAndZeros>(rows, yc);
    std::vector<double> centres(2 * rows.p, 0.0);
    for (size_t i = 0; i < rows.p; ++i) {
        const uint64_t n1 = g[i].n1, n0 = rows.n - n1;
        if (n1 > 0) centres[2 * i] = g[i].s1 / static_cast<double>(n1);
        if (n0 > 0) centres[2 * i + 1] = g[i].s0 / static_cast<double>(n0);
    }
    const std::vector<GroupSums> sq = group_sums<Sums::SquaresAbout>(rows, yc, centres.data());
    std::vector<double> out(rows.p, 0.0);
    for (size_t i = 0; i < rows.p; ++i) {
        const uint64_t n1 = g[i].n1, n0 = rows.n - n1;
        if (n1 == 0 || n0 == 0) continue;
        const double c1 = static_cast<double>(n1), c0 = static_cast<double>(n0);
        const double m1 = centres[2 * i], m0 = centres[2 * i + 1];
        const double v1 = std::max(sq[i].q1 / c1, 0.0);
        const double v0 = std::max(sq[i].q0 / c0, 0.0);
        const double d = m1 - m0;
        out[i] = d * d / (v1 + v0 + floor);
    }
    return out;
}

}  // namespace tavrel
