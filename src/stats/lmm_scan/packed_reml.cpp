#include "stats/lmm_scan/packed_reml.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <utility>

#include "base/checked.hpp"
#include "base/env.hpp"
#include "base/pool.hpp"
#include "base/progress.hpp"
#include "io/gfreader/assoc_tsv.hpp"
#include "stats/lmm/kernels.hpp"
#include "stats/lmm/null_fit.hpp"
#include "stats/lmm_scan/packed_decode.hpp"
#include "stats/lmm_scan/raw_scans.hpp"
#include "stats/lmm_scan/rotate_rows.hpp"
#include "stats/lmm_scan/variant_tests.hpp"
#include "stats/pipeline.hpp"

namespace tavrel {

namespace {

// Rows per formatting piece of a table block: fixed, so the text does not depend on the pool.
constexpr size_t kFormatPieceRows = 256;

// Everything the scan body reads, fixed by the checks: the decode source, the rotated null data, the search and
// the blocking. Borrowed arrays stay owned by the caller; the validated lists and the sample mapping live here.
struct RemlPackedJob {
    RemlPackedJob() = default;
    RemlPackedJob(const RemlPackedJob&) = delete;  // `rows` points into the job itself
    RemlPackedJob& operator=(const RemlPackedJob&) = delete;

    PackedRowSource rows;  // points into row_list and mapping
    std::vector<uint64_t> row_list;
    SampleMapping mapping;
    size_t m = 0;  // selected rows
    SpectralNullData null;  // s, the basis of xcov and the residual of y_rot
    SpectralData data;      // null.data
    const float* u_t = nullptr;
    RemlVariantSearch search;
    std::optional<double> init;
    std::optional<double> nullml;
    size_t cols = 3;
    size_t block_rows = 1;
    size_t step = 1;
    PoolRef pool;  // the default pool when null
    bool timing = false;
};

std::string packed_width_text(size_t got, uint64_t expected) {
    return "packed second dimension mismatch: got " + std::to_string(got) + ", expected " + std::to_string(expected);
}

std::string sample_length_text(size_t got, size_t expected) {
    return "sample_indices length mismatch: got " + std::to_string(got) + ", expected " + std::to_string(expected);
}

std::string y_length_text(size_t n, uint64_t n_samples) {
    return "len(y_rot)=" + std::to_string(n) + " must equal n_samples=" + std::to_string(n_samples) +
           " when sample_indices is not provided";
}

// The checks shared by both scans, in their order; `meta` (the table variant's site lists) is checked after the
// row arrays. Fills the job except the pool and the timing switch.
Status check_reml_packed(const LmmRemlAssocPackedArgs& a, const AssocTsvMeta* meta, RemlPackedJob& job) {
    const PackedInput& in = a.matrix;
    TV_TRY(check_n_samples(in.n_samples));
    const double low = a.low.value_or(kPackedRemlDefaultLow);
    if (!(low < a.high)) return runtime_error(std::string(kBoundsMessage));
    if (!(std::isfinite(a.tol) && a.tol > 0.0)) return runtime_error(std::string(kPackedRemlTolMessage));
    TV_ASSIGN(job.rows.model, require_genetic_model(a.model));
    if (a.init_log10_lbd && std::isfinite(*a.init_log10_lbd))
        job.init = std::min(a.high, std::max(low, *a.init_log10_lbd));
    // Cannot wrap, unlike (n_samples + 3) / 4.
    const uint64_t width = in.n_samples / 4 + (in.n_samples % 4 != 0);
    if (in.cols != width) return runtime_error(packed_width_text(in.cols, width));
    TV_ASSIGN(const size_t m, select_packed_rows(in, a.row_indices, job.row_list));
    if (in.row_flip.size != m || in.row_maf.size != m)
        return runtime_error(std::string(kPackedRemlRowArraysMessage));
    if (meta) TV_TRY(check_assoc_tsv_meta(*meta, m));
    TV_TRY(check_contiguous(a.y_rot.contiguous));
    const size_t n = a.y_rot.size;
    if (n == 0) return runtime_error(std::string(kPackedRemlEmptyYMessage));
    TV_TRY(check_contiguous(a.s.contiguous));
    if (a.s.size != n) return runtime_error(std::string(kEigenLengthMessage));
    if (a.sample_indices) {
        TV_TRY(check_contiguous(a.sample_indices->contiguous));
        if (a.sample_indices->size != n) return runtime_error(sample_length_text(a.sample_indices->size, n));
        TV_ASSIGN(const std::vector<uint64_t> samples, check_sample_indices(*a.sample_indices, in.n_samples, false));
        TV_ASSIGN(job.mapping, make_sample_mapping(samples));
    } else if (n != in.n_samples) {
        return runtime_error(y_length_text(n, in.n_samples));
    }
    if (a.xcov.rows != n) return runtime_error(std::string(kPackedRemlXcovRowsMessage));
    const size_t p = a.xcov.cols;
    if (!(p + 1 < n)) return runtime_error(std::string(kTooFewSamplesMessage));
    if (a.u_t.rows != n || a.u_t.cols != n) return runtime_error(std::string(kUtSquareMessage));

    PackedRowSource& src = job.rows;
    src.packed = in.packed;
    TV_ASSIGN(src.packed_len, buffer_elems(in.rows, in.cols, "packed"));
    src.bytes_per_row = in.cols;
    src.row_flip = in.row_flip.data;
    src.row_flip_len = m;
    src.row_maf = in.row_maf.data;
    src.row_maf_len = m;
    if (a.row_indices) {
        src.row_indices = job.row_list.data();
        src.row_indices_len = m;
    }
    src.n = n;
    src.identity = job.mapping.identity;
    src.positions = job.mapping.identity ? nullptr : &job.mapping.positions;
    job.m = m;
    TV_ASSIGN(job.null, spectral_null_data(a.s.data, a.xcov.values, a.y_rot.data, n, p));
    job.data = job.null.data;
    job.u_t = a.u_t.values;
    job.search = RemlVariantSearch{low, a.high, a.tol, a.max_iter};
    job.nullml = a.nullml;
    job.cols = a.nullml ? 4 : 3;
    job.block_rows = static_cast<size_t>(std::max<uint64_t>(a.rotate_block_rows, 1));
    job.step = a.progress_every > 0 ? static_cast<size_t>(a.progress_every) : job.block_rows;
    return {};
}

// The pool, then the timing switch (read afresh at every call).
Status finish_reml_job(const LmmRemlAssocPackedArgs& a, RemlPackedJob& job) {
    TV_ASSIGN(job.pool, pool_for_threads(a.threads));
    job.timing = read_env_flag(kPackedRemlTimingSwitch.data());
    return {};
}

// One inner block: selected rows [first, first + rows).
struct InnerBlock {
    size_t first = 0;
    size_t rows = 0;
    bool ends_step = false;  // the block ends a progress step
};

// The decoded and rotated rows of one block (buffer rows: min(block rows, progress step, m_sel), at least 1).
struct RemlBuffers {
    std::vector<float> decoded, rotated;
};

Result<RemlBuffers> make_reml_buffers(const RemlPackedJob& job) {
    const size_t rows = rotation_buffer_rows(std::min(job.block_rows, job.step), job.m);
    TV_ASSIGN(const size_t elems, buffer_elems(rows, job.data.n, "packed REML block"));
    RemlBuffers b;
    TV_ASSIGN(b.decoded, try_alloc_vector<float>(elems, "packed REML block"));
    TV_ASSIGN(b.rotated, try_alloc_vector<float>(elems, "packed REML block"));
    return b;
}

// The stage seconds of the timing line.
struct RemlStageTimes {
    StageTimes pipeline;  // decode, and everything done with a decoded block
    double proj = 0.0;
    double assoc = 0.0;
    double tsv = 0.0;
};

std::string timing_part(std::string_view name, double seconds, double total) {
    const double percent = total > 0.0 ? 100.0 * seconds / total : 0.0;
    return std::string(name) + "=" + fixed_decimals(seconds, 3) + "s (" + fixed_decimals(percent, 1) + "%), ";
}

void print_reml_timing(const RemlPackedJob& job, const RemlStageTimes& t, double total, bool with_tsv) {
    const double decode = t.pipeline.decode;
    const double other = std::max(0.0, total - decode - t.proj - t.assoc - (with_tsv ? t.tsv : 0.0));
    std::string line = "LMM packed timing: " + timing_part("decode", decode, total) +
                       timing_part("proj", t.proj, total) + timing_part("assoc", t.assoc, total);
    if (with_tsv) line += timing_part("tsv", t.tsv, total);
    line += timing_part("other", other, total) + "total=" + fixed_decimals(total, 3) + "s, rows=" +
            std::to_string(job.m) + ", n=" + std::to_string(job.data.n) +
            ", threads=" + std::to_string(pool_workers(job.pool)) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// Rotates the block's decoded rows by U' on the job's pool: one product for a small block or a single worker,
// else chunks of rows (rotation_chunk_rows) in parallel; every product is the same whatever the split.
void rotate_reml_block(const RemlPackedJob& job, RemlBuffers& b, size_t rows) {
    const size_t chunk = rotation_chunk_rows(rows, pool_workers(job.pool));
    run_in_pool(job.pool, [&] {
        rotate_rows_by_ut(b.decoded.data(), rows, job.data.n, job.u_t, chunk, b.rotated.data());
    });
}

// The REML test of every rotated row of the block into out (rows × cols), on the job's pool in runs of
// kWarmStartRunRows rows: each run widens its rows into its own column and chains the searches' start points.
void test_reml_block(const RemlPackedJob& job, const RemlBuffers& b, size_t rows, double* out) {
    const size_t n = job.data.n;
    run_in_pool(job.pool, [&] {
        parallel_chunks(0, rows, kWarmStartRunRows, [&](size_t lo, size_t hi) {
            std::vector<double> column(n);
            SpectralWorkspace ws;
            std::optional<double> start = job.init;
            for (size_t i = lo; i < hi; ++i) {
                const float* r = b.rotated.data() + i * n;
                for (size_t j = 0; j < n; ++j) column[j] = static_cast<double>(r[j]);
                const RemlVariantResult res = reml_variant_test(column, job.data, job.search, job.nullml, ws, start);
                start = res.log10_lbd;
                res.test.store(std::span<double>(out + i * job.cols, job.cols));
            }
        });
    });
}

// The block loop on the scan pipeline: each inner block (never crossing a progress step) is decoded on the default
// pool, rotated and tested into results(block) (its rows × cols output), then handed to emit(block); after it,
// Ctrl+C is checked, and at the end of a progress step the callback is called with (end, m_sel).
template <class Results, class Emit>
Status run_reml_blocks(const RemlPackedJob& job, RemlBuffers& b, RemlStageTimes& times, Interaction& inter,
                       Results&& results, Emit&& emit) {
    if (job.m == 0) return {};
    ProgressGate gate(inter, job.m, {ProgressCadence::Multiple, InterruptRule::Unchanged, true, job.step});
    size_t next = 0;
    BlockPipelineOptions opt;  // decode on the default pool, after the block before it
    return run_block_pipeline<InnerBlock>(opt, times.pipeline, BlockStages{
        .decode = [&](int, const PoolRef&) -> Result<InnerBlock> {
            const size_t step_end = std::min(job.m, (next / job.step + 1) * job.step);
            InnerBlock block{next, std::min(job.block_rows, step_end - next), false};
            block.ends_step = block.first + block.rows == step_end;
            decode_packed_block_f32(job.rows, block.first, block.rows,
                                    std::span<float>(b.decoded.data(), block.rows * job.data.n), nullptr);
            next += block.rows;
            return block;
        },
        .is_last = [&](const InnerBlock& block) { return block.first + block.rows >= job.m; },
        .before = [](const InnerBlock&) { return Status(); },
        .consume = [&](int, const InnerBlock& block) -> Status {
            auto t0 = StageClock::now();
            rotate_reml_block(job, b, block.rows);
            times.proj += seconds_since(t0);
            t0 = StageClock::now();
            test_reml_block(job, b, block.rows, results(block));
            times.assoc += seconds_since(t0);
            return emit(block);
        },
        .after = [&](int, const InnerBlock& block) -> Status {
            if (block.ends_step) return gate.report(block.first + block.rows, true);
            return gate.poll();
        },
    });
}

}  // namespace

Result<RemlPackedResult> run_lmm_reml_assoc_packed(const LmmRemlAssocPackedArgs& a, Interaction& inter) {
    RemlPackedJob job;
    TV_TRY(check_reml_packed(a, nullptr, job));
    RemlPackedResult out;
    out.rows = job.m;
    out.cols = job.cols;
    TV_ASSIGN(const size_t cells, buffer_elems(job.m, job.cols, "lmm_reml_assoc_packed_f32"));
    TV_ASSIGN(out.values, try_alloc_vector<double>(cells, "lmm_reml_assoc_packed_f32"));
    TV_TRY(finish_reml_job(a, job));

    const auto t_start = StageClock::now();
    TV_ASSIGN(RemlBuffers b, make_reml_buffers(job));
    RemlStageTimes times;
    TV_TRY(run_reml_blocks(
        job, b, times, inter, [&](const InnerBlock& block) { return out.values.data() + block.first * job.cols; },
        [](const InnerBlock&) { return Status(); }));
    if (job.timing) print_reml_timing(job, times, seconds_since(t_start), false);
    return out;
}

Result<uint64_t> run_lmm_reml_assoc_packed_to_tsv(const LmmRemlAssocPackedToTsvArgs& a, Interaction& inter) {
    RemlPackedJob job;
    const AssocTsvMeta& meta = a;
    TV_TRY(check_reml_packed(a, &meta, job));
    TV_TRY(finish_reml_job(a, job));

    const auto t_start = StageClock::now();
    TV_ASSIGN(RemlBuffers b, make_reml_buffers(job));
    const size_t buffer_rows = b.decoded.size() / job.data.n;
    TV_ASSIGN(const size_t cells, buffer_elems(buffer_rows, job.cols, "packed REML results"));
    TV_ASSIGN(std::vector<double> block_out, try_alloc_vector<double>(cells, "packed REML results"));
    const bool with_plrt = job.nullml.has_value();
    RemlStageTimes times;
    AssocTableSink table(a.out_tsv, buffer_rows, kFormatPieceRows, AssocTsvWriterOptions{.with_plrt = with_plrt});
    Status scan = run_reml_blocks(
        job, b, times, inter, [&](const InnerBlock&) { return block_out.data(); },
        [&](const InnerBlock& block) -> Status {
            const auto t0 = StageClock::now();
            table.format(job.pool, block.rows, [&](size_t lo, size_t hi, std::string& text) -> uint64_t {
                for (size_t i = lo; i < hi; ++i) {
                    const size_t r = block.first + i;
                    const double* v = block_out.data() + i * job.cols;
                    append_assoc_tsv_row(text, meta.chrom[r], meta.pos[r], meta.allele0[r], meta.allele1[r],
                                         AssocTsvStats{job.rows.row_maf[r], v[0], v[1], v[2], with_plrt ? v[3] : 0.0},
                                         with_plrt);
                }
                return hi - lo;
            });
            Status sent = table.send();
            times.tsv += seconds_since(t0);
            return sent;
        });
    const auto t0 = StageClock::now();
    TV_TRY(table.finish(std::move(scan)));
    times.tsv += seconds_since(t0);
    if (job.timing) print_reml_timing(job, times, seconds_since(t_start), true);
    return static_cast<uint64_t>(job.m);
}

}  // namespace tavrel
