/*
 * Runs the packed fixed-ratio FaST-LMM scan, either into an array of four values per variant or
 * into a tab-separated table. prepare_job checks the arguments in a fixed order, builds the design
 * with a leading intercept, reduces it to its column space, gathers U', projects y and the basis,
 * fits or takes λ and the null likelihoods, and fills the decode source. scan_blocks walks the
 * selected rows in inner blocks cut at progress boundaries: each block is decoded, rotated by U'
 * and tested against the fixed-ratio null, and its results go to an emit callback. The array entry
 * point writes into its result buffer, while the table entry point formats and sends each block to
 * a sink whose finish receives the scan's status.
 */
#include "stats/lmm_scan/packed_fastlmm.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>
#include <string>

#include "base/checked.hpp"
#include "base/env.hpp"
#include "base/pool.hpp"
#include "base/progress.hpp"
#include "io/gfreader/assoc_tsv.hpp"
#include "math/linalg/fixed_effects.hpp"
#include "math/linalg/linalg.hpp"
#include "stats/lmm/brent.hpp"
#include "stats/lmm/kernels.hpp"
#include "stats/lmm/null_fit.hpp"
#include "stats/lmm_scan/packed_decode.hpp"
#include "stats/lmm_scan/rotate_rows.hpp"
#include "stats/lmm_scan/variant_tests.hpp"
#include "stats/pipeline.hpp"

namespace tavrel {

namespace {

// The two float32 block buffers of a scan stay within 64 MiB (unless one row is larger).
constexpr uint64_t kBlockBufferBytes = uint64_t{1} << 26;
// Rows per formatting piece of a table block: fixed, so the text does not depend on the pool.
constexpr size_t kFormatPieceRows = 256;
// Four doubles per variant: the variant test stores them and the table row reads them as r[0] to
// r[3].
constexpr size_t kResultColumns = 4;

// For example, got_expected("x row count mismatch", 9, 10) gives "x row count mismatch: got 9,
// expected 10".
std::string got_expected(std::string_view what, uint64_t got, uint64_t expected) {
    return std::string(what) + ": got " + std::to_string(got) + ", expected " + std::to_string(expected);
}

// Everything a scan body reads, built by the checks and the set-up with the null fit.
struct FastlmmPackedJob {
    // An empty selection means no row list, so position r reads packed row r.
    std::vector<uint64_t> row_selection;
    // The selected sample columns, one per entry of y; every column in order when no
    // sample_indices are given.
    std::vector<uint64_t> samples;
    SampleMapping mapping;
    PackedRowSource source;
    std::vector<double> s_plus;  // k entries; the model reads the first n
    std::vector<float> ut;       // n × n
    Projection projection;
    size_t n = 0, p = 0, m = 0;
    FastlmmNullValues null;
    bool explained = false;    // the covariates explain y to rounding (column_space.hpp)
    double reml_offset = 0.0;  // REML on X less REML on the basis
    PoolRef pool;  // null: the default pool
    uint64_t threads = 0;
    // The rows between progress reports; equal to m (at least 1) when progress is off, so the walk
    // is then a single outer block.
    uint64_t block_rows = 1;
    bool timing = false;

    // The decode source with its pointers into this job (set where the job rests: it is built by value).
    PackedRowSource rows() const {
        PackedRowSource src = source;
        src.row_indices = row_selection.empty() ? nullptr : row_selection.data();
        src.positions = mapping.identity ? nullptr : &mapping.positions;
        return src;
    }

    SpectralData data() const {
        return SpectralData{s_plus.data(), projection.utx.data(), projection.uty.data(), n, p};
    }
};

// The checks in their order and the set-up up to the null fit. meta: the table texts (table variant only).
Result<FastlmmPackedJob> prepare_job(const FastlmmAssocPackedF32Args& a, const AssocTsvMeta* meta) {
    FastlmmPackedJob job;
    // The bounds matter only when λ is searched, so a fixed λ skips this check.
    if (!a.fixed_lbd && !(a.low < a.high)) return runtime_error(std::string(kBoundsMessage));
    if (!(std::isfinite(a.tol) && a.tol > 0.0)) return runtime_error(std::string(kMsgTolPositive));
    if (!(std::isfinite(a.tau) && a.tau >= 0.0)) return runtime_error(std::string(kMsgTauFinite));
    const PackedInput& in = a.matrix;
    TV_TRY(check_n_samples(in.n_samples));
    TV_ASSIGN(const GeneticModel model, require_genetic_model(a.model));
    // Each packed row must be exactly as wide as the sample count needs.
    const uint64_t bpr = packed_bytes_per_row(in.n_samples);
    if (in.cols != bpr) return runtime_error(got_expected("packed second dimension mismatch", in.cols, bpr));
    TV_ASSIGN(const size_t m, select_packed_rows(in, a.row_indices, job.row_selection));
    // row_flip and row_maf hold one entry per selected position, not per packed row.
    TV_TRY(check_row_array_length("row_flip", in.row_flip.size, m));
    TV_TRY(check_row_array_length("row_maf", in.row_maf.size, m));
    if (meta) TV_TRY(check_assoc_tsv_meta(*meta, m));
    TV_TRY(check_contiguous(a.y.contiguous));
    const size_t n = a.y.size;
    if (n == 0) return runtime_error(std::string(kMsgYEmpty));
    if (a.sample_indices) {
        TV_TRY(check_contiguous(a.sample_indices->contiguous));
        if (a.sample_indices->size != n)
            return runtime_error(got_expected("sample_indices length mismatch", a.sample_indices->size, n));
        TV_ASSIGN(job.samples, validate_indices(a.sample_indices->span(), in.n_samples, "sample_indices"));
    } else {
        if (n != in.n_samples)
            return runtime_error("len(y)=" + std::to_string(n) + " must equal n_samples=" +
                                 std::to_string(in.n_samples) + " when sample_indices is not provided");
        TV_ASSIGN(job.samples, all_sample_indices(in.n_samples));
    }
    TV_ASSIGN(job.mapping, make_sample_mapping(job.samples));
    // u is indexed by packed sample, so it must have a row for every sample, not only for the
    // selected ones.
    if (a.u.rows != in.n_samples) return runtime_error(got_expected("u row count mismatch", a.u.rows, in.n_samples));
    const size_t k = a.u.cols;
    if (k == 0) return runtime_error(std::string(kMsgUNoComponent));
    TV_TRY(check_contiguous(a.s.contiguous));
    if (a.s.size != k) return runtime_error(got_expected("s length mismatch", a.s.size, k));
    // gather_ut_from_u reads n components of every selected row, so fewer than n components is
    // refused here as an argument error.
    if (k < n)
        return runtime_error("u must provide full-rank eigenvectors for packed fixed-lambda scan: got k=" +
                             std::to_string(k) + ", expected >= n=" + std::to_string(n));
    TV_ASSIGN(job.s_plus, try_alloc_vector<double>(k, "s"));
    for (size_t j = 0; j < k; ++j) {
        double v = static_cast<double>(a.s.data[j]);
        if (a.tau != 0.0) v += a.tau;
        // The sum with tau is checked, so a finite s plus a huge tau can still fail.
        if (!std::isfinite(v)) return runtime_error(std::string(kMsgSTauNonFinite));
        job.s_plus[j] = v;
    }
    size_t q = 0;
    if (a.x) {
        if (a.x->rows != n) return runtime_error(got_expected("x row count mismatch", a.x->rows, n));
        q = a.x->cols;
    }
    // One column more than the covariates, for the intercept.
    const size_t p = q + 1;
    // The null fit needs n > p, and each variant test adds one column, so it needs n > p + 1. For
    // example, n = 5 with 3 covariates gives p = 4, which passes the first check and fails the
    // second.
    if (!(n > p))
        return runtime_error("n must be > p for null model: n=" + std::to_string(n) + ", p=" + std::to_string(p));
    if (!(n > p + 1))
        return runtime_error("n must be > p+1 for SNP tests: n=" + std::to_string(n) + ", p=" + std::to_string(p));
    if (!a.u.c_contiguous) return runtime_error(std::string(kMsgUOrder));
    if (a.x && !a.x->c_contiguous) return runtime_error(std::string(kMsgXOrder));

    TV_ASSIGN(const size_t x_cells, buffer_elems(n, p, "X"));
    TV_ASSIGN(std::vector<double> xmat, try_alloc_vector<double>(x_cells, "X"));
    // Column 0 is the intercept and the covariates follow it shifted by one; with no x, q is 0 and
    // x is never read.
    for (size_t i = 0; i < n; ++i) {
        xmat[i * p] = 1.0;
        for (size_t c = 0; c < q; ++c) xmat[i * p + 1 + c] = a.x->data[i * q + c];
    }
    // The fixed effects by their column space, in float64 before the float32 rotation: U' rotates the basis and
    // y's residual, and the scan tests every variant against them.
    TV_TRY(check_finite_argument(a.y.span(), "y"));
    // The basis can have fewer than p columns, so job.p below takes cs.rank and not p.
    TV_ASSIGN(const ColumnSpaceData cs, column_space_data(xmat, n, p, a.y.span(), n, "x", "y"));
    // With threads = 0 the pool stays null, which means the default pool.
    if (a.threads > 0) {
        TV_ASSIGN(job.pool, cached_thread_pool(a.threads));
    }
    TV_ASSIGN(job.ut, gather_ut_from_u(a.u.data, a.u.rows, k, job.samples, job.pool));
    TV_ASSIGN(job.projection, project_by_ut(job.ut, n, cs.y, cs.x, cs.rank, job.pool));
    job.n = n;
    job.p = cs.rank;
    job.m = m;
    job.explained = cs.explained;
    job.reml_offset = cs.reml_offset;

    // The null fit, on the first n eigenvalues.
    NullLikelihood null_model(job.data(), job.explained);
    double x_hat = 0.0;
    // A fixed λ sets x_hat directly. Otherwise Brent minimises the negative REML over log10 λ in
    // [low, high], and reml0 is the optimum moved from the basis to X.
    if (a.fixed_lbd) {
        const double lbd = *a.fixed_lbd;
        if (!(std::isfinite(lbd) && lbd > 0.0)) return runtime_error(std::string(kMsgFixedLbd));
        x_hat = std::log10(lbd);
        job.null.lbd = lbd;
    } else {
        const BrentResult best = brent_minimize_log10_lbd(
            [&](double x) { return -null_model.reml(x); }, a.low, a.high, std::nullopt, a.tol, a.max_iter);
        x_hat = best.x;
        job.null.lbd = std::pow(10.0, x_hat);
        job.null.reml0 = reml_on_design(-best.fx, job.reml_offset, kLogLikeFailure);
    }
    // A fixed_ml0 replaces the fitted ML; otherwise ML is evaluated at x_hat in either case.
    if (a.fixed_ml0) {
        if (!std::isfinite(*a.fixed_ml0)) return runtime_error(std::string(kMsgFixedMl0));
        job.null.ml0 = *a.fixed_ml0;
    } else {
        job.null.ml0 = null_model.ml(x_hat);
    }
    // With a fixed λ, reml0 is evaluated at that λ after ml0 has been set.
    if (a.fixed_lbd) job.null.reml0 = reml_on_design(null_model.reml(x_hat), job.reml_offset, kLogLikeFailure);
    // This also catches a searched optimum whose power of ten overflows to infinity or underflows
    // to 0.
    if (!(std::isfinite(job.null.lbd) && job.null.lbd > 0.0)) return runtime_error(std::string(kMsgInvalidLambda));

    PackedRowSource& src = job.source;
    src.packed = in.packed;
    src.packed_len = in.rows * in.cols;
    src.bytes_per_row = in.cols;
    src.row_flip = in.row_flip.data;
    src.row_flip_len = in.row_flip.size;
    src.row_maf = in.row_maf.data;
    src.row_maf_len = in.row_maf.size;
    src.row_indices_len = job.row_selection.size();
    src.n = n;
    src.model = model;
    src.identity = job.mapping.identity;
    job.threads = a.threads;
    // progress_every sets the outer block; without it the whole selection is one block.
    job.block_rows = a.progress_every > 0 ? a.progress_every : std::max<uint64_t>(m, 1);
    job.timing = read_env_flag(kFastlmmTimingSwitch.data());
    return job;
}

// Seconds of the three steps of every block, and of formatting and handing over the table's texts.
struct FastlmmClocks {
    double decode = 0.0, proj = 0.0, assoc = 0.0, tsv = 0.0;
};

void print_timing_line(const FastlmmClocks& c, double total, const FastlmmPackedJob& job) {
    auto part = [&](std::string_view name, double s) {
        const double pct = total > 0.0 ? 100.0 * s / total : 0.0;
        return std::string(name) + "=" + fixed_decimals(s, 3) + "s (" + fixed_decimals(pct, 1) + "%)";
    };
    // The time not covered by the four clocks, clamped at 0 so rounding cannot make it negative.
    const double other = std::max(0.0, total - c.decode - c.proj - c.assoc - c.tsv);
    const uint64_t threads = job.threads > 0 ? job.threads : default_pool_workers();
    const std::string line = "FaST-LMM packed timing: " + part("decode", c.decode) + ", " + part("proj", c.proj) +
                             ", " + part("assoc", c.assoc) + ", " + part("tsv", c.tsv) + ", " + part("other", other) +
                             ", total=" + fixed_decimals(total, 3) + "s, rows=" + std::to_string(job.m) +
                             ", n=" + std::to_string(job.n) + ", threads=" + std::to_string(threads) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// One inner block of the walk: positions [first, first + rows); ends_outer when a progress report follows it.
struct InnerBlock {
    size_t first = 0;
    size_t rows = 0;
    bool ends_outer = false;
};

// The scan: blocks of the selected rows through the pipeline (decode, rotation, tests), emit(block, results)
// taking each block's rows of 4 results; Ctrl+C checked after every block, progress after every outer block.
template <class Emit>
Status scan_blocks(const FastlmmPackedJob& job, const FixedRatioNull& null, Interaction& inter, FastlmmClocks& clk,
                   std::span<double> array_out, Emit&& emit) {
    const size_t m = job.m, n = job.n;
    if (m == 0) return {};
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // Two float32 buffers take 8 bytes per sample per row, and the product saturates instead of
    // overflowing. For example, n = 1,000,000 gives 8,000,000 bytes per row, so 67,108,864 /
    // 8,000,000 = 8 rows fit.
    const uint64_t eight_n = n > kMax / 8 ? kMax : 8 * n;
    const uint64_t fit = std::max<uint64_t>(1, kBlockBufferBytes / eight_n);
    // An inner block is no larger than the progress block, the memory budget or the whole
    // selection.
    const size_t inner = static_cast<size_t>(std::min<uint64_t>(std::min<uint64_t>(job.block_rows, fit), m));
    TV_ASSIGN(const size_t cells, buffer_elems(inner, n, "packed fastlmm block"));
    TV_ASSIGN(std::vector<float> decoded, try_alloc_vector<float>(cells, "packed fastlmm block"));
    TV_ASSIGN(std::vector<float> rotated, try_alloc_vector<float>(cells, "packed fastlmm block"));
    std::vector<double> results;
    // The own results buffer is needed only when there is no array to write into, that is on the
    // table path.
    if (array_out.empty()) {
        TV_ASSIGN(results, try_alloc_vector<double>(inner * kResultColumns, "packed fastlmm results"));
    }
    const uint64_t block_rows = job.block_rows;
    const size_t rotation_threads = job.threads > 0 ? job.threads : default_pool_workers();
    ProgressGate gate(inter, m, {ProgressCadence::Advance, InterruptRule::Unchanged, true, block_rows});
    const PackedRowSource source = job.rows();

    size_t cursor = 0;
    StageTimes times;
    BlockPipelineOptions options;  // decode and rotation on the default pool, one step after another
    auto stages = BlockStages{
        [&](int, const PoolRef& pool) -> Result<InnerBlock> {
            // The inner block is clipped to the end of its outer block, so progress reports fall
            // on outer boundaries. For example, with block_rows 1000, inner 300 and cursor 900,
            // the outer block is 0 to 1000 and the inner block takes 100 rows and ends it.
            const size_t outer_start = cursor - cursor % block_rows;
            const size_t outer_end = outer_start + static_cast<size_t>(std::min<uint64_t>(block_rows, m - outer_start));
            InnerBlock b{cursor, std::min(inner, outer_end - cursor), false};
            b.ends_outer = b.first + b.rows == outer_end;
            decode_packed_block_f32(source, b.first, b.rows, decoded, pool);
            cursor += b.rows;
            return b;
        },
        [&](const InnerBlock& b) { return b.first + b.rows == m; },
        [&](const InnerBlock&) { return Status{}; },
        [&](int, const InnerBlock& b) -> Status {
            auto t0 = StageClock::now();
            // The rotation runs on the default pool, cut into chunks sized by the scan's thread
            // count.
            run_in_pool(nullptr, [&] {
                rotate_rows_by_ut(decoded.data(), b.rows, n, job.ut.data(),
                                  rotation_chunk_rows(b.rows, rotation_threads), rotated.data());
            });
            clk.proj += seconds_since(t0);
            t0 = StageClock::now();
            // On the array path each block writes at its own rows of the output; on the table path
            // each block reuses the same results buffer.
            double* out = array_out.empty() ? results.data() : array_out.data() + b.first * kResultColumns;
            run_in_pool(job.pool, [&] {
                parallel_ranges(0, b.rows, [&](size_t lo, size_t hi) {
                    // One scratch per range, so ranges running in parallel share no buffers.
                    VariantTestScratch scratch(job.p);
                    for (size_t i = lo; i < hi; ++i) {
                        const std::span<const float> g(rotated.data() + i * n, n);
                        fixed_ratio_variant_test(g, null, job.null.ml0, scratch)
                            .store(std::span<double>(out + i * kResultColumns, kResultColumns));
                    }
                });
            });
            clk.assoc += seconds_since(t0);
            // Results are emitted before progress, so a report or an interrupt comes after the
            // block's rows are handed over.
            TV_TRY(emit(b, static_cast<const double*>(out)));
            // At an outer boundary progress is reported; otherwise only an interrupt is polled.
            if (b.ends_outer) return gate.report(b.first + b.rows, true);
            return gate.poll();
        },
        [&](int, const InnerBlock&) { return Status{}; },
    };
    Status st = run_block_pipeline<InnerBlock>(options, times, stages);
    // The decode time comes from the pipeline's stage times, not from the stage lambda.
    clk.decode += times.decode;
    return st;
}

Result<FixedRatioNull> scan_null(const FastlmmPackedJob& job) {
    return fixed_ratio_null_packed(job.data(), job.null.lbd,
                                   FixedRatioMessages{kMsgPackedNonPositive, kMsgPackedNotSpd, kMsgPackedDf});
}

}  // namespace

// The result holds m × 4 values, and no block is scanned when no row is selected.
Result<FastlmmPackedArrayResult> run_fastlmm_assoc_packed(const FastlmmAssocPackedF32Args& a, Interaction& inter) {
    TV_ASSIGN(const FastlmmPackedJob job, prepare_job(a, nullptr));
    FastlmmPackedArrayResult r;
    r.null = job.null;
    r.rows = job.m;
    TV_ASSIGN(const size_t cells, buffer_elems(job.m, kResultColumns, "fastlmm_assoc_packed_f32"));
    TV_ASSIGN(r.values, try_alloc_vector<double>(cells, "fastlmm_assoc_packed_f32"));

    const auto start = StageClock::now();
    FastlmmClocks clk;
    TV_ASSIGN(const FixedRatioNull null, scan_null(job));
    if (job.m > 0) {
        TV_TRY(scan_blocks(job, null, inter, clk, r.values, [](const InnerBlock&, const double*) { return Status{}; }));
    }
    if (job.timing) print_timing_line(clk, seconds_since(start), job);
    return r;
}

Result<FastlmmNullValues> run_fastlmm_assoc_packed_to_tsv(const FastlmmAssocPackedF32ToTsvArgs& a,
                                                          Interaction& inter) {
    // The table texts are part of the arguments and are checked against m inside prepare_job.
    const AssocTsvMeta& meta = a;
    TV_ASSIGN(const FastlmmPackedJob job, prepare_job(a, &meta));
    const auto start = StageClock::now();
    FastlmmClocks clk;
    // The sink is sized for one outer block of rows, and at least one row.
    const size_t max_rows = static_cast<size_t>(std::min<uint64_t>(job.block_rows, std::max<size_t>(job.m, 1)));
    AssocTableSink table(a.out_tsv, max_rows, kFormatPieceRows);
    // Run as a lambda so that a failing null fit or scan still reaches table.finish with its
    // status.
    Status scan = [&]() -> Status {
        TV_ASSIGN(const FixedRatioNull null, scan_null(job));
        return scan_blocks(job, null, inter, clk, {}, [&](const InnerBlock& b, const double* v) -> Status {
            const auto t0 = StageClock::now();
            table.format(job.pool, b.rows, [&](size_t lo, size_t hi, std::string& text) -> uint64_t {
                for (size_t i = lo; i < hi; ++i) {
                    // The block row maps back to its selected position, which indexes the table
                    // texts and row_maf.
                    const size_t k = b.first + i;
                    const double* r = v + i * kResultColumns;
                    append_assoc_tsv_row(text, meta.chrom[k], meta.pos[k], meta.allele0[k], meta.allele1[k],
                                         AssocTsvStats{a.matrix.row_maf.data[k], r[0], r[1], r[2], r[3]}, true);
                }
                // The count of rows formatted in this piece.
                return hi - lo;
            });
            Status sent = table.send();
            clk.tsv += seconds_since(t0);
            return sent;
        });
    }();
    const auto t_join = StageClock::now();
    TV_TRY(table.finish(std::move(scan)));
    clk.tsv += seconds_since(t_join);
    if (job.timing) print_timing_line(clk, seconds_since(start), job);
    // Only the null values are returned; the variant results live in the table.
    return job.null;
}

}  // namespace tavrel
