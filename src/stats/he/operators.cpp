/*
 * Implements the Haseman–Elston operators on the training samples. The covariate projection builds
 * the design X (intercept, then covariates) and a Cholesky factor of X'X, and the project
 * functions reuse them with a small workspace to replace a vector, or each column of a block, by
 * its residual v − X(X'X)⁻¹X'v. The row standardisation gives each marker a mean 2p and a scale
 * 1/√(2p(1−p)). The relationship product reads those through HeMarkerSource.mean and inv_sd, so
 * the stats must be built and attached before any K product. The product decodes w marker rows at
 * a time into standardised floats D, computes T = D·rhs, accumulates out += Dᵀ·T, and finally
 * scales by 1/max(m_eff, 1).
 */
#include "stats/he/operators.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>

#include "base/checked.hpp"
#include "math/bedmath/bedmath.hpp"
#include "math/blas/blas.hpp"
#include "math/linalg/linalg.hpp"
#include "stats/gs_native/products.hpp"

namespace tavrel {

namespace {

using Clock = std::chrono::steady_clock;

// Seconds elapsed since t0, as a double, for the per-stage timings.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Builds the shared length-error message, for example "x length mismatch: got 5, expected 6".
std::string mismatch(std::string_view what, size_t got, size_t expected) {
    return std::string(what) + " length mismatch: got " + std::to_string(got) + ", expected " +
           std::to_string(expected);
}

// T (rows × k) = D (rows × n) · B (n × k), row-major, under the built-in loops: each entry summed in order.
void nn_loops(size_t rows, size_t n, size_t k, const float* d, const float* b, float* t) {
    // t is workspace reused across marker blocks, so each output row is zeroed before it is
    // summed.
    for (size_t r = 0; r < rows; ++r) {
        float* tr = t + r * k;
        std::fill(tr, tr + k, 0.0f);
        const float* dr = d + r * n;
        for (size_t i = 0; i < n; ++i) {
            const float v = dr[i];
            const float* bi = b + i * k;
            for (size_t j = 0; j < k; ++j) tr[j] = tr[j] + v * bi[j];
        }
    }
}

// Out (n × k) += Dᵀ·T under the built-in loops.
void tn_loops(size_t rows, size_t n, size_t k, const float* d, const float* t, float* out) {
    // out is never cleared here. Each marker block adds its share, so the caller zeroes out once
    // before the first block.
    for (size_t r = 0; r < rows; ++r) {
        const float* dr = d + r * n;
        const float* tr = t + r * k;
        for (size_t i = 0; i < n; ++i) {
            const float v = dr[i];
            float* oi = out + i * k;
            for (size_t j = 0; j < k; ++j) oi[j] = oi[j] + v * tr[j];
        }
    }
}

}  // namespace

// Either x_cov is present with p_cov > 0 and exactly n·p_cov finite values, or it is absent with
// p_cov == 0. Any other combination is an error.
Result<CovariateProjection> build_covariate_projection(size_t n, std::optional<std::span<const double>> x_cov,
                                                       size_t p_cov) {
    if (x_cov) {
        if (p_cov == 0) return runtime_error("x_cov provided but p_cov == 0");
        // On overflow the expected length becomes SIZE_MAX, so the size test fails instead of
        // comparing against a wrapped product.
        const size_t expected = checked_mul(n, p_cov).value_or(SIZE_MAX);
        if (x_cov->size() != expected)
            return runtime_error("x_cov length mismatch: got " + std::to_string(x_cov->size()) + ", expected " +
                                 std::to_string(expected));
        for (double v : *x_cov)
            if (!std::isfinite(v)) return runtime_error("x_cov contains non-finite values");
    } else if (p_cov > 0) {
        return runtime_error("p_cov > 0 but x_cov is None");
    }
    // The intercept adds one column, so q = p_cov + 1 and q must stay below n. For example, n = 4
    // with 3 covariates gives q = 4 and is refused. The SIZE_MAX guard keeps the addition from
    // wrapping.
    const size_t q = p_cov == SIZE_MAX ? SIZE_MAX : p_cov + 1;
    if (q >= n)
        return runtime_error("HE projection requires n > rank(X): n=" + std::to_string(n) +
                             ", p(with intercept)=" + std::to_string(q));
    CovariateProjection proj;
    proj.n = n;
    proj.q = q;
    TV_ASSIGN(const size_t design_len, buffer_elems(n, q, "HE design matrix"));
    TV_ASSIGN(proj.design, try_alloc_vector<double>(design_len, "HE design matrix"));
    // x_cov is dereferenced only inside the covariate loop. That loop runs only when p_cov > 0,
    // which the checks above tie to x_cov being present.
    for (size_t i = 0; i < n; ++i) {
        double* row = proj.design.data() + i * q;
        row[0] = 1.0;
        for (size_t c = 0; c < p_cov; ++c) row[1 + c] = (*x_cov)[i * p_cov + c];
    }
    // Each X'X entry is summed once for l ≤ k and written to both mirrored cells, giving the full
    // symmetric matrix that the factorisation expects.
    proj.factor.assign(q * q, 0.0);
    for (size_t k = 0; k < q; ++k) {
        for (size_t l = 0; l <= k; ++l) {
            double s = 0.0;
            for (size_t i = 0; i < n; ++i) s += proj.design[i * q + l] * proj.design[i * q + k];
            proj.factor[k * q + l] = s;
            proj.factor[l * q + k] = s;
        }
    }
    // The rank of X decides the projection and the residual degrees of freedom: a pivot is compared with its
    // column's own scale, so a covariate that repeats the intercept (or a combination of earlier columns) is
    // refused whatever the rounding leaves of its pivot.
    if (!cholesky_in_place_relative(proj.factor, q, least_squares_rounding_level(n, q)))
        return runtime_error("HE covariate projection failed: X'X is singular or ill-conditioned (p=" +
                             std::to_string(q) + ")");
    // The factor is kept in place of X'X, so later solves need only proj.factor and proj.design.
    return proj;
}

// Both buffers have q entries. The workspace must come from the same q as the projection it is
// used with.
ProjectionWorkspace new_projection_workspace(size_t q) { return {std::vector<double>(q), std::vector<double>(q)}; }

// Forms X'v in ws.rhs, solves (X'X)·sol = X'v with the stored factor, and subtracts the fitted
// value x_i·sol from each entry. The result is orthogonal to every column of X; for example, its
// entries sum to zero because of the intercept column.
Status project_vec_f64_in_place(const CovariateProjection& proj, std::span<double> v, ProjectionWorkspace& ws) {
    if (v.size() != proj.n) return runtime_error(mismatch("project_vec_f64_in_place", v.size(), proj.n));
    const size_t q = proj.q;
    std::fill(ws.rhs.begin(), ws.rhs.end(), 0.0);
    for (size_t i = 0; i < proj.n; ++i) {
        const double* x = proj.design.data() + i * q;
        for (size_t c = 0; c < q; ++c) ws.rhs[c] += x[c] * v[i];
    }
    cholesky_solve_in_place(proj.factor, q, ws.rhs, ws.sol);
    for (size_t i = 0; i < proj.n; ++i) {
        const double* x = proj.design.data() + i * q;
        double fit = 0.0;
        for (size_t c = 0; c < q; ++c) fit += x[c] * ws.sol[c];
        v[i] -= fit;
    }
    return {};
}

// Column j of the row-major block is the strided values block[i·k + j]. Each column is projected
// like a vector, with its sums kept in double and only the fitted value rounded back to float
// before the subtraction.
Status project_mat_f32_in_place(const CovariateProjection& proj, std::span<float> block, size_t k,
                                ProjectionWorkspace& ws) {
    const size_t expected = checked_mul(proj.n, k).value_or(SIZE_MAX);
    if (block.size() != expected) return runtime_error(mismatch("project_mat_f32_in_place", block.size(), expected));
    const size_t q = proj.q;
    for (size_t j = 0; j < k; ++j) {
        std::fill(ws.rhs.begin(), ws.rhs.end(), 0.0);
        for (size_t i = 0; i < proj.n; ++i) {
            const double z = block[i * k + j];
            const double* x = proj.design.data() + i * q;
            for (size_t c = 0; c < q; ++c) ws.rhs[c] += x[c] * z;
        }
        cholesky_solve_in_place(proj.factor, q, ws.rhs, ws.sol);
        for (size_t i = 0; i < proj.n; ++i) {
            const double* x = proj.design.data() + i * q;
            double fit = 0.0;
            for (size_t c = 0; c < q; ++c) fit += x[c] * ws.sol[c];
            block[i * k + j] = block[i * k + j] - static_cast<float>(fit);
        }
    }
    return {};
}

// m, the number of used rows, comes from row_flip. row_maf must match it, and the packed bytes
// must be whole rows. Without row_index the used rows are exactly the packed rows; with it, every
// mapped row must lie inside the packed data.
Result<RowStandardization> build_row_standardization_stats(const HeMarkerSource& src, float eps, bool use_train_maf,
                                                           const PoolRef& pool) {
    const size_t m = src.row_flip.size();
    if (src.row_maf.size() != m) return runtime_error("build_row_standardization_stats: length mismatch");
    if (src.bytes_per_row == 0 || src.packed_len % src.bytes_per_row != 0)
        return runtime_error("build_row_standardization_stats: packed length mismatch");
    const size_t packed_rows = src.packed_len / src.bytes_per_row;
    if (src.row_index) {
        if (src.row_index->size() != m)
            return runtime_error("build_row_standardization_stats: row index length mismatch");
        for (uint64_t r : *src.row_index)
            if (r >= packed_rows) return runtime_error("build_row_standardization_stats: row index out of bounds");
    } else if (m != packed_rows) {
        return runtime_error("build_row_standardization_stats: packed length mismatch");
    }
    for (float f : src.row_maf)
        if (!std::isfinite(f)) return runtime_error("row_maf contains non-finite values");

    RowStandardization out;
    out.mean.resize(m);
    out.inv_sd.resize(m);
    // Computes one marker's mean and inv_sd and reports whether its variance exceeds eps. Each
    // call writes only slot r, so rows can be processed in parallel without sharing output cells.
    auto one_row = [&](size_t r) -> bool {
        const bool flip = src.row_flip[r] != 0;
        float p = std::clamp(src.row_maf[r], 0.0f, 1.0f);
        // Without training counts, a flipped row whose frequency is above one half is mirrored.
        // For example, 0.8 becomes 0.2.
        if (p > 0.5f && flip) p = 1.0f - p;
        p = std::clamp(p, 0.0f, 1.0f);
        // With use_train_maf, the frequency is recounted over the training samples only. Code 1 is
        // left out of h, codes 2 and 3 add one and two copies to c, and any other code adds none.
        // If every sample has code 1, h stays 0 and the row_maf value is kept.
        if (use_train_maf) {
            const uint8_t* row = src.packed + (src.row_index ? (*src.row_index)[r] : r) * src.bytes_per_row;
            uint64_t h = 0, c = 0;
            for (uint64_t s : src.train_indices) {
                const unsigned code = packed_code(row, s);
                if (code == 1) continue;
                ++h;
                c += code == 2 ? 1 : (code == 3 ? 2 : 0);
            }
            if (h > 0) {
                // Flipping counts the other allele: c becomes 2h − c. For example, h = 10 and c =
                // 5 gives c = 15 and p = 0.75.
                if (flip) c = 2 * h > c ? 2 * h - c : 0;
                p = static_cast<float>(c) / (2.0f * static_cast<float>(h));
            }
        }
        p = std::min(p, 1.0f);
        out.mean[r] = 2.0f * p;
        // Binomial variance 2p(1−p). For example, p = 0.25 gives v = 0.375 and inv_sd ≈ 1.633. A
        // monomorphic marker (p = 0 or 1) gives v = 0, so it gets inv_sd 0 and does not count as
        // effective.
        const float v = std::max(2.0f * p * (1.0f - p), 0.0f);
        if (v > eps) {
            out.inv_sd[r] = 1.0f / std::sqrt(v);
            return true;
        }
        out.inv_sd[r] = 0.0f;
        return false;
    };
    if (pool) {
        std::atomic<uint64_t> effective{0};
        run_in_pool(pool, [&] {
            // Each range keeps a local count and adds it to the atomic once, instead of once per
            // row.
            parallel_ranges(0, m, [&](size_t lo, size_t hi) {
                uint64_t e = 0;
                for (size_t r = lo; r < hi; ++r) e += one_row(r) ? 1 : 0;
                effective += e;
            });
        });
        out.effective_markers = effective.load();
    } else {
        for (size_t r = 0; r < m; ++r) out.effective_markers += one_row(r) ? 1 : 0;
    }
    return out;
}

// The chunked kernel is skipped without a pool, with fewer than two workers, for more than 64
// columns, or when rows·n·k is known to be below kParallelProductMinValues. If that product
// overflows, it counts as large and only the final switch decides.
bool use_rowmajor_parallel_kernel(size_t rows, size_t n, size_t k, const PoolRef& pool) {
    if (!pool || k > 64 || pool->workers() < 2) return false;
    const auto work = checked_mul(rows, n, k);
    if (work && *work < kParallelProductMinValues) return false;
    return rowmajor_f32_kernel_enabled();
}

// The result is out = (1/max(m_eff, 1))·Σ over blocks of Dᵀ(D·rhs), with n the number of training
// samples. out is always zeroed first, so an empty marker set, zero samples or zero columns return
// all zeros.
Status apply_grm_to_mat_f32_with_workspace(const HeMarkerSource& src, std::span<const float> rhs, size_t k,
                                           float m_eff, const PoolRef& pool, GrmWorkspace& ws,
                                           GrmProductTimes* times, std::span<float> out) {
    const size_t n = src.train_indices.size();
    const size_t expected = checked_mul(n, k).value_or(SIZE_MAX);
    if (rhs.size() != expected)
        return runtime_error("apply_grm_to_mat_f32_with_workspace RHS length mismatch: got " +
                             std::to_string(rhs.size()) + ", expected " + std::to_string(expected));
    if (out.size() != rhs.size())
        return runtime_error("apply_grm_to_mat_f32_with_workspace out length mismatch: got " +
                             std::to_string(out.size()) + ", expected " + std::to_string(rhs.size()));
    std::fill(out.begin(), out.end(), 0.0f);
    const size_t m = src.row_flip.size();
    if (m == 0 || n == 0 || k == 0) return {};
    // The block height is block_rows clamped to at least 1 and at most m. For example, m = 10 and
    // block_rows = 4 give blocks of 4, 4 and 2 rows.
    const size_t w = std::min<uint64_t>(m, std::max<uint64_t>(src.block_rows, 1));
    TV_TRY(blas_dim(n, "n_train"));
    TV_TRY(blas_dim(k, "probe columns"));
    TV_TRY(blas_dim(w, "block_rows"));
    TV_ASSIGN(const size_t dec_len, buffer_elems(w, n, "HE decode buffer"));
    TV_ASSIGN(const size_t prod_len, buffer_elems(w, k, "HE product buffer"));
    // The buffers only grow, never shrink, so a workspace reused across calls allocates once for
    // its largest block.
    if (ws.decoded.size() < dec_len) {
        TV_ASSIGN(auto grown, try_alloc_vector<float>(dec_len, "HE decode buffer"));
        ws.decoded = std::move(grown);
    }
    if (ws.product.size() < prod_len) {
        TV_ASSIGN(auto grown, try_alloc_vector<float>(prod_len, "HE product buffer"));
        ws.product = std::move(grown);
    }
    const bool builtin = blas_is_builtin();
    double t_decode = 0.0, t_xmul = 0.0, t_xtmul = 0.0;
    const std::optional<PoolRef> decode_pool = pool ? std::optional<PoolRef>(pool) : std::nullopt;
    for (size_t r0 = 0; r0 < m; r0 += w) {
        const size_t rows = std::min(w, m - r0);
        float* d = ws.decoded.data();
        float* t = ws.product.data();
        auto t0 = Clock::now();
        StandardizedBlock blk;
        blk.packed = src.packed;
        blk.bytes_per_row = src.bytes_per_row;
        blk.n_samples = src.n_samples;
        blk.flip = reinterpret_cast<const bool*>(src.row_flip.data());
        blk.mean = src.mean;
        blk.inv_sd = src.inv_sd;
        blk.sample_indices = src.train_indices;
        blk.all_samples = src.identity;
        blk.row_indices = src.row_index ? src.row_index->data() : nullptr;
        // row_start tells the decoder which used row begins this block. Every other field is the
        // same for all blocks.
        blk.row_start = r0;
        blk.codes = src.codes;
        TV_TRY(decode_standardized_packed_block_f32(blk, std::span<float>(d, rows * n), decode_pool));
        t_decode += since(t0);

        // Three routes give the same products: the built-in loops when the library is the built-in
        // one, the chunked pool kernel when chosen, and otherwise the library's sgemm. rows never
        // exceeds w, which was checked together with n and k before the casts to int.
        const bool chunked = !builtin && use_rowmajor_parallel_kernel(rows, n, k, pool);
        const int ri = static_cast<int>(rows), ni = static_cast<int>(n), ki = static_cast<int>(k);
        t0 = Clock::now();
        // T = D·rhs. The sgemm call uses beta 0, so T is overwritten, matching the zeroing done in
        // nn_loops.
        if (builtin) nn_loops(rows, n, k, d, rhs.data(), t);
        else if (chunked) rowmajor_sgemm_chunk_nn(ri, ni, ki, d, rhs.data(), t, *pool);
        else TV_TRY(blas_sgemm_with_layout(Layout::RowMajor, Trans::No, Trans::No, ri, ki, ni, d, ni, rhs.data(), ki,
                                           0.0f, t, ki));
        t_xmul += since(t0);
        t0 = Clock::now();
        // out += Dᵀ·T. Here the sgemm call uses beta 1, so each block adds to the sum over earlier
        // blocks.
        if (builtin) tn_loops(rows, n, k, d, t, out.data());
        else if (chunked) rowmajor_sgemm_chunk_tn(ri, ni, ki, d, t, out.data(), *pool);
        else TV_TRY(blas_sgemm_with_layout(Layout::RowMajor, Trans::Yes, Trans::No, ni, ki, ri, d, ni, t, ki, 1.0f,
                                           out.data(), ki));
        t_xtmul += since(t0);
    }
    // m_eff below 1 is treated as 1. For example, m_eff = 0.5 leaves out unscaled rather than
    // doubling it.
    const float scale = 1.0f / std::max(m_eff, 1.0f);
    for (float& v : out) v = v * scale;
    // The timings are added to *times, not assigned, so totals build up over repeated products
    // until the caller resets them.
    if (times) {
        times->decode += t_decode;
        times->xmul += t_xmul;
        times->xtmul += t_xtmul;
    }
    return {};
}

// The single-vector form is the matrix product with k = 1. It returns a freshly allocated result
// of length n.
Result<std::vector<float>> apply_grm_to_vec_f32_with_workspace(const HeMarkerSource& src,
                                                               std::span<const float> vec_in, float m_eff,
                                                               const PoolRef& pool, GrmWorkspace& ws,
                                                               GrmProductTimes* times) {
    const size_t n = src.train_indices.size();
    if (vec_in.size() != n)
        return runtime_error("apply_grm_to_vec_f32_with_workspace length mismatch: len(vec_in)=" +
                             std::to_string(vec_in.size()) + " != n_samples_subset=" + std::to_string(n));
    TV_ASSIGN(std::vector<float> out, try_alloc_vector<float>(n, "HE K·v"));
    TV_TRY(apply_grm_to_mat_f32_with_workspace(src, vec_in, 1, m_eff, pool, ws, times, out));
    return out;
}

}  // namespace tavrel
