// The streamed GRM of a BED fileset: job set-up from the arguments and switches, the three block decoders, the
// optional pre-statistics pass, and the core that accumulates block k while a scoped thread decodes block k + 1.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>


#include "base/checked.hpp"
#include "base/env.hpp"
#include "base/progress.hpp"
#include "io/gfreader/bed_load.hpp"
#include "math/blas/blas.hpp"
#include "stats/grm/grm.hpp"
#include "stats/pipeline.hpp"

namespace tavrel {

// Only NaN is refused here; finite values outside the valid ranges are accepted and later clamped
// by make_grm_stream_job (maf to [0, 0.5], missing rate to [0, 1]).
Status check_grm_thresholds(float maf_threshold, float max_missing_rate) {
    if (std::isnan(maf_threshold)) return value_error(std::string(kMsgMafRange));
    if (std::isnan(max_missing_rate)) return value_error(std::string(kMsgMissingRange));
    return {};
}

namespace {

// Below this many samples the automatic mode decodes serially.
constexpr uint64_t kDefaultParDecodeMinSamples = 2048;
// Default byte budget per block, applied across both block buffers (see the row estimate below).
constexpr double kDefaultStreamBlockTargetMb = 1024.0;
constexpr uint64_t kDefaultStreamBlockMaxRows = 65536;
constexpr double kDefaultDecodeBatchMb = 32.0;
// The pre-statistics pass polls for an interrupt once every this many variants, not on every row.
constexpr uint64_t kPrestatSignalEvery = 16384;

// A setting that is a valid unsigned integer other than 0.
std::optional<uint64_t> read_env_positive_u64(const char* name) {
    const auto v = read_env_u64(name);
    // A zero is treated like an unset variable, so callers fall back to their default through
    // value_or.
    if (!v || *v == 0) return std::nullopt;
    return v;
}

// A MiB setting in bytes: the variable when positive and finite, else the default.
uint64_t read_env_mib_bytes(const char* name, double default_mib) {
    const auto v = read_env_f64(name);
    const double mib = (v && *v > 0.0 && std::isfinite(*v)) ? *v : default_mib;
    // A conversion failure becomes 0, which callers read as "no byte budget": the block size falls
    // back to the column cap, and the decode batch to its 64-row floor.
    return mib_to_bytes(mib).value_or(0);
}

// Parallel decoding: "1", "on", "yes", "true" on; "0", "no", "off", "false" off; anything else auto.
enum class ParDecode { On, Off, Auto };
ParDecode read_par_decode() {
    const auto v = env_get_utf8("TQ_GRM_STREAM_PAR_DECODE");
    if (!v) return ParDecode::Auto;
    // Surrounding whitespace and case are ignored, so " On " counts as on.
    const std::string s = ascii_lower(trim_unicode_ws(*v));
    if (s == "1" || s == "on" || s == "yes" || s == "true") return ParDecode::On;
    if (s == "0" || s == "no" || s == "off" || s == "false") return ParDecode::Off;
    return ParDecode::Auto;
}

}  // namespace

// Opens the fileset and settles every size and switch the core needs: block rows, decode batch
// rows, progress step, the thread split between decoding and BLAS, the pools and the accumulation
// mode.
Result<GrmStreamJob> make_grm_stream_job(const GrmStreamArgs& args) {
    GrmStreamJob job;
    if (args.mmap_window_mb) {
        TV_ASSIGN(job.file, open_bed_file_windowed(args.prefix, *args.mmap_window_mb));
    } else {
        TV_ASSIGN(job.file, open_bed_file(args.prefix));
    }
    const bool windowed = job.file.windowed();
    job.n = job.file.n_samples;
    job.m = job.file.n_snps;
    // Both counts must be non-zero before the row estimates below divide by n and compare against
    // m.
    if (job.n == 0) return runtime_error(std::string(kMsgBedSampleCountZero));
    if (job.m == 0) return runtime_error(std::string(kMsgBedSnpCountZero));
    job.method = args.method;
    job.maf = std::min(std::max(args.maf_threshold, 0.0f), 0.5f);
    job.max_missing = std::min(std::max(args.max_missing_rate, 0.0f), 1.0f);

    job.total_threads = grm_total_threads(args.threads);
    const bool overlap_on = grm_overlap_enabled();
    // Any value for the variable, including 0, marks the split as fixed; otherwise the core times
    // the first block and chooses the split itself.
    job.decode_threads_fixed = read_env_u64("TQ_GRM_DECODE_THREADS").has_value();
    // A windowed mapping always decodes serially on one thread.
    const uint64_t d0 = windowed ? 1 : grm_decode_threads(job.total_threads, overlap_on);
    if (windowed) {
        job.par_decode = false;
    } else {
        switch (read_par_decode()) {
            case ParDecode::On: job.par_decode = true; break;
            case ParDecode::Off: job.par_decode = false; break;
            case ParDecode::Auto:
                // For example, with the default threshold, 1000 samples decode serially and 5000
                // in parallel.
                job.par_decode = job.n >= read_env_positive_u64("TQ_GRM_STREAM_PAR_DECODE_MIN_SAMPLES")
                                               .value_or(kDefaultParDecodeMinSamples);
                break;
        }
    }
    // The argument's column count, clamped to [1, m], serves as the upper bound on rows per block.
    const uint64_t cap = std::min(std::max<uint64_t>(args.block_cols, 1), job.m);
    if (read_env_flag_onyes("TQ_GRM_STREAM_BLOCK_EXACT")) {
        job.row_step = cap;
    } else if (const auto rows = read_env_positive_u64("TQ_GRM_STREAM_BLOCK_ROWS")) {
        job.row_step = std::min(*rows, job.m);
    } else {
        const uint64_t target = read_env_mib_bytes("TQ_GRM_STREAM_BLOCK_TARGET_MB", kDefaultStreamBlockTargetMb);
        if (target == 0) {
            job.row_step = cap;
        } else {
            // Each row costs 8 · n bytes, one float row in each of the two block buffers. For
            // example, 1024 MiB with n = 10000 gives 1073741824 / 80000 = 13421 rows, which the
            // max-rows setting and the cap can lower further.
            const uint64_t rows = std::max<uint64_t>(target / saturating_mul(8, job.n), 1);
            const uint64_t max_rows =
                read_env_positive_u64("TQ_GRM_STREAM_BLOCK_MAX_ROWS").value_or(kDefaultStreamBlockMaxRows);
            job.row_step = std::max<uint64_t>(1, std::min({max_rows, rows, cap}));
        }
    }
    if (const auto batch = read_env_positive_u64("TQ_GRM_STREAM_DECODE_BATCH_ROWS")) {
        job.decode_batch_rows = std::min(*batch, job.row_step);
    } else {
        const uint64_t bytes = read_env_mib_bytes("TQ_GRM_STREAM_DECODE_BATCH_MB", kDefaultDecodeBatchMb);
        // Rows per decode batch are bytes / (4 · n), kept between 64 and 4096 and never above
        // row_step. For example, 32 MiB with n = 10000 gives 838 rows, while n = 1000 gives 8388,
        // capped to 4096.
        job.decode_batch_rows =
            std::min<uint64_t>({4096, job.row_step, std::max<uint64_t>(64, bytes / saturating_mul(4, job.n))});
    }
    job.progress_step = args.progress_every != 0 ? args.progress_every : job.row_step;
    // Overlap needs a second block. Without it, or when the split is timed on the first block (decoded and
    // accumulated on every thread), BLAS starts with all T threads.
    const uint64_t T = job.total_threads;
    // m > row_step means at least two blocks, so there is a next block to decode while the current
    // one is accumulated.
    job.overlap = T >= 2 && overlap_on && job.m > job.row_step;
    job.decode_threads = job.overlap && job.decode_threads_fixed && job.par_decode ? d0 : 1;
    // A timed split keeps decode_threads at 1 and blas_threads at T here; the calibration in the
    // core overwrites both once it picks the split.
    job.blas_threads = job.overlap && job.decode_threads_fixed ? std::max<uint64_t>(T - job.decode_threads, 1) : T;
    // Only a fixed split decodes later blocks on a pool of its own; a timed split builds its pool once it is chosen.
    if (job.overlap && job.decode_threads_fixed && job.par_decode && d0 >= 2) {
        TV_ASSIGN(job.decode_pool, cached_thread_pool(d0));
    }
    // The lead pool decodes the first block and is also used for the final scaling.
    TV_ASSIGN(job.lead_pool, pool_for_threads(args.threads));
    job.beta0 = read_env_flag_onyes("TQ_GRM_PACKED_CBLAS_BETA0");
    TV_ASSIGN(job.mode, read_grm_accum_mode("TQ_GRM_STREAM_ACCUM"));
    // Pre-statistics are refused for windowed files because decode_prestat_block reads rows
    // directly and fails on a windowed mapping.
    job.prestat = read_env_default_on("TQ_GRM_STREAM_PRESTAT_CORE").value_or(false) && !windowed;
    job.stage_timing = read_env_switch("TQ_GRM_STREAM_STAGE_TIMING");
    return job;
}

// ---- block decoders -------------------------------------------------------------------------------------------

namespace {

// rows counts the standardized rows written into the buffer. consumed counts the variants passed
// in the file, whether kept or dropped, and drives progress. variance_sum feeds the method-1
// denominator. end marks the last block.
struct BlockDecodeResult {
    uint64_t rows = 0;
    uint64_t consumed = 0;
    double variance_sum = 0;
    bool end = false;
};

struct PrestatRecord {
    float mean = 0;
    float scale = 0;
    bool flip = false;
};

// keep lists the file row indices that passed the filters, in file order; records[i] holds the
// transform for keep[i].
struct PrestatCache {
    std::vector<uint64_t> keep;
    std::vector<PrestatRecord> records;
};

// Where the pre-statistics path stands between blocks.
struct PrestatCursor {
    // pos is the next index into the cache. last is the file row just past everything already
    // counted as consumed.
    size_t pos = 0;
    uint64_t last = 0;
};

StreamRowRule rule_of(const GrmStreamJob& job) {
    StreamRowRule r;
    r.method = job.method;
    r.maf = job.maf;
    r.max_missing = job.max_missing;
    r.eps = 1e-12;
    return r;
}

// body must tolerate concurrent calls on distinct indices whenever parallel is set.
template <class Body>
void for_each_row(const PoolRef& pool, size_t rows, bool parallel, Body&& body) {
    if (!parallel) {
        for (size_t j = 0; j < rows; ++j) body(j);
        return;
    }
    run_in_pool(pool, [&] {
        parallel_ranges(0, rows, [&](size_t lo, size_t hi) {
            for (size_t j = lo; j != hi; ++j) body(j);
        });
    });
}

// Writes the next run of cached rows into the block using their stored transforms, with no
// filtering, and advances the cursor.
BlockDecodeResult decode_prestat_block(const GrmStreamJob& job, const PoolRef& pool, std::span<float> block,
                                       const PrestatCache& cache, PrestatCursor& cur) {
    const BedFileMap& file = job.file;
    const uint64_t m = job.m, n = job.n;
    BlockDecodeResult res;
    const size_t count = cache.keep.size();
    if (cur.pos >= count) {
        // A call past the end returns an empty end block that counts any rows up to m not yet
        // counted.
        res.consumed = cur.last >= m ? 0 : m - cur.last;
        cur.last = m;
        res.end = true;
        return res;
    }
    const size_t rows = std::min<size_t>(job.row_step, count - cur.pos);
    // The caller's buffer must hold rows · n floats.
    if (rows * n > block.size()) internal_failure("decode_prestat_block: block buffer too small");
    if (file.windowed()) internal_failure("pre-stat keep index out of BED range");
    const size_t pos = cur.pos;
    for_each_row(pool, rows, job.par_decode, [&](size_t j) {
        const uint64_t r = cache.keep[pos + j];
        const uint8_t* row = r < m ? file.row_bytes(r) : nullptr;
        if (row == nullptr) internal_failure("pre-stat keep index out of BED range");
        const PrestatRecord& rec = cache.records[pos + j];
        StreamRowTransform t;
        t.mean = rec.mean;
        t.scale = rec.scale;
        t.flip = rec.flip;
        write_standardized_row(row, n, t, block.data() + j * n);
    });
    cur.pos += rows;
    // Consumed stretches to just past this block's last kept row, or to m on the final block so
    // that dropped trailing rows are counted. For example, from last = 0 with kept rows 0, 2 and
    // 5, consumed is 6.
    const uint64_t next = cache.keep[cur.pos - 1] + 1;
    const uint64_t last = (cur.pos < count && next <= m) ? next : m;
    res.consumed = last > cur.last ? last - cur.last : 0;
    cur.last = last;
    res.rows = rows;
    res.end = cur.pos >= count;
    return res;
}

// Fills the block batch by batch from the file cursor: each batch is standardized in parallel,
// then the kept rows are compacted to the front.
BlockDecodeResult decode_stream_block(GrmStreamJob& job, const PoolRef& pool, std::span<float> block) {
    BedFileMap& file = job.file;
    const uint64_t n = job.n, m = job.m;
    const uint64_t batch = std::max<uint64_t>(job.decode_batch_rows, 1);
    std::vector<uint8_t> keep(batch);
    std::vector<double> variance(batch);
    StandardizeShared shared;
    shared.map = &file;
    shared.rule = rule_of(job);
    shared.n = n;
    BlockDecodeResult res;
    uint64_t filled = 0;
    while (filled < job.row_step) {
        const uint64_t cur = file.cursor;
        if (cur >= m) break;
        // Capping by row_step - filled keeps every slot filled + k inside the block buffer.
        const uint64_t len = std::min({batch, m - cur, job.row_step - filled});
        if (len == 0) break;
        std::fill_n(keep.begin(), len, uint8_t{0});
        if (job.method == 1) std::fill_n(variance.begin(), len, 0.0);
        shared.first_row = cur;
        // Each row is written to its own slot at filled + k; a dropped row's slot is overwritten
        // by the compaction or a later batch.
        for_each_row(pool, len, true, [&](size_t k) {
            standardize_bed_row_at(shared, k, block.subspan((filled + k) * n, n), keep[k], variance[k]);
        });
        // Kept rows move down to the next free row, in file order.
        uint64_t out = filled;
        for (uint64_t k = 0; k < len; ++k) {
            if (!keep[k]) continue;
            if (out != filled + k)
                std::memmove(block.data() + out * n, block.data() + (filled + k) * n, n * sizeof(float));
            if (job.method == 1) res.variance_sum += variance[k];
            ++out;
        }
        filled = out;
        // The cursor passes the whole batch, kept rows and dropped rows alike.
        file.cursor = std::min(m, cur + len);
        res.consumed += len;
    }
    res.rows = filled;
    // A block that is not full means the file ran out. When m kept rows exactly fill the last
    // block, that block still reports end = false and the next call returns 0 rows with end set.
    res.end = filled < job.row_step;
    return res;
}

// Pulls kept rows one at a time; each read reports how many file variants it passed, including the
// ones it skipped.
BlockDecodeResult decode_serial_block(GrmStreamJob& job, std::span<float> block) {
    const StreamRowRule rule = rule_of(job);
    const uint64_t n = job.n;
    BlockDecodeResult res;
    uint64_t j = 0;
    for (;;) {
        const StandardizedRowRead r = next_bed_row_standardized(job.file, block.subspan(j * n, n), rule);
        res.consumed = saturating_add(res.consumed, r.consumed);
        if (!r.found) {
            res.rows = j;
            res.end = true;
            return res;
        }
        if (job.method == 1) res.variance_sum += r.variance;
        // A full block returns without end even if the file is exhausted; the following call then
        // yields an empty end block.
        if (++j == job.row_step) {
            res.rows = j;
            return res;
        }
    }
}

// floor(a · b / c) without overflow (c > 0).
uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c) {
    // The product is formed in 128 bits, so something like m · half cannot wrap before the
    // division.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b / c);
}

}  // namespace

Result<GrmResult> grm_stream_core_f32(GrmStreamJob& job, Interaction& inter) {
    const auto t_start = StageClock::now();
    const uint64_t n = job.n, m = job.m;
    const uint64_t T = job.total_threads;
    bool overlap = job.overlap;
    // With a timed split, the first block runs on all T threads and calibrate chooses the split
    // afterwards.
    const bool timed_split = overlap && !job.decode_threads_fixed;
    // The BLAS thread count is clamped to [1, 2147483647], the positive int range.
    BlasThreadGuard blas_threads(std::min<uint64_t>(std::max<uint64_t>(job.blas_threads, 1), 2147483647ULL));
    // Emplaced by calibrate, so the chosen BLAS thread count applies for the rest of the run.
    std::optional<BlasThreadGuard> split_blas_threads;
    TV_ASSIGN(const size_t k_cells, buffer_elems(n, n, "grm_stream_bed_f32"));
    TV_ASSIGN(const size_t block_cells, buffer_elems(n, job.row_step, "grm_stream_bed_f32"));
    TV_ASSIGN(auto K, try_alloc_vector<float>(k_cells, "grm_stream_bed_f32"));
    // A block buffer's rows are written before they are accumulated.
    UninitVector<float> buf[2];
    for (auto& b : buf) {
        TV_ASSIGN(b, try_alloc_uninit<float>(block_cells, "grm_stream_bed_f32"));
    }
    // Reports once progress_step variants have passed since the last report, and at the forced points; Ctrl+C is
    // checked there also without a callback (then spaced by time, except at the end).
    ProgressGate progress(inter, m, {ProgressCadence::Advance, InterruptRule::KeyboardInterrupt, true,
                                     job.progress_step});
    StageTimes times;
    double denominator = 0;

    PrestatCache cache;
    PrestatCursor pcur;
    // Progress is measured in m - 1 units. The pre-statistics pass covers the first half and
    // accumulation covers the rest; for example, m = 101 gives half = 50 and remaining = 50.
    const uint64_t half = (m - 1) / 2;
    if (job.prestat) {
        const auto t0 = StageClock::now();
        const StreamRowRule rule = rule_of(job);
        uint64_t seen = 0;
        while (const auto st = next_bed_row_stats(job.file)) {
            ++seen;
            if (seen % kPrestatSignalEvery == 0) TV_TRY(progress.poll());
            TV_TRY(progress.report(half == 0 ? 0 : mul_div(std::min(seen, m), half, m)));
            const auto t = stream_row_transform(st->nonmissing, st->dosage_sum, n, rule);
            // Variants without a transform are dropped from the cache and from the denominator.
            if (!t) continue;
            cache.keep.push_back(st->row);
            cache.records.push_back({t->mean, t->scale, t->flip});
            // In pre-statistics mode the method-1 denominator is summed here only; the after step
            // skips it.
            if (job.method == 1) denominator += t->v;
        }
        TV_TRY(progress.report(half, true));
        times.decode += seconds_since(t0);
        // An empty cache is refused before the pipeline, which keeps count > 0 in the decoder.
        if (cache.keep.empty()) return runtime_error(std::string(kMsgPrestatEmpty));
    }

    GrmAccumMode mode = job.mode;
    uint64_t accumulated = 0, consumed_total = 0;
    // The floor of 1 keeps mul_div from dividing by zero when there is no cache.
    const uint64_t kept_prime = std::max<uint64_t>(cache.keep.size(), 1);
    const uint64_t remaining = (m - 1) - half;
    auto progress_done = [&]() -> uint64_t {
        if (job.prestat) {
            if (half < m - 1) return half + mul_div(std::min(accumulated, kept_prime), remaining, kept_prime);
            return half;
        }
        // Without pre-statistics, progress is the consumed share of m - 1; for example, m = 101
        // with 50 consumed gives 50 · 100 / 101 = 49. Full m is reported only after the scaling.
        return m >= 2 ? mul_div(std::min(m, consumed_total), m - 1, m) : 0;
    };

    BlockPipelineOptions opt;
    opt.first_pool = job.lead_pool;
    opt.decode_pool = job.decode_pool;
    opt.overlap = overlap;
    opt.worker_failed = kMsgStreamWorkerPanicked;
    if (timed_split) {
        // Runs once, with the first block's decode and accumulate times; a result of d = 0 turns
        // overlap off for the remaining blocks.
        opt.calibrate = [&](double decode_s, double accumulate_s, BlockPipelineOptions& o) {
            const uint64_t d = grm_stream_decode_split(decode_s, accumulate_s, T, job.par_decode);
            // A serial decode needs no pool; a parallel one that cannot get its pool keeps to no overlap.
            Result<PoolRef> pool = d != 0 && job.par_decode ? cached_thread_pool(d) : Result<PoolRef>(PoolRef{});
            if (d == 0 || !pool.ok()) {
                o.overlap = overlap = false;
                o.decode_pool = job.lead_pool;
                return;
            }
            o.overlap = true;
            o.decode_pool = std::move(pool).value();
            job.decode_threads = d;
            // BLAS gets the threads the decoder does not use.
            job.blas_threads = T - d;
            split_blas_threads.emplace(job.blas_threads);
        };
    }
    // Stays true until the first non-empty block has been accumulated.
    bool first = true;
    // A block may hold no row (every row of its stretch dropped): it is not accumulated, only counted.
    TV_TRY(run_block_pipeline<BlockDecodeResult>(opt, times, BlockStages{
        .decode = [&](int slot, const PoolRef& pool) -> Result<BlockDecodeResult> {
            std::span<float> block(buf[slot]);
            // The decoder is chosen in a fixed order: cached pre-statistics first, then parallel
            // decoding, then serial decoding.
            if (job.prestat) return decode_prestat_block(job, pool, block, cache, pcur);
            if (job.par_decode) return decode_stream_block(job, pool, block);
            return decode_serial_block(job, block);
        },
        .is_last = [](const BlockDecodeResult& b) { return b.end; },
        .before = [&](const BlockDecodeResult&) { return progress.poll(); },
        .consume = [&](int slot, const BlockDecodeResult& b) -> Status {
            if (b.rows == 0) return {};
            const float* block = buf[slot].data();
            // Auto is resolved once, on the first non-empty block; later blocks and the timing
            // line use that choice.
            if (mode == GrmAccumMode::Auto) {
                TV_ASSIGN(mode, choose_grm_accum_mode(block, b.rows * n, b.rows, n));
            }
            return accumulate_grm_block_f32(mode, K.data(), block, b.rows, n, first, job.beta0);
        },
        .after = [&](int, const BlockDecodeResult& b) -> Status {
            // Consumed rows count even for empty blocks, so progress still advances over stretches
            // where every row was dropped.
            consumed_total = saturating_add(consumed_total, b.consumed);
            if (b.rows > 0) {
                accumulated += b.rows;
                first = false;
                if (job.method == 1 && !job.prestat) denominator += b.variance_sum;
            }
            return progress.report(progress_done(), b.end);
        },
    }));

    // Every variant was dropped, so there is nothing to scale.
    if (accumulated == 0) return runtime_error(std::string(kMsgStreamEmpty));
    double w;
    // Method 1 weights by the summed per-variant variances, which must be positive and finite.
    if (job.method == 1) {
        if (!(denominator > 0.0) || !std::isfinite(denominator))
            return runtime_error(std::string(kMsgCenteredDenominator));
        w = denominator;
    } else {
        // The count is rounded through float; for example, 16777217 becomes 16777216.0.
        w = static_cast<double>(static_cast<float>(accumulated));
    }
    TV_TRY(scale_mirror_grm_f32(K.data(), n, w, job.lead_pool));

    // Writes one summary line to stderr with the stage times and the sizes and switches that were
    // used.
    if (job.stage_timing) {
        std::string line = "GRM stream timing: " + stage_timing_text(times, seconds_since(t_start), "gemm", false) +
                           ", row_step=" + std::to_string(job.row_step) +
                           ", decode_batch_rows=" + std::to_string(job.decode_batch_rows) +
                           ", n_samples=" + std::to_string(n) + ", eff_m=" + std::to_string(accumulated) +
                           ", threads_total=" + std::to_string(job.total_threads) +
                           ", decode_threads=" + std::to_string(job.decode_threads) +
                           ", blas_threads=" + std::to_string(job.blas_threads) +
                           ", overlap=" + (overlap ? "on" : "off") + ", par_decode=" + (job.par_decode ? "on" : "off") +
                           ", accum=" + grm_accum_mode_label(mode) + ", prestat_core=" + (job.prestat ? "on" : "off") +
                           "\n";
        std::fputs(line.c_str(), stderr);
    }
    TV_TRY(progress.report(m, true));

    GrmResult out;
    out.K = std::move(K);
    // snps is the number of variants actually accumulated, not m.
    out.snps = accumulated;
    out.n = n;
    return out;
}

}  // namespace tavrel
