// LD-block r²: the BLAS path (mean-centred single-precision rows, one symmetric rank-k update) and the bitwise
// path (bit planes, exact counts, pairwise-complete r² for rows with missing calls), with the fallback between them.
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/checked.hpp"
#include "base/env.hpp"
#include "math/blas/blas.hpp"
#include "math/ld/ld.hpp"

namespace tavrel {

namespace {

constexpr const char* kMsgNSamplesZero = "n_samples must be > 0";

// Requires exactly m·B bytes. When the product overflows, the message shows UINT64_MAX as the
// expected length.
Status check_block_length(size_t len, uint64_t m, uint64_t bytes_per_row) {
    const std::optional<size_t> expected = checked_mul(m, bytes_per_row);
    if (!expected || *expected != len)
        return runtime_error("packed row length mismatch: got " + std::to_string(len) + ", expected " +
                             std::to_string(expected ? *expected : UINT64_MAX));
    return ok_status();
}

Result<PoolRef> pool_or_text(uint64_t n) {
    auto pool = cached_thread_pool(n);
    if (!pool.ok()) return runtime_error("RuntimeError: " + pool.error().display_text());
    return pool;
}

bool kernel_switch_selects_bitwise() {
    // Trimmed and lowercased before comparison, so " Bitwise " selects the bitwise path; any other
    // value leaves the BLAS path.
    const std::optional<std::string> v = env_get_utf8(kLdR2KernelEnv);
    if (!v) return false;
    const std::string k = ascii_lower(trim_unicode_ws(*v));
    return k == "packed" || k == "bitwise";
}

}  // namespace

Result<UninitVector<float>> ldblock_r2_blas(std::span<const uint8_t> block, uint64_t m, uint64_t bytes_per_row,
                                           uint64_t n_samples, uint64_t threads) {
    // m = 0 and m = 1 return before the length and N checks: an empty matrix, or the single
    // diagonal 1.
    if (m == 0) return UninitVector<float>{};
    if (m == 1) return UninitVector<float>{1.0f};
    TV_TRY(check_block_length(block.size(), m, bytes_per_row));
    if (n_samples == 0) return runtime_error(kMsgNSamplesZero);
    uint64_t t = threads;
    // threads = 0 means the hardware concurrency, at least 1.
    if (t == 0) t = std::max<uint64_t>(std::thread::hardware_concurrency(), 1);
    TV_ASSIGN(const PoolRef pool, pool_or_text(t));
    TV_ASSIGN(const int m32, blas_dim(m, "LD block rows"));
    TV_ASSIGN(const int n32, blas_dim(n_samples, "LD block samples"));
    TV_ASSIGN(const size_t z_len, buffer_elems(m, n_samples, "LD block centred rows"));
    TV_ASSIGN(const size_t g_len, buffer_elems(m, m, "LD block cross-products"));
    const BedByteLut& lut = bed_byte_lut();
    // Every cell of z is written by its row's decoder, every cell of g read later by ssyrk (beta 0) or the
    // assembly: no zeroing pass.
    TV_ASSIGN(UninitVector<float> z, try_alloc_uninit<float>(z_len, "LD block centred rows"));
    run_in_pool(pool, [&] {
        parallel_ranges(0, m, [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) {
                const std::span<const uint8_t> row = block.subspan(i * bytes_per_row, bytes_per_row);
                const float mu = static_cast<float>(ld_row_stats(row, n_samples, lut).mean);
                // Indexed by 2-bit code: 0, 2 and 3 map to dosages 0, 1 and 2 centred by the row
                // mean, and missing code 1 maps to 0, the mean after centring. For mu = 0.5 the
                // table is −0.5, 0, 0.5, 1.5.
                const float table[4] = {0.0f - mu, 0.0f, 1.0f - mu, 2.0f - mu};
                decode_packed_row_f32(row.data(), n_samples, lut.codes, table, z.data() + i * n_samples);
            }
        });
    });
    TV_ASSIGN(UninitVector<float> g, try_alloc_uninit<float>(g_len, "LD block cross-products"));
    {
        // Clamped to the largest int, and scoped to the block so that the BLAS thread setting
        // covers only this product.
        const BlasThreadGuard guard(std::min<uint64_t>(t, 2147483647));
        if (blas_is_builtin()) {
            // Fills only cells with j ≤ i, the same cells that ssyrk writes for a column-major
            // upper triangle of the transposed row-major z.
            for (uint64_t i = 0; i < m; ++i)
                for (uint64_t j = 0; j <= i; ++j) {
                    const float* zi = z.data() + i * n_samples;
                    const float* zj = z.data() + j * n_samples;
                    float s = 0.0f;
                    for (uint64_t k = 0; k < n_samples; ++k) s += zj[k] * zi[k];
                    g[i * m + j] = s;
                }
        } else {
            // z is row-major m×N, which is column-major N×m with leading dimension N, so Zᵀ·Z is
            // the m×m cross-product. Beta 0 means g is not read first.
            cblas_ssyrk(CblasColMajor, CblasUpper, CblasTrans, m32, n32, 1.0f, z.data(), n32, 0.0f, g.data(), m32);
        }
    }
    // Frees the centred rows before assembly, so z and the r² output are not both held longer than
    // needed.
    z = {};
    std::vector<float> d(m);
    for (uint64_t i = 0; i < m; ++i) {
        const float v = g[i * m + i];
        // Negative diagonals from rounding are clamped to 0, which later sends that row's r² to 0.
        d[i] = v > 0.0f ? v : 0.0f;
    }
    // The result reuses g: cell i·m + j (j <= i) is read before either of its two cells is written.
    for (uint64_t i = 0; i < m; ++i) {
        for (uint64_t j = 0; j < i; ++j) {
            const float s = std::sqrt(d[j] * d[i]);
            float v = 0.0f;
            // A near-zero product of variances (a constant row) gives r² = 0 rather than a huge or
            // NaN ratio.
            if (s > 1e-20f) {
                const float r = g[i * m + j] / s;
                v = r * r;
            }
            if (!std::isfinite(v)) v = 0.0f;
            v = std::min(v, 1.0f);
            g[i * m + j] = v;
            g[j * m + i] = v;
        }
        g[i * m + i] = 1.0f;
    }
    return g;
}

Result<UninitVector<float>> ldblock_r2_bitwise(std::span<const uint8_t> block, uint64_t m, uint64_t bytes_per_row,
                                              uint64_t n_samples, uint64_t threads) {
    // Unlike the BLAS path, N = 0 is not rejected here: the plane encoder returns an empty matrix
    // and every row's stats have no calls.
    if (m == 1) return UninitVector<float>{1.0f};
    if (m == 0) return UninitVector<float>{};
    TV_TRY(check_block_length(block.size(), m, bytes_per_row));
    PoolRef pool;
    // threads = 0 leaves the PoolRef null, which the pool helpers treat as the default pool.
    if (threads > 0) {
        TV_ASSIGN(pool, pool_or_text(threads));
    }
    const BedByteLut& lut = bed_byte_lut();
    TV_ASSIGN(const size_t r_len, buffer_elems(m, m, "LD block r2"));
    TV_ASSIGN(std::vector<LdRowStats> stats, try_alloc_vector<LdRowStats>(m, "LD row statistics"));
    run_in_pool(pool, [&] {
        parallel_ranges(0, m, [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i)
                stats[i] = ld_row_stats(block.subspan(i * bytes_per_row, bytes_per_row), n_samples, lut);
        });
    });
    TV_ASSIGN(const LdPlaneMatrix planes, encode_ld_bitplane_matrix(block, m, bytes_per_row, n_samples, pool));
    const uint64_t words = planes.words_per_row;
    TV_ASSIGN(const size_t plane_len, buffer_elems(m, words, "LD bit planes"));
    TV_ASSIGN(std::vector<uint64_t> two, try_alloc_vector<uint64_t>(plane_len, "LD bit planes"));
    TV_ASSIGN(std::vector<uint64_t> present, try_alloc_vector<uint64_t>(plane_len, "LD bit planes"));
    TV_ASSIGN(UninitVector<float> out, try_alloc_uninit<float>(r_len, "LD block r2"));
    const double nf = static_cast<double>(n_samples);
    // Same divisor as ld_stats_from_counts, so the fast-path r below is a Pearson correlation on
    // those stats.
    const double nd = static_cast<double>(std::max<uint64_t>(n_samples > 0 ? n_samples - 1 : 0, 1));
    run_in_pool(pool, [&] {
        parallel_ranges(0, m, [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) {
                // The first pass builds `two` and `present` for every row; pairs below then read
                // any row j.
                for (uint64_t w = 0; w < words; ++w) {
                    two[i * words + w] = planes.high[i * words + w] & planes.low[i * words + w];
                    present[i * words + w] = ~(planes.low[i * words + w] & ~planes.high[i * words + w]);
                }
                // Padding bits read as code 00, so ~missing sets them; the tail mask clears them.
                if (words > 0) present[i * words + words - 1] &= planes.tail_mask[words - 1];
            }
        });
        parallel_for_each_index(0, m, [&](size_t i) {
            // Flushes this task's dot-kernel counts when the row ends.
            const PairKernelCountFlush count_flush;
            float* row = out.data() + i * m;
            row[i] = 1.0f;
            const std::span<const uint64_t> hi_i(planes.high.data() + i * words, words);
            // Only j > i is written here, and the lower triangle is mirrored afterwards.
            for (uint64_t j = i + 1; j < m; ++j) {
                double a;
                if (!stats[i].has_missing && !stats[j].has_missing) {
                    const double s = ld_dosage_dot_rows(i, j, planes.high, planes.low, words, planes.tail_mask);
                    const double den = nd * stats[i].sd * stats[j].sd;
                    if (den > 0.0) {
                        // r = (Σxy − N·mean_i·mean_j)/((N−1)·sd_i·sd_j). For x = y = (0,1,2): Σxy
                        // = 5, mean 1, sd 1, so r = (5 − 3)/2 = 1.
                        const double r = (s - stats[j].mean * (nf * stats[i].mean)) / den;
                        a = r * r;
                    } else {
                        a = 0.0;
                    }
                } else {
                    const std::optional<double> v = ld_r2_pairwise_complete(
                        hi_i, {two.data() + i * words, words}, {present.data() + i * words, words},
                        {planes.high.data() + j * words, words}, {two.data() + j * words, words},
                        {present.data() + j * words, words});
                    // None (too few joint samples or a constant row) becomes NaN, which the next
                    // line turns into 0.
                    a = v ? *v : std::nan("");
                }
                // r² is clamped into [0, 1], and any non-finite value becomes 0.
                row[j] = std::isfinite(a) ? static_cast<float>(std::min(std::max(a, 0.0), 1.0)) : 0.0f;
            }
        });
    });
    // Runs after every row task has returned.
    for (uint64_t i = 1; i < m; ++i)
        for (uint64_t j = 0; j < i; ++j) out[i * m + j] = out[j * m + i];
    return out;
}

Result<UninitVector<float>> ldblock_r2_matrix(std::span<const uint8_t> block, uint64_t m, uint64_t bytes_per_row,
                                             uint64_t n_samples, uint64_t threads) {
    // When the switch is set, the bitwise path runs alone, with no fallback to BLAS.
    if (kernel_switch_selects_bitwise()) return ldblock_r2_bitwise(block, m, bytes_per_row, n_samples, threads);
    auto blas = ldblock_r2_blas(block, m, bytes_per_row, n_samples, threads);
    // Memory errors are returned as they are rather than retried on the bitwise path.
    if (blas.ok() || blas.error().kind() == ErrorKind::Memory) return blas;
    auto bitwise = ldblock_r2_bitwise(block, m, bytes_per_row, n_samples, threads);
    if (bitwise.ok()) return bitwise;
    // Both texts are kept so that the failure of each path can be seen.
    return runtime_error("LD BLAS path failed: " + blas.error().display_text() +
                         "; bitwise fallback failed: " + bitwise.error().display_text());
}

}  // namespace tavrel
