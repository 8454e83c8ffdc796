// Products of the decoded packed matrix with per-sample weights (M·alpha) and the cross-GRM prediction.
//
// Both stream the rows in blocks: a block is decoded to single precision in parallel (one row per work item, each
// into its own row of the block buffer), multiplied in one single-precision BLAS product on the calling thread, and
// folded into the double-precision result there. Every result entry therefore has one fixed summation order,
// whatever the pool size. Ctrl+C is polled between blocks on the calling thread.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/checked.hpp"
#include "base/env.hpp"
#include "math/blas.hpp"
#include "stats/common.hpp"
#include "stats/packed.hpp"

namespace tavrel {

namespace {

// Rows per block: block_rows, at least 1, at most the row count.
size_t block_size(uint64_t block_rows, size_t rows) {
    const uint64_t b = std::min<uint64_t>(std::max<uint64_t>(block_rows, 1), std::max<size_t>(rows, 1));
    return static_cast<size_t>(b);
}

// Ctrl+C is polled once max(64·block, 1) rows have been processed since the last poll.
uint64_t poll_threshold(size_t block) {
    uint64_t t;
    if (__builtin_mul_overflow(uint64_t{64}, static_cast<uint64_t>(block), &t)) t = UINT64_MAX;
    return std::max<uint64_t>(t, 1);
}

// What the block loop needs besides the matrix: the selection, whether it is all samples in order (whole-row
// decoding), the rows per block and the pool in effect.
struct BlockPlan {
    std::vector<uint64_t> samples;
    bool all_samples = false;
    size_t block = 1;
    PoolRef pool;
};

// The shared block loop. table_for_row(r) gives row r's four single-precision values; consume(r0, rows) runs on
// the calling thread after the block's rows [r0, r0 + rows) have been decoded into buf (rows × n_sel, row-major).
template <class TableFn, class Consume>
Status run_packed_blocks(const PackedGenotypeMatrix& m, const BlockPlan& plan, float* buf, TableFn&& table_for_row,
                         Consume&& consume, Interaction& inter) {
    const size_t n_sel = plan.samples.size();
    const uint8_t* codes = bed_byte_lut().codes;
    const uint64_t threshold = poll_threshold(plan.block);
    uint64_t since_poll = 0;
    for (size_t r0 = 0; r0 < m.rows; r0 += plan.block) {
        const size_t rows = std::min(plan.block, m.rows - r0);
        run_in_pool(plan.pool, [&] {
            parallel_for_each_index(0, rows, [&](size_t i) {
                const size_t r = r0 + i;
                const std::array<float, 4> table = table_for_row(r);
                float* dst = buf + i * n_sel;
                if (plan.all_samples) decode_imputed_row_f32(m.row(r), m.n_samples, codes, table, dst);
                else gather_imputed_row_f32(m.row(r), plan.samples, table, dst);
            });
        });
        consume(r0, rows);
        since_poll += rows;
        if (since_poll >= threshold) {
            // Whatever a signal handler raised is replaced by the interruption message.
            if (!inter.check_signals().ok()) return error_to_pyerr(std::string(kInterruptedText));
            since_poll = 0;
        }
    }
    return {};
}

// The block buffer and the BLAS dimensions of a call, sized with overflow checks before anything is allocated.
struct BlockBuffers {
    std::vector<float> buf;
    int n_sel = 0;
    int block = 0;
};

Result<BlockBuffers> make_block_buffers(const BlockPlan& plan, const char* what) {
    BlockBuffers b;
    TV_ASSIGN(const size_t cells, buffer_elems(plan.block, plan.samples.size(), what));
    TV_ASSIGN(b.n_sel, blas_dim(plan.samples.size(), "sample_indices length"));
    TV_ASSIGN(b.block, blas_dim(plan.block, "block_rows"));
    TV_ASSIGN(b.buf, try_alloc_vector<float>(cells, what));
    return b;
}

// The checks shared by both M·alpha entries, in order, and the plan.
Result<BlockPlan> prepare_malpha(const MalphaInput& in) {
    const PackedInput& p = in.matrix;
    TV_TRY(check_n_samples(p.n_samples));
    TV_TRY(check_has_rows(p.rows));
    TV_TRY(check_packed_width(p.cols, p.n_samples));
    TV_TRY(check_row_flip_maf(p.row_flip.size, p.row_maf.size, p.rows));
    BlockPlan plan;
    TV_ASSIGN(plan.samples, check_sample_indices(in.sample_indices, p.n_samples, true));
    if (in.alpha.size != plan.samples.size())
        return runtime_error("alpha length mismatch: got " + std::to_string(in.alpha.size) + ", expected " +
                             std::to_string(plan.samples.size()) + " (len(sample_indices))");
    TV_ASSIGN(plan.pool, pool_for_threads(in.threads));
    plan.all_samples = is_all_samples(plan.samples, p.n_samples);
    plan.block = block_size(in.block_rows, p.rows);
    return plan;
}

template <class TableFn>
Result<std::vector<double>> packed_malpha_core(const MalphaInput& in, TableFn&& table_for_row, Interaction& inter) {
    TV_ASSIGN(const BlockPlan plan, prepare_malpha(in));
    const PackedGenotypeMatrix m = in.matrix.matrix();
    TV_ASSIGN(BlockBuffers bb, make_block_buffers(plan, "packed_malpha_f64"));
    TV_ASSIGN(auto alpha32, try_alloc_vector<float>(plan.samples.size(), "packed_malpha_f64"));
    for (size_t k = 0; k < alpha32.size(); ++k) alpha32[k] = static_cast<float>(in.alpha.data[k]);
    TV_ASSIGN(auto y, try_alloc_vector<float>(plan.block, "packed_malpha_f64"));
    TV_ASSIGN(auto out, try_alloc_vector<double>(m.rows, "packed_malpha_f64"));

    auto consume = [&](size_t r0, size_t rows) {
        // y = buf·alpha32: buf is the column-major n_sel × rows matrix, so its transpose times alpha32.
        const int nr = static_cast<int>(rows);
        blas_sgemv_as_gemm(Trans::Yes, nr, bb.n_sel, bb.buf.data(), bb.n_sel, alpha32.data(), bb.n_sel, 0.0f, y.data(),
                           nr);
        for (size_t i = 0; i < rows; ++i) out[r0 + i] = static_cast<double>(y[i]);
    };
    TV_TRY(run_packed_blocks(m, plan, bb.buf.data(), table_for_row, consume, inter));
    return out;
}

// f clamped to [0, 1], lower bound first; not-a-number stays not-a-number.
float clamp_unit(float f) { return std::min(std::max(f, 0.0f), 1.0f); }

}  // namespace

Result<MalphaMode> parse_malpha_mode(std::string_view mode) {
    const std::string m = ascii_lower(trim_unicode_ws(mode));
    if (m == "a" || m == "add" || m == "additive") return MalphaMode::Additive;
    if (m == "d" || m == "dom" || m == "dominance") return MalphaMode::Dominance;
    return runtime_error(std::string(kMalphaModeText));
}

Result<std::vector<double>> compute_packed_malpha(const MalphaInput& in, Interaction& inter) {
    const bool* flip = in.matrix.row_flip.data;
    const float* maf = in.matrix.row_maf.data;
    return packed_malpha_core(
        in, [&](size_t r) { return imputed_value_table<float>(flip[r], 2.0f * maf[r]); }, inter);
}

Result<std::vector<double>> compute_packed_malpha_mode(const MalphaInput& in, MalphaMode mode, Interaction& inter) {
    const bool* flip = in.matrix.row_flip.data;
    const float* maf = in.matrix.row_maf.data;
    if (mode == MalphaMode::Additive)
        return packed_malpha_core(
            in, [&](size_t r) { return imputed_value_table<float>(flip[r], 2.0f * clamp_unit(maf[r])); }, inter);
    return packed_malpha_core(
        in,
        [&](size_t r) {
            const float p = clamp_unit(maf[r]);
            return std::array<float, 4>{0.0f, 2.0f * p * (1.0f - p), 1.0f, 0.0f};
        },
        inter);
}

Result<std::vector<double>> compute_cross_grm_times_alpha(const CrossGrmInput& in, Interaction& inter) {
    const PackedInput& p = in.matrix;
    TV_TRY(check_n_samples(p.n_samples));
    if (!(std::isfinite(in.m_var_sum) && in.m_var_sum > 0))
        return runtime_error("m_var_sum must be finite and > 0 for compact cross-GRM prediction");
    if (!(std::isfinite(in.alpha_sum) && std::isfinite(in.mean_sq) && std::isfinite(in.mean_malpha)))
        return runtime_error("alpha_sum/mean_sq/mean_malpha must be finite");
    TV_TRY(check_has_rows(p.rows));
    TV_TRY(check_packed_width(p.cols, p.n_samples));
    TV_TRY(check_row_flip_maf(p.row_flip.size, p.row_maf.size, p.rows));
    TV_TRY(check_row_array_length("m_alpha", in.m_alpha.size, p.rows));
    TV_TRY(check_row_array_length("m_mean", in.m_mean.size, p.rows));
    BlockPlan plan;
    TV_ASSIGN(plan.samples, check_sample_indices(in.sample_indices, p.n_samples, true));
    TV_ASSIGN(plan.pool, pool_for_threads(in.threads));
    plan.all_samples = is_all_samples(plan.samples, p.n_samples);
    plan.block = block_size(in.block_rows, p.rows);

    const PackedGenotypeMatrix m = p.matrix();
    const size_t n_sel = plan.samples.size();
    const char* what = "cross_grm_times_alpha_packed_f64";
    TV_ASSIGN(BlockBuffers bb, make_block_buffers(plan, what));
    TV_ASSIGN(auto a32, try_alloc_vector<float>(m.rows, what));
    TV_ASSIGN(auto mu32, try_alloc_vector<float>(m.rows, what));
    for (size_t r = 0; r < m.rows; ++r) {
        a32[r] = static_cast<float>(in.m_alpha.data[r]);
        mu32[r] = static_cast<float>(in.m_mean.data[r]);
    }
    TV_ASSIGN(auto t_a, try_alloc_vector<float>(n_sel, what));
    TV_ASSIGN(auto t_b, try_alloc_vector<float>(n_sel, what));
    TV_ASSIGN(auto acc_a, try_alloc_vector<double>(n_sel, what));
    TV_ASSIGN(auto acc_b, try_alloc_vector<double>(n_sel, what));

    auto consume = [&](size_t r0, size_t rows) {
        // buf is the column-major n_sel × rows matrix: t = buf·(the block's per-row weights).
        const int nr = static_cast<int>(rows);
        blas_sgemv_as_gemm(Trans::No, bb.n_sel, nr, bb.buf.data(), bb.n_sel, a32.data() + r0, nr, 0.0f, t_a.data(),
                           bb.n_sel);
        blas_sgemv_as_gemm(Trans::No, bb.n_sel, nr, bb.buf.data(), bb.n_sel, mu32.data() + r0, nr, 0.0f, t_b.data(),
                           bb.n_sel);
        for (size_t k = 0; k < n_sel; ++k) {
            acc_a[k] = acc_a[k] + static_cast<double>(t_a[k]);
            acc_b[k] = acc_b[k] + static_cast<double>(t_b[k]);
        }
    };
    const bool* flip = m.row_flip;
    const float* maf = m.row_maf;
    TV_TRY(run_packed_blocks(
        m, plan, bb.buf.data(), [&](size_t r) { return imputed_value_table<float>(flip[r], 2.0f * maf[r]); }, consume,
        inter));

    const double s = in.alpha_sum;
    const double c = in.mean_sq * s - in.mean_malpha;
    const double v = 1.0 / in.m_var_sum;
    std::vector<double> pred = std::move(acc_a);
    for (size_t k = 0; k < n_sel; ++k) pred[k] = ((pred[k] - acc_b[k] * s) + c) * v;
    return pred;
}

}  // namespace tavrel
