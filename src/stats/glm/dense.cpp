// The scan set-up shared by all linear-model scans, and the dense float32 marker-matrix scans.
#include <algorithm>

#include "math/linalg/fixed_effects.hpp"
#include "math/linalg/qr.hpp"
#include "stats/glm/scan.hpp"

namespace tavrel {

// Passes only when n exceeds q0 + 1; the first test keeps q0 + 1 from wrapping. Example: q0 = 3
// fails for n = 4 and passes for n = 5.
Status check_lm_sample_count(size_t n, size_t q0) {
    if (q0 < SIZE_MAX - 1 && n > q0 + 1) return {};
    return runtime_error("n too small: require n > q0+1, got n=" + std::to_string(n) + ", q0=" + std::to_string(q0));
}

std::string sample_indices_mismatch_text(size_t got, size_t n) {
    return "sample_indices length mismatch: got " + std::to_string(got) + ", expected len(y)=" + std::to_string(n);
}

std::string tsv_metadata_mismatch_text(size_t rows, size_t chrom, size_t pos, size_t allele0, size_t allele1) {
    return "TSV metadata length mismatch: rows=" + std::to_string(rows) + ", chrom=" + std::to_string(chrom) +
           ", pos=" + std::to_string(pos) + ", allele0=" + std::to_string(allele0) +
           ", allele1=" + std::to_string(allele1);
}

std::string stream_sample_mismatch_text(size_t selected, size_t n) {
    return "sample_ids length mismatch: selected n=" + std::to_string(selected) + " but len(y)=" + std::to_string(n);
}

// The design is built on the orthonormal basis Q of the covariates rather than on x. q0 becomes
// the rank r, ixx the identity and y its residual. The covariate map keeps what the coefficient
// form needs to report the caller's q0 columns. x is checked here only when the caller did not
// supply an inverse.
Result<LmDesign> make_lm_design(std::span<const double> y, std::span<const double> x_row_major, size_t q0,
                                bool ixx_given) {
    const size_t n = y.size();
    if (!ixx_given) TV_TRY(check_ixx_design(x_row_major, n, q0));
    TV_TRY(check_finite_argument(y, "y"));
    TV_ASSIGN(const FixedEffects fe, fixed_effects_basis(x_row_major, n, q0, "x"));
    const size_t r = fe.rank;
    LmDesign d;
    d.n = n;
    d.q0 = r;
    d.x = fe.q;
    d.ixx.assign(r * r, 0.0);
    // Q has orthonormal columns, so QᵀQ and its inverse are both the r × r identity.
    for (size_t k = 0; k < r; ++k) d.ixx[k * r + k] = 1.0;
    // A y the covariates explain to rounding is taken as exactly explained: its residual is rounding noise, which
    // would otherwise pass for variation to test against.
    LmCovariateMap& m = d.covariates;
    m.no_residual = fixed_effects_explain(fe, y);
    d.y = m.no_residual ? std::vector<double>(n, 0.0) : fixed_effects_residual(fe, y);
    lm_xty_yty(d.y, d.x, r, d.xty, d.yty);

    m.p = q0;
    m.kept = fe.kept;
    // With r = 0, z stays empty and every loop below runs zero times.
    if (r > 0) m.z = upper_triangular_inverse(fe.r, r);  // R has a positive diagonal
    m.zz_diag.assign(r, 0.0);
    // Z is upper triangular, so row k has nonzeros only from column k on, and the diagonal of Z·Zᵀ
    // is the sum of squares over that part of the row.
    for (size_t k = 0; k < r; ++k)
        for (size_t l = k; l < r; ++l) m.zz_diag[k] += m.z[k * r + l] * m.z[k * r + l];
    std::vector<double> c(r);
    // c is projected from the original y, not from the residual. Z·c then gives the
    // covariates-only coefficients on the caller's kept columns.
    fixed_effects_project(fe, y, c);
    m.beta0.assign(r, 0.0);
    for (size_t k = 0; k < r; ++k)
        for (size_t l = k; l < r; ++l) m.beta0[k] += m.z[k * r + l] * c[l];
    return d;
}

// Compact holds β, se and then q0 + 1 p-values; Full holds a (β, se, p) triple per coefficient.
// Example: q0 = 2 gives 5 or 9 columns.
size_t glm_result_columns(GlmLayout layout, size_t q0) { return layout == GlmLayout::Compact ? q0 + 3 : 3 * (q0 + 1); }

void write_glm_row(const LmFixed& f, LmScratch& s, const LmSolved& solved, GlmLayout layout, double* row) {
    const size_t q0 = lm_reported_covariates(f);
    if (layout == GlmLayout::Full) {
        // Stride 3 interleaves the triples directly in the row.
        lm_coefficient_form(f, s.ws, solved, row, row + 1, row + 2, 3);
        return;
    }
    // Compact: β and se of the variant, then every p-value.
    lm_coefficient_form(f, s.ws, solved, s.beta.data(), s.se.data(), row + 2, 1);
    row[0] = s.beta[q0];
    row[1] = s.se[q0];
}

void run_dense_glm_scan(const DenseGlmScan& scan, GlmLayout layout, double* out, const PoolRef& pool) {
    const LmFixed& f = scan.fixed;
    const size_t cols = glm_result_columns(layout, lm_reported_covariates(f));
    const size_t step = std::max<size_t>(scan.step, 1);
    // The last chunk is clipped to the variants left, and a step of 0 is taken as 1.
    for (size_t start = 0; start < scan.m; start += std::min(step, scan.m - start)) {
        const size_t end = start + std::min(step, scan.m - start);
        run_in_pool(pool, [&] {
            parallel_ranges(start, end, [&](size_t lo, size_t hi) {
                // Scratch rows are needed only to gather strided samples, so contiguous input
                // reserves none.
                LmScratch s(f, scan.col_stride == 1 ? 0 : f.n);
                for (size_t row = lo; row < hi; row += kLmGroup) {
                    const size_t k = std::min(kLmGroup, hi - row);
                    const float* rows[kLmGroup];
                    for (size_t v = 0; v < k; ++v) {
                        const float* g = scan.g + static_cast<int64_t>(row + v) * scan.row_stride;
                        if (scan.col_stride == 1) {
                            rows[v] = g;
                            continue;
                        }
                        float* dst = s.row(v);
                        for (size_t i = 0; i < f.n; ++i) dst[i] = g[static_cast<int64_t>(i) * scan.col_stride];
                        rows[v] = dst;
                    }
                    lm_test_rows(f, rows, k, s, [&](size_t v, const LmSolved& solved) {
                        // Each variant owns the row at (row + v)·cols, so parallel ranges never
                        // write the same output.
                        write_glm_row(f, s, solved, layout, out + (row + v) * cols);
                    });
                }
            });
        });
    }
}

}  // namespace tavrel
