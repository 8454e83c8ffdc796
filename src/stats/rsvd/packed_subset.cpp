// The randomized subspace iteration on a sample subset of a packed genotype matrix. The products decode the packed
// rows on the fly (packed_rows.hpp) inside the admixture folds: A·M in blocks of 512 rows, each block the direct
// fold (one task per block of decoded rows, samples summed in list order through the portable GEMM); Aᵀ·M tile by
// tile of the sample list, each tile the tiled transposed fold (fixed chunks merged in chunk order). Both give the
// same bits for every pool size, so a call is reproducible whatever the pool. Ctrl+C is polled on the calling
// thread between parallel passes, spaced by time (a check takes the interpreter lock).
#include <algorithm>
#include <cmath>
#include <compare>
#include <numeric>
#include <string>

#include "base/checked.hpp"
#include "base/pool.hpp"
#include "base/progress.hpp"
#include "io/gfreader/bed_counts.hpp"
#include "math/bedmath/bedmath.hpp"
#include "stats/adamixture/direct_fold.hpp"
#include "stats/adamixture/packed_rows.hpp"
#include "stats/adamixture/rsvd.hpp"
#include "stats/adamixture/transposed_fold.hpp"
#include "stats/rsvd/rsvd.hpp"

namespace tavrel::rsvd {

namespace {

constexpr size_t kStatsPollRows = 1024;
constexpr size_t kDirectPollRows = 512;
// An orthonormal basis whose product with A holds all of ‖A‖_F² but this share spans the row space of A; the float32
// rounding of the products and of the basis moves the share by far less.
constexpr double kSpanningShare = 1e-5;

struct Subset {
    const PackedSubsetInput& in;
    SamplePositions pos;
    bool all = false;  // the list is every sample in file order
    std::vector<float> maf;
    std::vector<uint8_t> flip;

    PackedCentredRows rows() const {
        PackedCentredRows r;
        r.base = in.packed;
        r.bytes_per_row = in.bpr;
        r.maf = maf.data();
        r.flip = flip.data();
        if (!all) {
            r.byte_index = pos.byte_index.data();
            r.shift = pos.shift.data();
        }
        return r;
    }
};

// A window of the rows (first row lo) or of the sample list (first position c0).
struct ShiftedRows {
    PackedCentredRows base;
    size_t row0 = 0, col0 = 0;
    void operator()(size_t row, size_t c0, size_t cols, float* dst) const { base(row0 + row, col0 + c0, cols, dst); }
};

Status check_stats(const Subset& s, std::span<const float> m, size_t want, const char* what) {
    const std::string w(what);
    if (s.in.packed_len != s.in.m * s.in.bpr) return runtime_error("packed buffer length mismatch in packed subset " + w);
    if (s.maf.size() != s.in.m || s.flip.size() != s.in.m)
        return runtime_error("row stats length mismatch in packed subset " + w);
    if (m.size() != want) return runtime_error("omega shape mismatch in packed subset " + w);
    return {};
}

Result<std::vector<float>> subset_at_omega(const Subset& s, std::span<const float> m, size_t l, size_t tile,
                                           ProgressGate& gate) {
    const size_t rows = s.in.m, n_sel = s.in.samples.size();
    TV_TRY(check_stats(s, m, rows * l, "A^T*Omega"));
    TV_ASSIGN(const size_t len, buffer_elems(n_sel, l, "packed subset A^T*Omega"));
    TV_ASSIGN(std::vector<float> out, try_alloc_vector<float>(len, "packed subset A^T*Omega"));
    const size_t w = std::min(n_sel, std::max<size_t>(tile, 1));
    const PackedCentredRows base = s.rows();
    for (size_t t0 = 0; t0 < n_sel; t0 += w) {
        TV_TRY(gate.poll());
        const size_t wt = std::min(w, n_sel - t0);
        const ShiftedRows src{base, 0, t0};
        TV_TRY(run_in_pool(PoolRef(), [&] {
            return tiled_transposed_fold(rows, wt, l, m.data(), wt, src, out.data() + t0 * l);
        }));
    }
    return out;
}

Result<std::vector<float>> subset_a_omega(const Subset& s, std::span<const float> m, size_t l, ProgressGate& gate) {
    const size_t rows = s.in.m, n_sel = s.in.samples.size();
    TV_TRY(check_stats(s, m, n_sel * l, "A*Omega"));
    TV_ASSIGN(const size_t len, buffer_elems(rows, l, "packed subset A*Omega"));
    TV_ASSIGN(std::vector<float> out, try_alloc_vector<float>(len, "packed subset A*Omega"));
    const PackedCentredRows base = s.rows();
    for (size_t lo = 0; lo < rows; lo += kDirectPollRows) {
        TV_TRY(gate.poll());
        const size_t rb = std::min(kDirectPollRows, rows - lo);
        const ShiftedRows src{base, lo, 0};
        run_in_pool(PoolRef(), [&] { direct_fold(rb, n_sel, l, m.data(), src, out.data() + lo * l); });
    }
    return out;
}

struct SubsetTotals {
    double d = 0.0;       // Σ 2·maf·(1 − maf) (double maf, rows in order)
    double energy = 0.0;  // ‖A‖_F²: the squares of the centred float32 values, rows in order
};

// row_maf, row_flip, D and ‖A‖_F².
Result<SubsetTotals> subset_row_stats(Subset& s, ProgressGate& gate) {
    const size_t rows = s.in.m, n_sel = s.in.samples.size();
    TV_ASSIGN(s.maf, try_alloc_vector<float>(rows, "row_maf"));
    TV_ASSIGN(s.flip, try_alloc_vector<uint8_t>(rows, "row_flip"));
    TV_ASSIGN(std::vector<double> maf_d, try_alloc_vector<double>(rows, "row frequencies"));
    TV_ASSIGN(std::vector<double> row_energy, try_alloc_vector<double>(rows, "row energies"));
    for (size_t lo = 0; lo < rows; lo += kStatsPollRows) {
        TV_TRY(gate.poll());
        const size_t hi = std::min(rows, lo + kStatsPollRows);
        run_in_pool(PoolRef(), [&] {
            parallel_ranges(lo, hi, [&](size_t a, size_t b) {
                for (size_t r = a; r < b; ++r) {
                    const uint8_t* bytes = s.in.packed + r * s.in.bpr;
                    RowCodeCounts cc;
                    if (s.all) {
                        cc = count_row_codes(bytes, s.in.bpr, n_sel);
                    } else {
                        for (size_t u = 0; u < n_sel; ++u) {
                            const unsigned code = (bytes[s.pos.byte_index[u]] >> s.pos.shift[u]) & 3u;
                            cc.missing += code == 1;
                            cc.het += code == 2;
                            cc.hom2 += code == 3;
                        }
                    }
                    const uint64_t observed = n_sel - cc.missing;
                    const uint64_t sum = cc.het + 2 * cc.hom2;
                    double maf = 0.0;
                    bool flip = false;
                    if (observed > 0) {
                        const double p = static_cast<double>(sum) / (2.0 * static_cast<double>(observed));
                        flip = p > 0.5;
                        maf = flip ? 1.0 - p : p;
                    }
                    maf_d[r] = maf;
                    s.maf[r] = static_cast<float>(maf);
                    s.flip[r] = flip ? 1 : 0;
                    // The centred values as the products decode them, by code 00, 10, 11.
                    const CentredCodeValues cv(s.maf[r], flip);
                    const double v0 = cv.val[0], v2 = cv.val[2], v3 = cv.val[3];
                    const uint64_t hom0 = observed - cc.het - cc.hom2;
                    row_energy[r] = static_cast<double>(hom0) * v0 * v0 + static_cast<double>(cc.het) * v2 * v2 +
                                    static_cast<double>(cc.hom2) * v3 * v3;
                }
            }, 16);
        });
    }
    SubsetTotals t;
    for (size_t r = 0; r < rows; ++r) t.d += 2.0 * maf_d[r] * (1.0 - maf_d[r]);
    for (size_t r = 0; r < rows; ++r) t.energy += row_energy[r];
    return t;
}

double squared_length(std::span<const float> x) {
    double ss = 0.0;
    for (const float v : x) ss += static_cast<double>(v) * static_cast<double>(v);
    return ss;
}

// Column lengths of W (n × l), sorted descending.
std::vector<float> column_lengths(std::span<const float> w, size_t n, size_t l) {
    std::vector<double> ss(l, 0.0);
    for (size_t u = 0; u < n; ++u)
        for (size_t j = 0; j < l; ++j) ss[j] += static_cast<double>(w[u * l + j]) * static_cast<double>(w[u * l + j]);
    std::vector<float> s(l);
    for (size_t j = 0; j < l; ++j) s[j] = static_cast<float>(std::sqrt(std::max(ss[j], 0.0)));
    std::stable_sort(s.begin(), s.end(), [](float a, float b) { return std::strong_order(a, b) > 0; });
    return s;
}

}  // namespace

Result<PackedSubsetRsvdResult> packed_subset_rsvd(const PackedSubsetInput& in, uint64_t k, uint64_t seed,
                                                  uint64_t power, float tol, size_t tile, Interaction& inter) {
    if (k == 0) return runtime_error(admx::kRsvdKZeroText);
    if (!(tol > 0.0f) || !std::isfinite(tol)) return runtime_error(admx::kRsvdTolText);
    if (in.samples.empty()) return runtime_error("sample_idx must not be empty");
    const auto len = checked_mul(in.m, in.bpr);
    if (!len || *len != in.packed_len) return runtime_error("packed buffer length mismatch in packed_subset_row_stats");

    ProgressGate gate(inter, 0, ProgressRules{.interrupt = InterruptRule::AnyInterrupts});
    Subset s{in, {}, is_all_samples(in.samples, in.samples.size()), {}, {}};
    if (!s.all) {
        TV_ASSIGN(s.pos, make_sample_positions(in.samples));
    }
    TV_ASSIGN(const SubsetTotals totals, subset_row_stats(s, gate));
    const double d = totals.d;
    if (!(d > 0.0) || !std::isfinite(d)) return runtime_error(kSubsetVarsumText);

    const size_t m = in.m, n_sel = in.samples.size();
    const size_t kk = static_cast<size_t>(std::min<uint64_t>(k, n_sel));
    const size_t l = std::min({n_sel, m, std::max<size_t>(kk + 10, 20)});
    const size_t c = std::min(kk, l);
    TV_ASSIGN(const size_t snp_side, buffer_elems(m, l, "packed subset sketch"));
    TV_ASSIGN(const size_t sample_side, buffer_elems(n_sel, l, "packed subset basis"));
    (void)snp_side, (void)sample_side;

    TV_ASSIGN(std::vector<float> omega, admx::gaussian_test_matrix(m, l, seed));
    TV_ASSIGN(std::vector<float> y, subset_at_omega(s, omega, l, tile, gate));
    omega = {};
    TV_ASSIGN(std::vector<float> q, qr_normalize_mgs(y, n_sel, l));
    y = {};
    BasisKind kind = BasisKind::Orthonormal;
    float alpha = 0.0f;
    bool shift_on = true;
    std::vector<float> s_prev(l, 0.0f);
    for (uint64_t i = 0; i < power; ++i) {
        TV_TRY(gate.poll());
        TV_ASSIGN(std::vector<float> z, subset_a_omega(s, q, l, gate));
        // When the first basis (orthonormal) already holds all of ‖A‖_F² but rounding, it spans the row space of A
        // (a subset of rank at most l: few SNPs, repeated or copied samples), and the Rayleigh-Ritz step is exact
        // without iterating. The shift then stays 0: the shifted product scales the null space of A by −α, and with
        // the column-length estimates α can pass half the smallest eigenvalue, so the rounding in the null space
        // would outgrow the smallest components and push them out of the basis.
        if (i == 0) shift_on = squared_length(z) < (1.0 - kSpanningShare) * totals.energy;
        TV_ASSIGN(std::vector<float> w, subset_at_omega(s, z, l, tile, gate));
        z = {};
        for (size_t x = 0; x < w.size(); ++x) w[x] = w[x] - alpha * q[x];
        if (i + 1 < power) {
            TV_ASSIGN(NormalizedBasis nb, lu_normalize_with_qr_fallback(w, n_sel, l));
            q = std::move(nb.q);
            kind = nb.kind;
        } else {
            TV_ASSIGN(q, qr_normalize_mgs(w, n_sel, l));
            kind = BasisKind::Orthonormal;
        }
        const std::vector<float> est = column_lengths(w, n_sel, l);
        if (i == 0) {
            for (size_t j = 0; j < l; ++j) s_prev[j] = est[j] + alpha;
        } else {
            float change = 0.0f;
            for (size_t j = 0; j < c; ++j) {
                const float e = est[j] + alpha;
                const float ch = std::fabs(e - s_prev[j]) / std::max(e, 1e-12f);
                s_prev[j] = e;
                if (ch > change) change = ch;
            }
            if (tol > change) {
                if (kind == BasisKind::Lu) {
                    TV_ASSIGN(q, qr_normalize_mgs(q, n_sel, l));
                }
                break;
            }
        }
        const float t = est[l - 1];
        if (shift_on && alpha < t) alpha = (alpha + t) * 0.5f;
    }

    TV_ASSIGN(std::vector<float> z, subset_a_omega(s, q, l, gate));
    TV_ASSIGN(admx::ThinSvd svd, admx::thin_svd_gram(z, m, l, false, [&] { return gate.poll(); }));
    z = {};
    PackedSubsetRsvdResult out;
    out.c = c;
    out.eigvals.resize(c);
    const float df = static_cast<float>(d);
    for (size_t j = 0; j < c; ++j) out.eigvals[j] = svd.s[j] * svd.s[j] / df;
    TV_ASSIGN(const size_t vec_len, buffer_elems(n_sel, c, "sample eigvecs"));
    TV_ASSIGN(out.eigvecs, try_alloc_vector<float>(vec_len, "sample eigvecs"));
    // Only components with a nonzero singular value are directions of the data. The others (past the rank of A)
    // get zero vectors, as from the streaming entries: Q·V there would mix whatever the basis holds beyond the rank
    // (rounding, or columns the renormaliser left 0 when power is 0) into vectors that are neither unit nor
    // orthogonal.
    size_t held = 0;
    while (held < c && svd.s[held] > 0.0f) ++held;
    std::vector<double> acc(held);
    for (size_t u = 0; u < n_sel; ++u) {
        std::fill(acc.begin(), acc.end(), 0.0);
        for (size_t z2 = 0; z2 < l; ++z2) {
            const double qz = static_cast<double>(q[u * l + z2]);
            for (size_t j = 0; j < held; ++j) acc[j] += qz * static_cast<double>(svd.v[z2 * l + j]);
        }
        for (size_t j = 0; j < held; ++j) out.eigvecs[u * c + j] = static_cast<float>(acc[j]);
    }
    out.row_maf = std::move(s.maf);
    out.row_flip = std::move(s.flip);
    return out;
}

}  // namespace tavrel::rsvd
