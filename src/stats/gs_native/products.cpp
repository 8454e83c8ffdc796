/*
 * Computes the two marker products a conjugate-gradient solve needs over standardised packed
 * markers: X'u, with one value per kept marker, and Xv, with one value per selected sample. Both
 * walk the kept rows in blocks. Each block is either decoded to float32 and then multiplied, or
 * decoded inside the parallel tasks of a fused kernel. The kernel per block depends on pool size,
 * block size and environment settings. BlockPoll checks for interrupts between blocks, and
 * optional timing splits decode from product time. fused_rhs_diag_block builds a right-hand side
 * and an inverse diagonal the same way.
 */
#include "stats/gs_native/products.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "base/checked.hpp"
#include "base/env.hpp"
#include "base/progress.hpp"
#include "math/bedmath/bedmath.hpp"
#include "math/blas/blas.hpp"
#include "math/pcg/pcg.hpp"

namespace tavrel {

namespace {

using Clock = std::chrono::steady_clock;

bool large_block(size_t c, size_t n_sub) {
    // A product c·n_sub that overflows counts as large.
    const auto v = checked_mul(c, n_sub);
    return !v || *v >= kParallelProductMinValues;
}

// Needs a dedicated pool with at least two workers. A null PoolRef, meaning the default pool,
// never takes the parallel kernels.
bool parallel_pool(const PoolRef& pool) { return pool && pool->workers() >= 2; }

// The decode buffer of B·n_sub values: the context's kept buffer (grown when short) or a new one in `own`.
Result<float*> block_buffer(uint64_t b, size_t n_sub, const ProductContext& ctx, std::vector<float>& own) {
    TV_ASSIGN(const size_t n, buffer_elems(b, n_sub, "rrBLUP decode buffer"));
    // A kept buffer that is long enough is reused unchanged. A short one is freed before the
    // larger one is allocated, so both are never held at once.
    std::vector<float>& buf = ctx.scratch ? *ctx.scratch : own;
    if (buf.size() < n) {
        buf.clear();
        buf.shrink_to_fit();
        TV_ASSIGN(buf, try_alloc_vector<float>(n, "rrBLUP decode buffer"));
    }
    return buf.data();
}

void row_reduce(const float* block, size_t c, size_t n_sub, const float* v, float* result, const PoolRef& pool) {
    // Chunk height is c capped at 256, at least 1. For example, c = 600 gives r = 256 and three
    // chunks of 256, 256 and 88 rows.
    const size_t r = std::min<size_t>(std::max<size_t>(c, 1), 256);
    const size_t n_chunks = (c + r - 1) / r;
    // One accumulator per fixed chunk, joined in chunk order: the sum does not depend on the pool's split.
    std::vector<float> acc(n_chunks * n_sub, 0.0f);
    run_in_pool(pool, [&] {
        parallel_chunks(0, c, r, [&](size_t lo, size_t hi) {
            float* a = acc.data() + (lo / r) * n_sub;
            for (size_t i = lo; i < hi; ++i) {
                const float* row = block + i * n_sub;
                const float vi = v[i];
                for (size_t j = 0; j < n_sub; ++j) a[j] = row[j] * vi + a[j];
            }
        });
    });
    // Chunk 0 collects the others in chunk order. The total is added to result only once, so
    // result keeps accumulating across blocks.
    float* total = acc.data();
    for (size_t k = 1; k < n_chunks; ++k) {
        const float* a = acc.data() + k * n_sub;
        for (size_t j = 0; j < n_sub; ++j) total[j] = total[j] + a[j];
    }
    for (size_t j = 0; j < n_sub; ++j) result[j] = result[j] + total[j];
}

void col_chunks(const float* block, size_t c, size_t n_sub, const float* v, float* result, const PoolRef& pool) {
    // Splits n_sub into twice the worker count, at least 8192 columns each, rounded up to a
    // multiple of 256 and capped at n_sub. For example, n_sub = 100000 with 4 workers gives 12500,
    // rounded to 12544.
    const size_t d = pool ? 2 * std::max<size_t>(pool->workers(), 1) : 2;
    size_t w = std::max<size_t>((n_sub + d - 1) / d, 8192);
    w = (w + 255) / 256 * 256;
    w = std::min(n_sub, w);
    run_in_pool(pool, [&] {
        // Each task owns a column range and adds the rows in order. No two tasks touch the same
        // entry, and each entry's sum is in row order.
        parallel_chunks(0, n_sub, w, [&](size_t lo, size_t hi) {
            for (size_t i = 0; i < c; ++i) {
                const float* row = block + i * n_sub;
                const float vi = v[i];
                for (size_t j = lo; j < hi; ++j) result[j] = row[j] * vi + result[j];
            }
        });
    });
}

// out[r] = Σ_j rows[r·n + j]·u[j] for r < count, each sum taken in sample order. Up to eight rows run side by side,
// so that their independent sums overlap instead of waiting on one chain of additions.
void dot_rows_in_order(const float* rows, size_t count, size_t n, const float* u, float* out) {
    for (size_t r0 = 0; r0 < count; r0 += 8) {
        const size_t k = std::min<size_t>(8, count - r0);
        const float* base = rows + r0 * n;
        if (k == 8) {
            float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            for (size_t j = 0; j < n; ++j) {
                const float uj = u[j];
                for (size_t r = 0; r < 8; ++r) s[r] = s[r] + base[r * n + j] * uj;
            }
            for (size_t r = 0; r < 8; ++r) out[r0 + r] = s[r];
        } else {
            for (size_t r = 0; r < k; ++r) {
                const float* row = base + r * n;
                float s = 0.0f;
                for (size_t j = 0; j < n; ++j) s = s + row[j] * u[j];
                out[r0 + r] = s;
            }
        }
    }
}

// Rows decoded per step of the fused kernels: a few rows of one sample subset stay in the core's cache between
// their decoding and their product.
constexpr size_t kFusedRows = 8;

std::vector<float>& fused_buffer(size_t n) {
    // One buffer per thread, grown but never shrunk, so the tasks of later calls on the same
    // thread reuse it.
    thread_local std::vector<float> buf;
    if (buf.size() < n) buf.resize(n);
    return buf;
}

// The parallel X'u kernel with the decoding inside the tasks: kept rows [a, a + c) go out in steps of kFusedRows,
// each row's dot product summed in sample order, so the result equals decoding the block first.
Status fused_xt_block(const StandardizedMarkerView& view, const SampleSubset& samples, uint64_t a, size_t c,
                      const float* u, float* out, const PoolRef& pool) {
    const size_t n_sub = samples.size();
    std::atomic<bool> failed{false};
    run_in_pool(pool, [&] {
        // Chunks of kFusedRows rows, so one thread-local buffer holds exactly one chunk's decoded
        // values.
        parallel_chunks(0, c, kFusedRows, [&](size_t lo, size_t hi) {
            std::vector<float>& buf = fused_buffer(kFusedRows * n_sub);
            if (!decode_marker_block(view, samples, a + lo, hi - lo, buf.data(), std::nullopt).ok()) {
                // A failing task stops only its own chunk. The call reports the error after every
                // task has returned.
                failed = true;
                return;
            }
            dot_rows_in_order(buf.data(), hi - lo, n_sub, u, out + lo);
        });
    });
    if (failed) return runtime_error(std::string(kBlockLengthMismatchText));
    return {};
}

// Row reduction with the decoding inside the tasks: fixed chunks of r rows, one accumulator each, joined in chunk
// order (the same sums as row_reduce on a decoded block).
Status fused_row_reduce(const StandardizedMarkerView& view, const SampleSubset& samples, uint64_t a, size_t c,
                        const float* v, float* result, const PoolRef& pool) {
    const size_t n_sub = samples.size();
    const size_t r = std::min<size_t>(std::max<size_t>(c, 1), 256);
    const size_t n_chunks = (c + r - 1) / r;
    std::vector<float> acc(n_chunks * n_sub, 0.0f);
    std::atomic<bool> failed{false};
    run_in_pool(pool, [&] {
        parallel_chunks(0, c, r, [&](size_t lo, size_t hi) {
            float* ac = acc.data() + (lo / r) * n_sub;
            std::vector<float>& buf = fused_buffer(kFusedRows * n_sub);
            // Within each r-row accumulator chunk, rows are decoded kFusedRows at a time into the
            // thread's buffer.
            for (size_t s0 = lo; s0 < hi; s0 += kFusedRows) {
                const size_t s1 = std::min(hi, s0 + kFusedRows);
                if (!decode_marker_block(view, samples, a + s0, s1 - s0, buf.data(), std::nullopt).ok()) {
                    failed = true;
                    return;
                }
                for (size_t i = s0; i < s1; ++i) {
                    const float* row = buf.data() + (i - s0) * n_sub;
                    const float vi = v[i];
                    for (size_t j = 0; j < n_sub; ++j) ac[j] = row[j] * vi + ac[j];
                }
            }
        });
    });
    if (failed) return runtime_error(std::string(kBlockLengthMismatchText));
    float* total = acc.data();
    for (size_t k = 1; k < n_chunks; ++k) {
        const float* ak = acc.data() + k * n_sub;
        for (size_t j = 0; j < n_sub; ++j) total[j] = total[j] + ak[j];
    }
    for (size_t j = 0; j < n_sub; ++j) result[j] = result[j] + total[j];
    return {};
}

XmulKernel choose_xmul_kernel(size_t c, size_t n_sub, const PoolRef& pool) {
    // An explicit setting wins even without a parallel pool.
    const XmulKernel setting = pcg_xmul_kernel_setting();
    if (setting != XmulKernel::Auto) return setting;
    if (!parallel_pool(pool) || !large_block(c, n_sub) || !rowmajor_f32_kernel_enabled()) return XmulKernel::Blas;
    const size_t t = pool->workers();
    const size_t r = std::min<size_t>(std::max<size_t>(c, 1), 256);
    // For example, with 8 workers, c = 4096, n_sub = 20000 and a large block: not wide enough for
    // column chunks, but 16 chunks of 256 reach 2·8, so RowReduce is chosen.
    if (n_sub >= 65536 && c <= 4096) return XmulKernel::ColChunks;
    if ((c + r - 1) / r >= 2 * t) return XmulKernel::RowReduce;
    return XmulKernel::Blas;
}

}  // namespace

bool xt_parallel_kernel(size_t c, size_t n_sub, const PoolRef& pool) {
    return parallel_pool(pool) && large_block(c, n_sub) && rowmajor_f32_kernel_enabled();
}

// Writes rhs[a + i] = row·y and inv_diag[a + i] = 1/(row·row + lambda), indexed by kept-row
// position. row_sums[i] is indexed from the block start and holds the squared norm summed in
// double.
Status fused_rhs_diag_block(const StandardizedMarkerView& view, const SampleSubset& samples, uint64_t a, size_t c,
                            const float* y, float lambda, float* rhs, float* inv_diag, double* row_sums,
                            const PoolRef& pool) {
    const size_t n_sub = samples.size();
    std::atomic<bool> failed{false};
    run_in_pool(pool, [&] {
        parallel_chunks(0, c, kFusedRows, [&](size_t lo, size_t hi) {
            std::vector<float>& buf = fused_buffer(kFusedRows * n_sub);
            if (!decode_marker_block(view, samples, a + lo, hi - lo, buf.data(), std::nullopt).ok()) {
                failed = true;
                return;
            }
            dot_rows_in_order(buf.data(), hi - lo, n_sub, y, rhs + a + lo);
            for (size_t i = lo; i < hi; ++i) {
                const float* row = buf.data() + (i - lo) * n_sub;
                double sum = 0.0;
                for (size_t j = 0; j < n_sub; ++j) {
                    const double v = row[j];
                    sum += v * v;
                }
                row_sums[i] = sum;
                // max(·, 1e-12) that also maps NaN to 1e-12, as the unfused pre-pass does.
                const float d = static_cast<float>(sum) + lambda;
                inv_diag[a + i] = 1.0f / (d > 1e-12f ? d : 1e-12f);
            }
        });
    });
    if (failed) return runtime_error(std::string(kBlockLengthMismatchText));
    return {};
}

XmulKernel parse_xmul_kernel(std::optional<std::string_view> value) {
    if (!value) return XmulKernel::Auto;
    // Matching ignores ASCII case and surrounding white space. An absent or unrecognised value
    // gives Auto.
    const std::string v = ascii_lower(trim_ascii_ws(*value));
    if (v == "rows" || v == "legacy" || v == "row_reduce") return XmulKernel::RowReduce;
    if (v == "cols" || v == "columns" || v == "col_chunk") return XmulKernel::ColChunks;
    if (v == "blas" || v == "gemm") return XmulKernel::Blas;
    return XmulKernel::Auto;
}

XmulKernel pcg_xmul_kernel_setting() {
    // Read once per process, so later changes to the environment variable have no effect.
    static const XmulKernel setting = [] {
        const auto v = env_get_utf8(kGsXmulKernelEnv.data());
        return parse_xmul_kernel(v ? std::optional<std::string_view>(*v) : std::nullopt);
    }();
    return setting;
}

bool parse_rowmajor_kernel(std::optional<std::string_view> value) {
    if (value) {
        const std::string v = ascii_lower(trim_ascii_ws(*value));
        if (v == "blas" || v == "gemm" || v == "serial") return false;
        if (v == "parallel" || v == "custom" || v == "tbb") return true;
    }
    // With no value or an unrecognised one, the parallel row-major kernel is on except under the
    // Accelerate BLAS backend.
    return blas_backend() != BlasBackendKind::Accelerate;
}

bool rowmajor_f32_kernel_enabled() {
    // Unlike the xmul kernel setting, this one rereads the environment on every call.
    const auto v = env_get_utf8(kRowmajorKernelEnv.data());
    return parse_rowmajor_kernel(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

// Counts rows since the last check, saturating instead of wrapping. Once `every` is reached, the
// count resets, and with an interaction the throttle is polled. Any failure it returns becomes
// interrupted_error.
Status BlockPoll::after(uint64_t rows, Interaction* inter) {
    since = saturating_add(since, rows);
    if (since < every) return {};
    since = 0;
    if (inter == nullptr) return {};
    if (Status s = throttle.poll(*inter); !s.ok()) return interrupted_error();
    return {};
}

Status decode_marker_block(const StandardizedMarkerView& view, const SampleSubset& samples, uint64_t a, size_t c,
                           float* buf, const std::optional<PoolRef>& pool) {
    StandardizedBlock blk;
    blk.packed = view.packed;
    blk.bytes_per_row = view.bytes_per_row;
    blk.n_samples = view.n_samples;
    // The 0/1 flip bytes are handed to the decoder as bools.
    blk.flip = reinterpret_cast<const bool*>(view.row_flip);
    blk.mean = view.row_mean;
    blk.inv_sd = view.row_inv_sd;
    blk.sample_indices = samples.sample_indices;
    // in_order lets the decoder take every sample as it stands rather than gathering through the
    // indices.
    blk.all_samples = samples.in_order;
    blk.row_indices = view.row_indices;
    blk.row_start = a;
    blk.codes = view.byte_codes;
    // buf must hold c·n_sub floats, for rows a .. a+c-1 of the kept markers.
    return decode_standardized_packed_block_f32(blk, std::span<float>(buf, c * samples.size()), pool);
}

void xt_mul_block(const float* block, size_t c, size_t n_sub, const float* u, float* out, const PoolRef& pool) {
    if (xt_parallel_kernel(c, n_sub, pool)) {
        run_in_pool(pool, [&] {
            parallel_ranges(0, c, [&](size_t lo, size_t hi) {
                dot_rows_in_order(block + lo * n_sub, hi - lo, n_sub, u, out + lo);
            });
        });
        return;
    }
    // BLAS path: a transposed product with beta 0 overwrites out[0..c).
    blas_sgemv_as_gemm(Trans::Yes, static_cast<int>(c), static_cast<int>(n_sub), block, static_cast<int>(n_sub), u,
                       static_cast<int>(n_sub), 0.0f, out, static_cast<int>(c));
}

Result<std::vector<float>> pcg_xt_mul_rows(const StandardizedMarkerView& view, const SampleSubset& samples,
                                           std::span<const float> u, uint64_t block_rows, const ProductContext& ctx,
                                           ProductTiming* timing) {
    const size_t n_sub = samples.size();
    if (u.size() != n_sub)
        return runtime_error("pcg_xt_mul_rows length mismatch: len(u)=" + std::to_string(u.size()) +
                             " != n_samples_subset=" + std::to_string(n_sub));
    const uint64_t m = view.m;
    TV_ASSIGN(std::vector<float> out, try_alloc_vector<float>(m, "pcg_xt_mul_rows result"));
    if (n_sub == 0 || m == 0) return out;
    // Block height is block_rows clamped to [1, m]. For example, m = 10000 and block_rows = 4096
    // give blocks of 4096, 4096 and 1808 rows.
    const uint64_t b = std::min<uint64_t>(m, std::max<uint64_t>(block_rows, 1));
    // Checks that the dimensions fit the int arguments cast for BLAS below.
    TV_TRY(blas_dim(n_sub, "n_samples_subset"));
    TV_TRY(blas_dim(b, "block_rows"));
    std::vector<float> own;
    TV_ASSIGN(float* const buf, block_buffer(b, n_sub, ctx, own));
    // Holds one block's products so the BLAS path can overwrite it before the copy into out.
    std::vector<float> tmp(b);
    double t_decode = 0.0, t_product = 0.0;
    // Polls after roughly 64 blocks' worth of rows.
    BlockPoll poll{saturating_mul(64, b)};
    for (uint64_t a = 0; a < m; a += b) {
        const size_t c = static_cast<size_t>(std::min<uint64_t>(b, m - a));
        auto t0 = Clock::now();
        if (xt_parallel_kernel(c, n_sub, ctx.pool)) {
            // Decoding runs inside the product's tasks and is counted as product time.
            TV_TRY(fused_xt_block(view, samples, a, c, u.data(), out.data() + a, ctx.pool));
            t_product += seconds_since(t0);
        } else {
            TV_TRY(decode_marker_block(view, samples, a, c, buf, std::optional<PoolRef>(ctx.pool)));
            t_decode += seconds_since(t0);
            t0 = Clock::now();
            xt_mul_block(buf, c, n_sub, u.data(), tmp.data(), ctx.pool);
            std::copy(tmp.begin(), tmp.begin() + c, out.begin() + a);
            t_product += seconds_since(t0);
        }
        TV_TRY(poll.after(c, ctx.inter));
    }
    if (timing) {
        timing->decode_seconds += t_decode;
        timing->product_seconds += t_product;
    }
    return out;
}

Result<std::vector<float>> pcg_x_mul_rows(const StandardizedMarkerView& view, const SampleSubset& samples,
                                          std::span<const float> v, uint64_t block_rows, const ProductContext& ctx,
                                          ProductTiming* timing) {
    const size_t n_sub = samples.size();
    const uint64_t rows = v.size();
    TV_ASSIGN(std::vector<float> out, try_alloc_vector<float>(n_sub, "pcg_x_mul_rows result"));
    if (n_sub == 0 || rows == 0) return out;
    // v may cover fewer than m rows, and only the first v.size() kept markers are used. More
    // coefficients than kept markers is an internal failure.
    if (rows > view.m) internal_failure("pcg_x_mul_rows: more coefficients than kept markers");
    const uint64_t b = std::min<uint64_t>(rows, std::max<uint64_t>(block_rows, 1));
    TV_TRY(blas_dim(n_sub, "n_samples_subset"));
    TV_TRY(blas_dim(b, "block_rows"));
    std::vector<float> own;
    TV_ASSIGN(float* const buf, block_buffer(b, n_sub, ctx, own));
    double t_decode = 0.0, t_product = 0.0;
    BlockPoll poll{saturating_mul(64, b)};
    for (uint64_t a = 0; a < rows; a += b) {
        const size_t c = static_cast<size_t>(std::min<uint64_t>(b, rows - a));
        const float* va = v.data() + a;
        const XmulKernel kernel = choose_xmul_kernel(c, n_sub, ctx.pool);
        auto t0 = Clock::now();
        // The fused reduction needs a dedicated pool. Without one, a forced RowReduce decodes the
        // block first and reduces afterwards.
        if (kernel == XmulKernel::RowReduce && ctx.pool) {
            // With a dedicated pool the rows are decoded inside the reduction's tasks (counted as product time).
            TV_TRY(fused_row_reduce(view, samples, a, c, va, out.data(), ctx.pool));
            t_product += seconds_since(t0);
            TV_TRY(poll.after(c, ctx.inter));
            continue;
        }
        TV_TRY(decode_marker_block(view, samples, a, c, buf, std::optional<PoolRef>(ctx.pool)));
        t_decode += seconds_since(t0);
        t0 = Clock::now();
        // Every kernel adds into out, RowReduce and ColChunks directly and BLAS with beta 1, so
        // out sums over all blocks.
        switch (kernel) {
            case XmulKernel::RowReduce: row_reduce(buf, c, n_sub, va, out.data(), ctx.pool); break;
            case XmulKernel::ColChunks: col_chunks(buf, c, n_sub, va, out.data(), ctx.pool); break;
            default:
                blas_sgemv_as_gemm(Trans::No, static_cast<int>(n_sub), static_cast<int>(c), buf,
                                   static_cast<int>(n_sub), va, static_cast<int>(c), 1.0f, out.data(),
                                   static_cast<int>(n_sub));
        }
        t_product += seconds_since(t0);
        TV_TRY(poll.after(c, ctx.inter));
    }
    if (timing) {
        timing->decode_seconds += t_decode;
        timing->product_seconds += t_product;
    }
    return out;
}

}  // namespace tavrel
