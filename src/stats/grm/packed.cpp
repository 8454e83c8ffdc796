// The packed GRM: checks, settings, and the single-precision core that decodes block k + 1 on a scoped thread while
// block k is accumulated.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/checked.hpp"
#include "base/env.hpp"
#include "base/progress.hpp"
#include "math/blas/blas.hpp"
#include "stats/grm/grm.hpp"
#include "stats/pipeline.hpp"

namespace tavrel {

namespace {

// The checks of check_grm_packed_args before the full-sample denominator, and the source they validate.
Result<GrmPackedInput> grm_packed_input(const GrmPackedArgs& args) {
    // Each check returns its failure before anything is built, and the sample indices are checked
    // only after the matrix shape, packed width and the row_flip and row_maf lengths have passed.
    TV_TRY(check_n_samples(args.matrix.n_samples));
    TV_TRY(check_grm_method(args.method));
    TV_TRY(check_has_rows(args.matrix.rows));
    TV_TRY(check_packed_width(args.matrix.cols, args.matrix.n_samples));
    TV_TRY(check_row_flip_maf(args.matrix.row_flip.size, args.matrix.row_maf.size, args.matrix.rows));
    GrmPackedInput in;
    // Explicit indices go through check_sample_indices against n_samples; without them every
    // sample is selected.
    if (args.sample_indices) {
        TV_ASSIGN(in.samples, check_sample_indices(*args.sample_indices, args.matrix.n_samples, true));
    } else {
        TV_ASSIGN(in.samples, all_sample_indices(args.matrix.n_samples));
    }
    in.rows = args.matrix.rows;
    GrmPackedSource& s = in.source;
    s.packed = args.matrix.packed;
    s.bytes_per_row = args.matrix.cols;
    s.n_samples = args.matrix.n_samples;
    s.row_flip = args.matrix.row_flip.data;
    s.row_maf = args.matrix.row_maf.data;
    s.samples = in.samples;
    // full_sample later decides two things: whether the method-1 denominator comes from row_maf up
    // front or from per-row variances summed while decoding, and whether block sizing reserves
    // per-thread scratch.
    s.full_sample = is_all_samples(in.samples, args.matrix.n_samples);
    // Stored as an int; the later stages test method == 1 for the centred path and treat any other
    // value as dividing by the row count.
    s.method = static_cast<int>(args.method);
    return in;
}

}  // namespace

// Extends grm_packed_input with the method-1 full-sample denominator, computed once from row_maf
// before anything is allocated, so a bad denominator fails before any block is decoded.
Result<GrmPackedInput> check_grm_packed_args(const GrmPackedArgs& args) {
    TV_ASSIGN(GrmPackedInput in, grm_packed_input(args));
    const GrmPackedSource& s = in.source;
    // For a subset or for method 2, initial_denominator keeps its default and is not read on those
    // paths.
    if (s.full_sample && args.method == 1) {
        in.initial_denominator = grm_full_sample_denominator(args.matrix.row_maf.data, args.matrix.rows);
        // The negated comparison also rejects NaN, since NaN > 0 is false; zero, negative and
        // infinite sums fail too.
        if (!(in.initial_denominator > 0.0) || !std::isfinite(in.initial_denominator))
            return runtime_error(std::string(kMsgCenteredDenominator));
    }
    return in;
}

// With overlap, decode threads come out of the total and BLAS gets the rest. For example, total 8
// gives 2 decode threads (per grm_decode_threads) and 6 BLAS threads; without overlap, BLAS gets
// all 8 and decoding uses 1.
Result<GrmPackedSettings> resolve_grm_packed_settings(const GrmPackedArgs& args, const GrmPackedInput& in) {
    GrmPackedSettings st;
    st.total_threads = grm_total_threads(args.threads);
    st.overlap = grm_overlap_enabled();
    st.decode_threads = grm_decode_threads(st.total_threads, st.overlap);
    TV_ASSIGN(st.decode_pool, cached_thread_pool(st.decode_threads));
    TV_ASSIGN(st.lead_pool, pool_for_threads(args.threads));
    if (st.overlap)
        st.blas_threads = st.decode_threads > st.total_threads ? 0 : st.total_threads - st.decode_threads;
    else
        st.blas_threads = st.total_threads;
    // Keeps at least one BLAS thread even when decoding takes every thread.
    st.blas_threads = std::max<uint64_t>(st.blas_threads, 1);
    // A subset reserves scratch for the full n_samples, which grm_block_size subtracts from its
    // byte budget; a full sample reserves none.
    const uint64_t scratch_samples = in.source.full_sample ? 0 : args.matrix.n_samples;
    // block_cols and rows are raised to at least 1, so the cap inside grm_block_size is never
    // zero.
    st.block_rows = static_cast<size_t>(grm_block_size(std::max<uint64_t>(args.block_cols, 1),
                                                       std::max<uint64_t>(args.matrix.rows, 1), in.samples.size(),
                                                       scratch_samples, st.total_threads));
    // Read here only for the stage-timing line; grm_block_size reads the same variable on its own.
    st.block_target_mb = read_env_f64("TQ_GRM_PACKED_BLOCK_TARGET_MB").value_or(64.0);
    st.stage_timing = read_env_switch("TQ_GRM_PACKED_STAGE_TIMING");
    st.beta0 = read_env_flag_onyes("TQ_GRM_PACKED_CBLAS_BETA0");
    TV_ASSIGN(st.mode, read_grm_accum_mode("TQ_GRM_PACKED_ACCUM"));
    // A progress_every of 0 means one report per block.
    st.progress_step = args.progress_every != 0 ? args.progress_every : st.block_rows;
    return st;
}

namespace {

// One block buffer with its variance slots.
struct BlockBuffer {
    // Holds up to block_rows × n decoded values; variance has one slot per row of the block.
    std::vector<float> values;
    std::vector<double> variance;
};

// The rows [start, end) of a decoded block.
struct RowRange {
    // Half-open, so end - start is the row count of the block.
    size_t start = 0, end = 0;
};

// Reports after each block once progress_step rows have passed since the last report, and after the last block;
// Ctrl+C is checked there also without a callback.
ProgressRules grm_block_progress(uint64_t step) {
    return {ProgressCadence::Advance, InterruptRule::KeyboardInterrupt, true, step};
}

}  // namespace

// Double-buffered: decode fills buf[slot] for the next range while consume accumulates the other
// slot into K. Rows are cut into ranges of block_rows; for example, m=1000 and block_rows=300 give
// [0,300), [300,600), [600,900), [900,1000). st is non-const because an Auto mode is replaced by
// the chosen mode.
Result<std::vector<float>> grm_packed_core_f32(const GrmPackedInput& in, GrmPackedSettings& st, Interaction& inter) {
    const GrmPackedSource& src = in.source;
    const size_t m = in.rows;
    const size_t n = src.n_sel();
    // Sets BLAS to blas_threads for the scope of this call.
    BlasThreadGuard blas_threads(st.blas_threads);
    const auto t_start = StageClock::now();

    // K needs n × n cells and each block buffer block_rows × n; both sizes go through buffer_elems
    // before anything is allocated.
    TV_ASSIGN(const size_t k_cells, buffer_elems(n, n, "grm_packed_f32"));
    TV_ASSIGN(const size_t block_cells, buffer_elems(st.block_rows, n, "grm_packed_f32"));
    TV_ASSIGN(auto K, try_alloc_vector<float>(k_cells, "grm_packed_f32"));
    // Two buffers let one block be decoded while the other is consumed; the slot index given to
    // each stage selects the buffer.
    BlockBuffer buf[2];
    for (BlockBuffer& b : buf) {
        TV_ASSIGN(b.values, try_alloc_vector<float>(block_cells, "grm_packed_f32"));
        TV_ASSIGN(b.variance, try_alloc_vector<double>(st.block_rows, "grm_packed_f32"));
    }
    // Called once before the pipeline starts; its return value is not used here.
    bed_byte_lut();

    BlockPipelineOptions opt;
    opt.first_pool = st.lead_pool;
    opt.decode_pool = st.decode_pool;
    // Overlap needs more than one block, more than one thread and the switch on; with a single
    // block there is nothing to decode ahead.
    opt.overlap = st.block_rows < m && st.total_threads > 1 && st.overlap;
    opt.worker_failed = kMsgDecodeWorkerPanicked;
    StageTimes times;
    ProgressGate progress(inter, m, grm_block_progress(st.progress_step));
    // Used only for method 1 on a subset.
    double denominator = 0;
    // Each decode advances next_start, so successive decodes take successive ranges.
    size_t next_start = 0;
    // Tells the accumulator that K has no earlier contribution; cleared in the after stage of the
    // first block.
    bool first = true;
    TV_TRY(run_block_pipeline<RowRange>(opt, times, BlockStages{
        .decode = [&](int slot, const PoolRef& pool) -> Result<RowRange> {
            // The last range is cut short at m.
            const RowRange r{next_start, std::min(next_start + st.block_rows, m)};
            // The empty braces pass no totals span; this build does not keep per-row totals.
            TV_TRY(decode_grm_block(buf[slot].values, buf[slot].variance, {}, src, r.start, r.end, pool));
            next_start = r.end;
            return r;
        },
        .is_last = [&](const RowRange& r) { return r.end >= m; },
        .before = [](const RowRange&) { return Status(); },
        .consume = [&](int slot, const RowRange& r) -> Status {
            const BlockBuffer& b = buf[slot];
            const size_t rows = r.end - r.start;
            // Auto is resolved on the first consumed block, from that block's values. The choice
            // is stored back into st, so later blocks and the timing line use the concrete mode.
            if (st.mode == GrmAccumMode::Auto) {
                TV_ASSIGN(st.mode, choose_grm_accum_mode(b.values.data(), b.values.size(), rows, n));
            }
            return accumulate_grm_block_f32(st.mode, K.data(), b.values.data(), rows, n, first, st.beta0);
        },
        .after = [&](int slot, const RowRange& r) -> Status {
            // Only subset method-1 builds need these per-row variances; the full sample already
            // has its denominator.
            if (!src.full_sample && src.method == 1)
                for (size_t j = 0; j < r.end - r.start; ++j) denominator += buf[slot].variance[j];
            first = false;
            // Receives the rows done so far; a failing status ends the pipeline.
            return progress.report(r.end);
        },
    }));
    // Kept for the timing line below.
    const bool overlap = opt.overlap;

    double d;
    // Method 1 uses the up-front denominator for the full sample and the summed variances for a
    // subset. Any other method divides by the row count, e.g. m=500 divides every cell by 500.
    if (src.method == 1) {
        d = src.full_sample ? in.initial_denominator : denominator;
        if (!(d > 0.0) || !std::isfinite(d)) return runtime_error(std::string(kMsgSubsetDenominator));
    } else {
        d = static_cast<double>(m);
    }
    // Runs on the lead pool after every block has been accumulated.
    TV_TRY(scale_mirror_grm_f32(K.data(), n, d, st.lead_pool));

    if (st.stage_timing) {
        // Written to stderr as one line, only when the timing switch is on.
        std::string line = "GRM stage timing: " + stage_timing_text(times, seconds_since(t_start), "gemm", true) +
                           ", row_step=" + std::to_string(st.block_rows) +
                           ", block_target_mb=" + fixed_decimals(st.block_target_mb, 1) +
                           ", n_samples=" + std::to_string(n) +
                           ", full_sample=" + (src.full_sample ? "yes" : "no") +
                           ", threads_total=" + std::to_string(st.total_threads) +
                           ", decode_threads=" + std::to_string(st.decode_threads) +
                           ", blas_threads=" + std::to_string(st.blas_threads) + ", overlap=" +
                           (overlap ? "on" : "off") + ", accum=" + grm_accum_mode_label(st.mode) + "\n";
        std::fputs(line.c_str(), stderr);
    }
    return K;
}

// Validation, then settings, then the core; a failure at any step returns before the next.
Result<std::vector<float>> run_grm_packed_f32(const GrmPackedArgs& args, Interaction& inter) {
    TV_ASSIGN(GrmPackedInput in, check_grm_packed_args(args));
    TV_ASSIGN(GrmPackedSettings st, resolve_grm_packed_settings(args, in));
    return grm_packed_core_f32(in, st, inter);
}

// ---- with statistics ------------------------------------------------------------------------------------------

Result<GrmStatsSettings> resolve_grm_stats_settings(const GrmPackedArgs& args, const GrmPackedInput& in) {
    GrmStatsSettings st;
    // Kept as given, so 0 still reaches grm_block_size, which resolves it to the hardware count.
    // This path has no decode/BLAS split and uses one pool.
    st.threads = args.threads;
    TV_ASSIGN(st.pool, pool_for_threads(args.threads));
    const uint64_t scratch_samples = in.source.full_sample ? 0 : args.matrix.n_samples;
    st.block_rows = static_cast<size_t>(grm_block_size(std::max<uint64_t>(args.block_cols, 1),
                                                       std::max<uint64_t>(args.matrix.rows, 1), in.samples.size(),
                                                       scratch_samples, args.threads));
    // A progress_every of 0 means one report per block.
    st.progress_step = args.progress_every != 0 ? args.progress_every : st.block_rows;
    st.beta0 = read_env_flag_onyes("TQ_GRM_PACKED_CBLAS_BETA0");
    return st;
}

namespace {

// The block loop shared by both precisions: decode on the pool, then accumulate on the calling thread.
template <class T, class Decode, class Accumulate, class ScaleMirror>
Result<GrmWithStats<T>> grm_stats_core(const GrmPackedInput& in, const GrmStatsSettings& st, Interaction& inter,
                                       const char* what, Decode&& decode, Accumulate&& accumulate,
                                       ScaleMirror&& scale_mirror) {
    // Sequential: each block is decoded on the pool and accumulated before the next decode,
    // reusing one block buffer. Per-row dosage totals are copied into dosage_totals at the block's
    // row offset, so it ends with one entry per row in row order.
    const GrmPackedSource& src = in.source;
    const size_t m = in.rows;
    const size_t n = src.n_sel();
    // A threads value of 0 becomes 1 BLAS thread here, unlike grm_total_threads, which would use
    // the hardware count.
    BlasThreadGuard blas_threads(std::max<uint64_t>(st.threads, 1));
    TV_ASSIGN(const size_t k_cells, buffer_elems(n, n, what));
    TV_ASSIGN(const size_t block_cells, buffer_elems(st.block_rows, n, what));
    GrmWithStats<T> out;
    TV_ASSIGN(out.K, try_alloc_vector<T>(k_cells, what));
    TV_ASSIGN(auto block, try_alloc_vector<T>(block_cells, what));
    TV_ASSIGN(out.dosage_totals, try_alloc_vector<double>(m, what));
    bed_byte_lut();

    double denominator = 0.0;
    ProgressGate progress(inter, m, grm_block_progress(st.progress_step));
    for (size_t start = 0; start < m; start += st.block_rows) {
        const size_t end = std::min(start + st.block_rows, m);
        const size_t k = end - start;
        // variance and totals are allocated for each block at its own size k, so the last, shorter
        // block needs no trimming.
        TV_ASSIGN(auto variance, try_alloc_vector<double>(k, what));
        TV_ASSIGN(auto totals, try_alloc_vector<double>(k, what));
        TV_TRY(decode(std::span<T>(block), std::span<double>(variance), std::span<double>(totals), start, end));
        // start == 0 marks the first block, the one that has no earlier contribution in K.
        TV_TRY(accumulate(out.K, block.data(), k, n, start == 0));
        if (!src.full_sample && src.method == 1)
            for (size_t j = 0; j < k; ++j) denominator += variance[j];
        // The offset is cast to ptrdiff_t for iterator arithmetic.
        std::copy(totals.begin(), totals.end(), out.dosage_totals.begin() + static_cast<ptrdiff_t>(start));
        TV_TRY(progress.report(end));
    }
    // Same denominator rule as the single-precision core, but the value is also returned to the
    // caller in out.
    if (src.method == 1) {
        out.denominator = src.full_sample ? in.initial_denominator : denominator;
        if (!(out.denominator > 0.0) || !std::isfinite(out.denominator))
            return runtime_error(std::string(kMsgSubsetDenominator));
    } else {
        out.denominator = static_cast<double>(m);
    }
    TV_TRY(scale_mirror(out.K.data(), n, out.denominator, st.pool));
    return out;
}

}  // namespace

// Uses grm_packed_input directly, so no full-sample denominator is checked. Each row's mean is its
// decoded total divided by n, and centred_energy is the sum over all rows of the squared decoded
// values, in double precision.
Result<GrmCentring> run_grm_packed_centring(const GrmPackedArgs& args, Interaction& inter) {
    TV_ASSIGN(const GrmPackedInput in, grm_packed_input(args));
    const GrmPackedSource& src = in.source;
    const size_t m = in.rows;
    const size_t n = src.n_sel();
    const char* what = "grm_packed_centring";
    TV_ASSIGN(const PoolRef pool, pool_for_threads(args.threads));
    // Blocks of about 32 MiB of decoded values; the decoded rows themselves are not kept.
    const size_t block_rows = std::clamp<size_t>((size_t{1} << 22) / std::max<size_t>(n, 1), 1, m);
    // Example: n=1000 gives 4194304 / 1000 = 4194 rows per block, lowered to m if there are fewer
    // rows; a huge n still gets 1 row.
    TV_ASSIGN(const size_t block_cells, buffer_elems(block_rows, n, what));
    TV_ASSIGN(auto block, try_alloc_vector<double>(block_cells, what));
    TV_ASSIGN(auto variance, try_alloc_vector<double>(block_rows, what));
    TV_ASSIGN(auto energy, try_alloc_vector<double>(block_rows, what));
    GrmCentring out;
    TV_ASSIGN(out.means, try_alloc_vector<double>(m, what));
    bed_byte_lut();
    ProgressGate progress(inter, m, grm_block_progress(block_rows));
    for (size_t start = 0; start < m; start += block_rows) {
        const size_t end = std::min(start + block_rows, m);
        // The decoder writes row totals straight into out.means; they become means at the end.
        const std::span<double> totals(out.means.data() + start, end - start);
        TV_TRY(decode_grm_block_f64(block, variance, totals, src, start, end, pool));
        // Each row's sum over its samples in order, one task per row; the rows are added in order below, so the
        // total does not depend on the pool.
        run_in_pool(pool, [&] {
            parallel_ranges(0, end - start, [&](size_t lo, size_t hi) {
                for (size_t j = lo; j < hi; ++j) {
                    // Row j of the block starts at j × n.
                    const double* z = block.data() + j * n;
                    double e = 0.0;
                    for (size_t k = 0; k < n; ++k) e += z[k] * z[k];
                    energy[j] = e;
                }
            });
        });
        for (size_t j = 0; j < end - start; ++j) out.centred_energy += energy[j];
        TV_TRY(progress.report(end));
    }
    // n is the selected sample count, so a row total of 300 over 1000 samples gives a mean of 0.3.
    for (double& v : out.means) v /= static_cast<double>(n);
    return out;
}

// Float variant; its accumulate lambda changes first when beta0 is set.
Result<GrmWithStats<float>> run_grm_packed_f32_with_stats(const GrmPackedArgs& args, Interaction& inter) {
    TV_ASSIGN(GrmPackedInput in, check_grm_packed_args(args));
    TV_ASSIGN(const GrmStatsSettings st, resolve_grm_stats_settings(args, in));
    const GrmPackedSource& src = in.source;
    return grm_stats_core<float>(
        in, st, inter, "grm_packed_f32_with_stats",
        [&](std::span<float> block, std::span<double> var, std::span<double> totals, size_t lo, size_t hi) {
            // Writes the block, per-row variances and per-row dosage totals for rows [lo, hi).
            return decode_grm_block(block, var, totals, src, lo, hi, st.pool);
        },
        [&](std::vector<float>& K, const float* Z, size_t k, size_t n, bool first) {
            // With beta0 the scratch is added on every block: K starts at zero, so that equals a copy.
            return syrk_accumulate_f32(K.data(), Z, k, n, st.beta0 ? false : first, st.beta0);
        },
        scale_mirror_grm_f32);
}

// Double variant: first is passed unchanged, and K goes to the accumulator as the vector itself.
Result<GrmWithStats<double>> run_grm_packed_f64_with_stats(const GrmPackedArgs& args, Interaction& inter) {
    TV_ASSIGN(GrmPackedInput in, check_grm_packed_args(args));
    TV_ASSIGN(const GrmStatsSettings st, resolve_grm_stats_settings(args, in));
    const GrmPackedSource& src = in.source;
    return grm_stats_core<double>(
        in, st, inter, "grm_packed_f64_with_stats",
        [&](std::span<double> block, std::span<double> var, std::span<double> totals, size_t lo, size_t hi) {
            return decode_grm_block_f64(block, var, totals, src, lo, hi, st.pool);
        },
        [&](std::vector<double>& K, const double* Z, size_t k, size_t n, bool first) {
            return syrk_accumulate_f64(K, Z, k, n, first, st.beta0);
        },
        scale_mirror_grm_f64);
}

}  // namespace tavrel
