// admx_rsvd_stream and admx_rsvd_stream_sample: the randomized subspace iteration with a dynamic shift over one of
// the two genotype back ends (rsvd_sources.cpp); every product is one pass over the input.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/checked.hpp"
#include "io/gfreader/bed_load.hpp"
#include "stats/adamixture/rsvd.hpp"

namespace tavrel::admx {

namespace {

// Formats a shape for the debug lines, e.g. "(500, 20)".
std::string shape_text(size_t a, size_t b) { return "(" + std::to_string(a) + ", " + std::to_string(b) + ")"; }

std::string fixed6(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", x);
    return buf;
}

}  // namespace

Result<RsvdStreamResult> run_admx_rsvd_stream(const RsvdStreamArgs& a, bool sample_space) {
    // The negated range tests also reject NaN: k must be positive, maf in [0, 0.5], missing_rate
    // in [0, 1], and tol positive and finite.
    if (a.k == 0) return runtime_error(kRsvdKZeroText);
    if (!(a.maf >= 0.0f && a.maf <= 0.5f)) return runtime_error(kRsvdMafText);
    if (!(a.missing_rate >= 0.0f && a.missing_rate <= 1.0f)) return runtime_error(kRsvdMissingText);
    if (!(a.tol > 0.0f) || !std::isfinite(a.tol)) return runtime_error(kRsvdTolText);
    const RsvdSourceSettings settings{a.genotype_path, a.delimiter, a.mmap_window_mb, a.maf, a.missing_rate,
                                      a.snps_only};
    // The packed back end is used only when allowed and the path resolves to a PLINK fileset;
    // otherwise every product streams.
    TV_ASSIGN(std::optional<PackedBackend> packed, open_packed_backend(settings));
    const size_t tile = rsvd_tile_width();

    std::vector<float> row_freq;
    double varsum = 0.0;
    size_t n_snps = 0, n_samples = 0;
    if (packed) {
        n_samples = packed->n_samples;
        n_snps = packed->active_rows();
        // Packed rows already carry frequencies from the filter, so no frequency pass is needed;
        // varsum is summed from them.
        row_freq = packed->row_freq;
        if (sample_space)
            for (float p : row_freq) varsum += 2.0 * static_cast<double>(p) * (1.0 - static_cast<double>(p));
    } else {
        TV_ASSIGN(const StreamShape shape, stream_freq_pass(settings, row_freq, sample_space ? &varsum : nullptr));
        n_snps = shape.m;
        n_samples = shape.n;
    }
    if (n_snps == 0) return runtime_error(kRsvdNoSnpsText);
    if (n_samples == 0) return runtime_error(kRsvdNoSamplesText);
    if (sample_space && (!(varsum > 0.0) || !std::isfinite(varsum))) return runtime_error(kRsvdVarsumText);

    // Sample mode also caps k′ at the SNP count: the thin SVDs hold only kp ≤ n_snps values.
    uint64_t kk = std::min<uint64_t>(a.k, n_snps);
    if (sample_space) kk = std::min<uint64_t>(kk, n_samples);
    const size_t k1 = static_cast<size_t>(kk);
    // The centred matrix has rank at most n_samples − 1 (every row sums to 0), so a wider sketch holds only
    // rounding noise in its extra columns. Components past the sketch width come back as zeros.
    const size_t kp = std::min({n_snps, std::max<size_t>(n_samples - 1, 1), std::max<size_t>(k1 + 10, 20)});
    const size_t k_sketch = std::min(k1, kp);
    // Every buffer size is checked for overflow up front; the Gram size is only checked.
    TV_ASSIGN(const size_t snp_elems, buffer_elems(n_snps, kp, "randomized SVD SNP-side matrix"));
    TV_ASSIGN(const size_t sample_elems, buffer_elems(n_samples, kp, "randomized SVD sample-side matrix"));
    TV_ASSIGN(const size_t gram_elems, buffer_elems(kp, kp, "randomized SVD Gram matrix"));
    (void)gram_elems;

    const std::string tag = sample_space ? "stream_sample/" : "stream/";
    {
        std::string detail = std::string("mode=") + (packed ? "packed_mmap" : "stream") +
                             " n_samples=" + std::to_string(n_samples) + " n_snps=" + std::to_string(n_snps) +
                             " kp=" + std::to_string(kp) + " row_freq=" + format_f32_buffer_size(n_snps);
        if (sample_space) detail += " varsum=" + fixed6(varsum);
        if (packed)
            detail += " total_sites=" + std::to_string(packed->n_total_sites) +
                      " active_row_idx=" + format_byte_size(saturating_mul(n_snps, 8));
        rsvd_debug_line(tag + "backend_ready", detail);
    }

    // Both closures pick the back end on each call; each streaming call is one full pass over the
    // input.
    auto a_times = [&](std::span<const float> m) {
        return packed ? packed_a_omega(*packed, m, kp) : stream_a_omega(settings, m, row_freq, n_snps, n_samples, kp);
    };
    auto at_times = [&](std::span<const float> m) {
        return packed ? packed_at_omega(*packed, m, kp, tile)
                      : stream_at_omega(settings, m, row_freq, n_snps, n_samples, kp);
    };

    // Y = AᵀΩ is n_samples x kp, and the left singular vectors of its thin SVD give the starting
    // basis Q.
    TV_ASSIGN(std::vector<float> omega, gaussian_test_matrix(n_snps, kp, a.seed));
    rsvd_debug_line(tag + "omega_ready",
                    "omega_shape=" + shape_text(n_snps, kp) + " omega=" + format_f32_buffer_size(snp_elems));
    TV_ASSIGN(std::vector<float> y, at_times(omega));
    omega = {};
    rsvd_debug_line(tag + "y_ready", "y_shape=" + shape_text(n_samples, kp) + " y=" + format_f32_buffer_size(sample_elems));
    std::vector<float> q;
    {
        TV_ASSIGN(ThinSvd svd, thin_svd_gram(y, n_samples, kp));
        q = std::move(svd.u);
    }
    y = {};
    rsvd_debug_line(tag + "q_ready", "q_shape=" + shape_text(n_samples, kp) + " q=" + format_f32_buffer_size(sample_elems));

    float alpha = 0.0f;
    std::vector<float> s_prev(kp, 0.0f);
    // Each round forms W = AᵀA·Q − αQ and takes its thin SVD; adding α back to the singular values
    // estimates the leading values. The first round only records them. Later rounds stop when the
    // largest relative change over the first k_sketch values falls below tol, keeping that round's
    // basis.
    for (uint64_t i = 0; i < a.power; ++i) {
        TV_ASSIGN(std::vector<float> z, a_times(q));
        TV_ASSIGN(std::vector<float> w, at_times(z));
        z = {};
        for (size_t x = 0; x < w.size(); ++x) w[x] = w[x] - q[x] * alpha;
        TV_ASSIGN(ThinSvd svd, thin_svd_gram(w, n_samples, kp));
        w = {};
        if (i == 0) {
            for (size_t j = 0; j < kp; ++j) s_prev[j] = svd.s[j] + alpha;
        } else {
            float change = 0.0f;
            for (size_t j = 0; j < k_sketch; ++j) {
                const float e = svd.s[j] + alpha;
                // The 1e-12 floor keeps a zero estimate from dividing by zero.
                const float ch = std::fabs(e - s_prev[j]) / std::max(e, 1e-12f);
                s_prev[j] = e;
                if (ch > change) change = ch;
            }
            if (a.tol > change) {
                q = std::move(svd.u);
                break;
            }
        }
        // The shift moves halfway toward the smallest singular value when that value exceeds α.
        // For example, α = 0 with t = 4 gives 2, and a next t of 3 gives 2.5.
        const float t = svd.s[kp - 1];
        if (alpha < t) alpha = (alpha + t) * 0.5f;
        q = std::move(svd.u);
    }

    RsvdStreamResult out;
    out.k = k1;
    // A final pass forms Z = A·Q (n_snps x kp), whose thin SVD yields both output spaces.
    TV_ASSIGN(std::vector<float> z, a_times(q));
    if (sample_space) {
        rsvd_debug_line(tag + "g_small_ready",
                        "g_small_shape=" + shape_text(n_snps, kp) + " g_small=" + format_f32_buffer_size(snp_elems));
    }
    TV_ASSIGN(ThinSvd svd, thin_svd_gram(z, n_snps, kp, !sample_space));
    z = {};
    out.rows = sample_space ? n_samples : n_snps;
    TV_ASSIGN(const size_t vec_elems, buffer_elems(out.rows, k1, "eigvecs"));
    TV_ASSIGN(out.eigvecs, try_alloc_vector<float>(vec_elems, "eigvecs"));
    // Only components with a nonzero singular value are directions of the data; the others (past the rank, or
    // past the sketch width) are returned as zero eigenvalues with zero vectors.
    size_t held = 0;
    while (held < k_sketch && svd.s[held] > 0.0f) ++held;
    out.eigvals.assign(k1, 0.0f);
    if (sample_space) {
        const float vs = static_cast<float>(varsum);
        // Sample mode: eigenvalue = s²/varsum, and each eigenvector is Q·V summed in double
        // precision over the first held columns.
        for (size_t j = 0; j < held; ++j) out.eigvals[j] = svd.s[j] * svd.s[j] / vs;
        std::vector<double> acc(held);
        for (size_t r = 0; r < n_samples; ++r) {
            std::fill(acc.begin(), acc.end(), 0.0);
            for (size_t x = 0; x < kp; ++x) {
                const double qx = static_cast<double>(q[r * kp + x]);
                for (size_t j = 0; j < held; ++j) acc[j] += qx * static_cast<double>(svd.v[x * kp + j]);
            }
            for (size_t j = 0; j < held; ++j) out.eigvecs[r * k1 + j] = static_cast<float>(acc[j]);
        }
    } else {
        // SNP mode: eigenvalue = s², and the eigenvectors are the first held columns of U copied
        // row by row into the k1-wide output.
        for (size_t j = 0; j < held; ++j) out.eigvals[j] = svd.s[j] * svd.s[j];
        for (size_t r = 0; r < n_snps; ++r)
            std::copy(svd.u.begin() + r * kp, svd.u.begin() + r * kp + held, out.eigvecs.begin() + r * k1);
    }
    return out;
}

void rsvd_final_line(bool sample_space, size_t rows, size_t k) {
    rsvd_debug_line(std::string(sample_space ? "stream_sample/" : "stream/") + "final_ready",
                    "eigvals=" + format_f32_buffer_size(k) + " eigvecs_shape=" + shape_text(rows, k) +
                        " eigvecs=" + format_f32_buffer_size(saturating_mul(rows, k)));
}

}  // namespace tavrel::admx
