// Products of the decoded packed matrix with per-sample weights (M·alpha) and the cross-GRM prediction.
//
// Both stream the rows in blocks of block_rows. Within a block, rows are decoded to single precision in parallel in
// small groups of rows with fixed boundaries; each group is multiplied with the weights by one single-precision BLAS
// product on the worker that decoded it, while the group is still in that core's cache (decoding a whole block
// first and multiplying it afterwards sends every decoded value through main memory twice). Per-row products
// (M·alpha) do not depend on the grouping; the cross-GRM sums over rows are single precision within a group and
// double precision across groups, added in row order on the calling thread. No result depends on the pool size.
// Ctrl+C is polled between blocks on the calling thread.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>


#include "base/checked.hpp"
#include "base/env.hpp"
#include "base/progress.hpp"
#include "math/blas/blas.hpp"
#include "base/pool.hpp"
#include "stats/packed/packed.hpp"

namespace tavrel {

namespace {

// Rows per block: block_rows, at least 1, at most the row count.
size_t block_size(uint64_t block_rows, size_t rows) {
    const uint64_t b = std::min<uint64_t>(std::max<uint64_t>(block_rows, 1), std::max<size_t>(rows, 1));
    return static_cast<size_t>(b);
}

// Ctrl+C is polled (spaced by time) once max(64·block, 1) rows have been processed since the last poll.
uint64_t poll_threshold(size_t block) {
    uint64_t t;
    if (__builtin_mul_overflow(uint64_t{64}, static_cast<uint64_t>(block), &t)) t = UINT64_MAX;
    return std::max<uint64_t>(t, 1);
}

// Decoded values per row group: a group (its decoded rows and the weights they are multiplied with) stays in a
// core's cache between its decoding and its product. 2^17 values = 512 KB.
constexpr size_t kGroupCells = size_t{1} << 17;
// Row groups per sub-block: the unit of one parallel step (and of the cross-GRM group sums kept at a time).
constexpr size_t kGroupsPerSubBlock = 32;

// What the block loop needs besides the matrix: the selection, whether it is all samples in order (whole-row
// decoding), the rows per block (the unit of the Ctrl+C poll), per sub-block and per group, and the pool in
// effect. Group and sub-block boundaries depend only on the block and the selection size, never on the pool.
struct BlockPlan {
    std::vector<uint64_t> samples;
    bool all_samples = false;
    size_t block = 1;
    size_t group = 1;
    size_t sub_block = 1;
    PoolRef pool;

    void set_block(uint64_t block_rows, size_t rows) {
        block = block_size(block_rows, rows);
        const size_t n_sel = std::max<size_t>(samples.size(), 1);
        group = std::clamp<size_t>(kGroupCells / n_sel, 1, block);
        sub_block = std::min(block, group * kGroupsPerSubBlock);
    }
    size_t groups_per_sub_block() const { return (sub_block + group - 1) / group; }
};

// The decode buffers: one group's slice per thread slot of the pool (a worker decodes a group into its own slice
// and multiplies it at once, so the slice stays in its cache), and the BLAS dimensions of a call. Sizes are
// checked for overflow before anything is allocated.
struct BlockBuffers {
    std::unique_ptr<float[]> buf;  // every value is written before it is read: no zero-filling
    size_t slots = 1;
    size_t slot_cells = 0;
    int n_sel = 0;

    float* slice_of_this_thread() const {
        const int slot = current_worker_slot();
        if (slot < 0 || static_cast<size_t>(slot) >= slots) internal_failure("packed block loop: thread slot out of range");
        return buf.get() + static_cast<size_t>(slot) * slot_cells;
    }
};

Result<BlockBuffers> make_block_buffers(const BlockPlan& plan, const char* what) {
    BlockBuffers b;
    b.slots = static_cast<size_t>(run_in_pool(plan.pool, [] { return current_pool_concurrency(); }));
    TV_ASSIGN(b.slot_cells, buffer_elems(plan.group, plan.samples.size(), what));
    TV_ASSIGN(const size_t cells, buffer_elems(b.slots, b.slot_cells, what));
    TV_ASSIGN(b.n_sel, blas_dim(plan.samples.size(), "sample_indices length"));
    TV_TRY(blas_dim(plan.group, "block_rows"));
    b.buf.reset(new (std::nothrow) float[std::max<size_t>(cells, 1)]);
    if (!b.buf) return memory_error(std::string(what) + ": out of memory");
    return b;
}

// The shared block loop. Each block is walked in sub-blocks; the rows of a sub-block are decoded in parallel in
// groups of plan.group rows with fixed boundaries, a group into the slice of the thread that takes it (row i of the
// group at slice + i·n_sel), and group_done(lo, hi, slice, g) runs on that thread right after group g of the
// sub-block (rows [lo, hi)) is decoded. consume(lo, rows) then runs on the calling thread for the whole
// sub-block. After each block, Ctrl+C is polled on the calling thread (spaced by time) once max(64·block, 1)
// rows have passed since the last poll. table_for_row(r) gives row r's four single-precision values.
template <class TableFn, class GroupDone, class Consume>
Status run_packed_blocks(const PackedGenotypeMatrix& m, const BlockPlan& plan, const BlockBuffers& bufs,
                         TableFn&& table_for_row, GroupDone&& group_done, Consume&& consume, Interaction& inter) {
    const size_t n_sel = plan.samples.size();
    const uint8_t* codes = bed_byte_lut().codes;
    // Whatever a signal handler raised is replaced by the interruption message.
    ProgressGate gate(inter, m.rows, {ProgressCadence::Advance, InterruptRule::AnyInterrupts, true,
                                      poll_threshold(plan.block)});
    for (size_t b0 = 0; b0 < m.rows; b0 += plan.block) {
        const size_t b1 = std::min(m.rows, b0 + plan.block);
        for (size_t s0 = b0; s0 < b1; s0 += plan.sub_block) {
            const size_t s1 = std::min(b1, s0 + plan.sub_block);
            const size_t n_groups = (s1 - s0 + plan.group - 1) / plan.group;
            run_in_pool(plan.pool, [&] {
                // Always through the scheduler (also for one group), so that every body runs in an arena slot.
                parallel_tasks(n_groups, [&](size_t g) {
                    const size_t lo = s0 + g * plan.group, hi = std::min(s1, lo + plan.group);
                    float* slice = bufs.slice_of_this_thread();
                    for (size_t r = lo; r < hi; ++r) {
                        const std::array<float, 4> table = table_for_row(r);
                        float* dst = slice + (r - lo) * n_sel;
                        if (plan.all_samples) decode_imputed_row_f32(m.row(r), m.n_samples, codes, table, dst);
                        else gather_imputed_row_f32(m.row(r), plan.samples, table, dst);
                    }
                    group_done(lo, hi, static_cast<const float*>(slice), g);
                });
            });
            consume(s0, s1 - s0);
        }
        TV_TRY(gate.poll_after_rows(b1 - b0));
    }
    return {};
}

// The checks shared by both M·alpha entries, in order, and the plan.
Result<BlockPlan> prepare_malpha(const PackedMalphaArgs& in) {
    const PackedInput& p = in.matrix;
    TV_TRY(check_n_samples(p.n_samples));
    TV_TRY(check_has_rows(p.rows));
    TV_TRY(check_packed_width(p.cols, p.n_samples));
    TV_TRY(check_row_flip_maf(p.row_flip.size, p.row_maf.size, p.rows));
    BlockPlan plan;
    TV_ASSIGN(plan.samples, check_sample_indices(in.sample_indices.value_or(ArrayArg<int64_t>()), p.n_samples, true));
    if (in.alpha.size != plan.samples.size())
        return runtime_error("alpha length mismatch: got " + std::to_string(in.alpha.size) + ", expected " +
                             std::to_string(plan.samples.size()) + " (len(sample_indices))");
    TV_ASSIGN(plan.pool, pool_for_threads(in.threads));
    plan.all_samples = is_all_samples(plan.samples, p.n_samples);
    plan.set_block(in.block_rows, p.rows);
    return plan;
}

template <class TableFn>
Result<std::vector<double>> packed_malpha_core(const PackedMalphaArgs& in, TableFn&& table_for_row,
                                               Interaction& inter) {
    TV_ASSIGN(const BlockPlan plan, prepare_malpha(in));
    const PackedGenotypeMatrix m = in.matrix.matrix();
    TV_ASSIGN(BlockBuffers bb, make_block_buffers(plan, "packed_malpha_f64"));
    TV_ASSIGN(auto alpha32, try_alloc_vector<float>(plan.samples.size(), "packed_malpha_f64"));
    for (size_t k = 0; k < alpha32.size(); ++k) alpha32[k] = static_cast<float>(in.alpha.data[k]);
    TV_ASSIGN(auto y, try_alloc_vector<float>(m.rows, "packed_malpha_f64"));
    TV_ASSIGN(auto out, try_alloc_vector<double>(m.rows, "packed_malpha_f64"));

    // Per group, y = slice·alpha32: the slice is the column-major n_sel × rows matrix, so its transpose times
    // alpha32. Each y entry is one row's product, whatever the grouping.
    auto product = [&](size_t lo, size_t hi, const float* slice, size_t) {
        const int nr = static_cast<int>(hi - lo);
        blas_sgemv_as_gemm(Trans::Yes, nr, bb.n_sel, slice, bb.n_sel, alpha32.data(), bb.n_sel, 0.0f, y.data() + lo,
                           nr);
    };
    auto widen = [&](size_t lo, size_t rows) {
        for (size_t r = lo; r < lo + rows; ++r) out[r] = static_cast<double>(y[r]);
    };
    TV_TRY(run_packed_blocks(m, plan, bb, table_for_row, product, widen, inter));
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

Result<std::vector<double>> run_packed_malpha_f64(const PackedMalphaArgs& in, Interaction& inter) {
    const bool* flip = in.matrix.row_flip.data;
    const float* maf = in.matrix.row_maf.data;
    return packed_malpha_core(
        in, [&](size_t r) { return imputed_value_table<float>(flip[r], 2.0f * maf[r]); }, inter);
}

Result<std::vector<double>> run_packed_malpha_mode_f64(const PackedMalphaModeArgs& in, Interaction& inter) {
    TV_ASSIGN(const MalphaMode mode, parse_malpha_mode(in.mode));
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

Result<std::vector<double>> run_cross_grm_times_alpha_packed_f64(const CrossGrmTimesAlphaPackedArgs& in,
                                                                 Interaction& inter) {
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
    TV_ASSIGN(plan.samples, check_sample_indices(in.sample_indices.value_or(ArrayArg<int64_t>()), p.n_samples, true));
    TV_ASSIGN(plan.pool, pool_for_threads(in.threads));
    plan.all_samples = is_all_samples(plan.samples, p.n_samples);
    plan.set_block(in.block_rows, p.rows);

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
    // Per group g of a sub-block, its single-precision sums over its rows: part_a[g·n_sel + k] and part_b.
    const size_t groups = plan.groups_per_sub_block();
    TV_ASSIGN(const size_t part_cells, buffer_elems(groups, n_sel, what));
    TV_ASSIGN(auto part_a, try_alloc_vector<float>(part_cells, what));
    TV_ASSIGN(auto part_b, try_alloc_vector<float>(part_cells, what));
    TV_ASSIGN(auto acc_a, try_alloc_vector<double>(n_sel, what));
    TV_ASSIGN(auto acc_b, try_alloc_vector<double>(n_sel, what));

    // The slice is the column-major n_sel × rows matrix: t = slice·(the group's per-row weights).
    auto products = [&](size_t lo, size_t hi, const float* slice, size_t g) {
        const int nr = static_cast<int>(hi - lo);
        blas_sgemv_as_gemm(Trans::No, bb.n_sel, nr, slice, bb.n_sel, a32.data() + lo, nr, 0.0f,
                           part_a.data() + g * n_sel, bb.n_sel);
        blas_sgemv_as_gemm(Trans::No, bb.n_sel, nr, slice, bb.n_sel, mu32.data() + lo, nr, 0.0f,
                           part_b.data() + g * n_sel, bb.n_sel);
    };
    // The group sums, widened, join the double-precision totals in row order on the calling thread.
    auto accumulate = [&](size_t, size_t rows) {
        const size_t used = (rows + plan.group - 1) / plan.group;
        for (size_t g = 0; g < used; ++g) {
            const float* pa = part_a.data() + g * n_sel;
            const float* pb = part_b.data() + g * n_sel;
            for (size_t k = 0; k < n_sel; ++k) {
                acc_a[k] = acc_a[k] + static_cast<double>(pa[k]);
                acc_b[k] = acc_b[k] + static_cast<double>(pb[k]);
            }
        }
    };
    const bool* flip = m.row_flip;
    const float* maf = m.row_maf;
    TV_TRY(run_packed_blocks(
        m, plan, bb, [&](size_t r) { return imputed_value_table<float>(flip[r], 2.0f * maf[r]); }, products,
        accumulate, inter));

    const double s = in.alpha_sum;
    const double c = in.mean_sq * s - in.mean_malpha;
    const double v = 1.0 / in.m_var_sum;
    std::vector<double> pred = std::move(acc_a);
    for (size_t k = 0; k < n_sel; ++k) pred[k] = ((pred[k] - acc_b[k] * s) + c) * v;
    return pred;
}

}  // namespace tavrel
