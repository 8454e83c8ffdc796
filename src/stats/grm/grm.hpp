// Genomic relationship matrices K = Z Z' / D (see math/grm.hpp for the kernels):
// - from a packed genotype matrix, in single precision with decoding overlapped with accumulation, or with the
//   per-variant statistics in single or double precision;
// - from a PLINK BED fileset, in two stages (packed preparation, then the packed GRM) or streamed block by block
//   with a decode thread that prepares the next block while the current one is accumulated;
// - the accumulation benchmark on simulated rows.
//
// The builds take their numeric tuning from TQ_GRM_* environment switches, read at each call unless said otherwise.
// They set the process-wide OpenBLAS thread count for the call and restore the count they found. Progress reports
// and Ctrl+C checks go through the caller's Interaction on the calling thread, between blocks; Ctrl+C ends a build
// with KeyboardInterrupt "Interrupted by user (Ctrl+C).", and an exception raised by the progress callback ends it
// unchanged. No build returns a partial matrix.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/interact.hpp"
#include "stats/grm/bed_passes.hpp"
#include "math/bedmath/bedmath.hpp"
#include "math/grm/grm.hpp"
#include "base/pool.hpp"

namespace tavrel {

// ---- messages -------------------------------------------------------------------------------------------------

inline constexpr std::string_view kMsgCenteredDenominator = "invalid centered GRM denominator: sum(2p(1-p)) <= 0";
inline constexpr std::string_view kMsgSubsetDenominator = "invalid centered GRM denominator in subset path";
inline constexpr std::string_view kMsgDecodeWorkerPanicked = "decode worker thread panicked";
inline constexpr std::string_view kMsgStreamWorkerPanicked = "stream decode worker thread panicked";
inline constexpr std::string_view kMsgPackedBedEmpty = "No SNPs remained after packed BED filtering; GRM is empty.";
inline constexpr std::string_view kMsgPrestatEmpty = "No SNPs remained after pre-stat filtering; GRM is empty.";
inline constexpr std::string_view kMsgStreamEmpty = "No SNPs remained after filtering; GRM is empty.";
inline constexpr std::string_view kMsgBedSampleCountZero = "BED sample count is zero.";
inline constexpr std::string_view kMsgBedSnpCountZero = "BED SNP count is zero.";

// "unsupported method=<m>; expected 1 (centered) or 2 (standardized)" unless method is 1 or 2.
Status check_grm_method(uint64_t method);

// ---- settings -------------------------------------------------------------------------------------------------

// Switch parsers (values trimmed, ASCII letters lower-cased; unset or invalid UTF-8 counts as unset):
// "1", "on", "yes", "true" -> true, anything else false.
bool read_env_flag_onyes(const char* name);
// "1", "y", "on", "yes", "true" -> true.
bool read_env_switch(const char* name);
// Unset -> nullopt; "0", "no", "off", "false" -> false; anything else (empty included) -> true.
std::optional<bool> read_env_default_on(const char* name);
// A decimal unsigned integer (optional '+'), nullopt when unset or unparsable.
std::optional<uint64_t> read_env_u64(const char* name);
// A decimal floating-point number, nullopt when unset or unparsable.
std::optional<double> read_env_f64(const char* name);
// MiB as bytes (× 2^20), saturating; a value that is not positive and finite gives nullopt.
std::optional<uint64_t> mib_to_bytes(double mib);

// The overlap switch TQ_GRM_STREAM_OVERLAP, read once per process: off only for "0", "no", "off", "false".
bool grm_overlap_enabled();
// threads, or the logical processors (at least 1) for 0.
uint64_t grm_total_threads(uint64_t threads);
// Decode threads of a build with T threads in all: 1 without overlap; TQ_GRM_DECODE_THREADS (clamped to [1, T]);
// else 1 below 4, 2 below 8, T / 4 below 16, 4 from 16 up.
uint64_t grm_decode_threads(uint64_t total, bool overlap);

// How the streamed GRM splits `total` threads once it has timed its first block: decoding it took decode_seconds
// (on all threads when parallel_decode, else on one) and accumulating it accumulate_seconds on `total` BLAS threads.
// Returns the decode threads to overlap with the accumulation of the block before (the BLAS threads being the
// rest), or 0 for no overlap (each block decoded, then accumulated, each on every thread). Both stages are taken to
// scale linearly with their threads, so overlap pays where one stage cannot use more threads (a serial decode);
// it is chosen only when it saves at least 3% per block, since two stages running together also share memory
// bandwidth.
uint64_t grm_stream_decode_split(double decode_seconds, double accumulate_seconds, uint64_t total,
                                 bool parallel_decode);
// Variants per block of the packed builds: min(block_cols, rows) under TQ_GRM_BLOCK_EXACT, else limited by the
// memory target TQ_GRM_PACKED_BLOCK_TARGET_MB (64 MiB; not positive and finite: no limit) after the per-thread
// scratch rows (threads × 4 × scratch_samples bytes): (target - scratch) / (4 n_sel), at least 1, 1 when the
// scratch reaches the target.
uint64_t grm_block_size(uint64_t block_cols, uint64_t rows, uint64_t n_sel, uint64_t scratch_samples,
                        uint64_t threads);
// The accumulation mode of `own_name`, else of TQ_GRM_ACCUM, SYRK when neither is set: empty or "auto", "syrk",
// "gemm"; anything else fails with "unsupported accumulation mode='<value as set>', expected one of: auto, syrk,
// gemm".
Result<GrmAccumMode> read_grm_accum_mode(const char* own_name);

// ---- packed GRM -----------------------------------------------------------------------------------------------

// The arguments of the packed entries as the checks see them. row_flip and row_maf are contiguous (callers copy
// strided ones); sample_indices absent means every sample in file order. The matrix group is a base, so that the
// checks read args.matrix and args.sample_indices.
struct GrmPackedArgs : PackedMatrixArgs {
    uint64_t method = 1;
    uint64_t block_cols = 65536;
    uint64_t threads = 0;
    uint64_t progress_every = 0;
};

// The validated input: the sample selection, the path it takes and the full-sample method-1 denominator.
struct GrmPackedInput {
    GrmPackedInput() = default;
    GrmPackedInput(GrmPackedInput&&) = default;  // keeps `samples`' buffer, so source.samples stays valid
    GrmPackedInput& operator=(GrmPackedInput&&) = default;
    GrmPackedInput(const GrmPackedInput&) = delete;

    GrmPackedSource source;  // its samples span points into `samples`
    std::vector<uint64_t> samples;
    size_t rows = 0;
    double initial_denominator = 0.0;
};

// The checks of every packed entry, in order: n_samples, method, rows, width, row_flip and row_maf lengths,
// sample_indices (valid, not empty), and on the full-sample path with method 1 the denominator.
Result<GrmPackedInput> check_grm_packed_args(const GrmPackedArgs& args);

// The resolved tuning of one packed GRM call.
struct GrmPackedSettings {
    uint64_t total_threads = 1;   // T
    uint64_t decode_threads = 1;  // P
    uint64_t blas_threads = 1;    // B
    PoolRef decode_pool;
    // All T threads (null: the default pool), for the work that runs while BLAS is idle: the first block's decode
    // and the final scaling.
    PoolRef lead_pool;
    bool overlap = true;
    size_t block_rows = 1;
    double block_target_mb = 64.0;
    bool stage_timing = false;
    bool beta0 = false;
    GrmAccumMode mode = GrmAccumMode::Syrk;
    uint64_t progress_step = 1;
};
Result<GrmPackedSettings> resolve_grm_packed_settings(const GrmPackedArgs& args, const GrmPackedInput& in);

// The single-precision packed GRM: n_sel² values, row-major. The core runs without the interpreter lock.
Result<std::vector<float>> grm_packed_core_f32(const GrmPackedInput& in, GrmPackedSettings& settings,
                                               Interaction& inter);
// Checks, settings and core in one call (the lock must be released around it by the caller when it has one).
Result<std::vector<float>> run_grm_packed_f32(const GrmPackedArgs& args, Interaction& inter);

// ---- packed GRM with statistics ------------------------------------------------------------------------------

struct GrmStatsSettings {
    PoolRef pool;  // null: the default pool
    uint64_t threads = 0;
    size_t block_rows = 1;
    uint64_t progress_step = 1;
    bool beta0 = false;
};
Result<GrmStatsSettings> resolve_grm_stats_settings(const GrmPackedArgs& args, const GrmPackedInput& in);

template <class T>
struct GrmWithStats {
    std::vector<T> K;                    // n_sel² values, row-major
    std::vector<double> dosage_totals;   // one per packed row: n_sel × the value its column was centred on
    double denominator = 0.0;            // the method-1 sum, or the row count for method 2
};

Result<GrmWithStats<float>> run_grm_packed_f32_with_stats(const GrmPackedArgs& args, Interaction& inter);
// How the method-1 GRM of the selected samples centres its rows, without forming K.
struct GrmCentring {
    // m values: the value each row is centred on, the mean of the selected samples' called genotypes (2·row_maf
    // clamped to [0, 0.5] on the all-samples path), also the dosage a missing call takes there; the same as the
    // builders' dosage_totals / n_sel
    std::vector<double> means;
    // Σ over the rows and the selected samples of the centred values squared, rows in order: the trace of K times
    // its divisor. 0 exactly when K is the zero matrix.
    double centred_energy = 0.0;
};
// The rows are decoded in double precision in blocks on the pool of `threads`, with Ctrl+C checked between blocks.
// The checks of the builders, except the full-sample denominator.
Result<GrmCentring> run_grm_packed_centring(const GrmPackedArgs& args, Interaction& inter);
Result<GrmWithStats<double>> run_grm_packed_f64_with_stats(const GrmPackedArgs& args, Interaction& inter);

// ---- streamed GRM ---------------------------------------------------------------------------------------------

// The arguments of the fileset entries: grm_packed_bed_f32 takes these, the streamed entries add the window and
// the .npy entry its output path.
struct GrmBedArgs {
    std::string prefix;
    uint64_t method = 1;
    float maf_threshold = 0.02f;
    float max_missing_rate = 0.05f;
    uint64_t block_cols = 65536;
    uint64_t threads = 0;
    uint64_t progress_every = 0;
};
struct GrmStreamArgs : GrmBedArgs {
    std::optional<uint64_t> mmap_window_mb;
};
struct GrmStreamToNpyArgs : GrmStreamArgs {
    std::string out_npy_path;
};

// The job of the streamed core, resolved from the arguments and the switches.
struct GrmStreamJob {
    BedFileMap file;
    uint64_t blas_threads = 1;
    uint64_t n = 0;
    uint64_t row_step = 1;
    uint64_t m = 0;
    uint64_t total_threads = 1;
    uint64_t method = 1;
    uint64_t progress_step = 1;
    PoolRef decode_pool;  // null: the default pool
    PoolRef lead_pool;    // all T threads (null: the default pool): first block and final scaling
    uint64_t decode_batch_rows = 64;
    uint64_t decode_threads = 1;
    float maf = 0.0f;
    float max_missing = 1.0f;
    bool prestat = false;
    bool overlap = true;                // the switch allows it, T >= 2 and a second block comes
    bool decode_threads_fixed = false;  // TQ_GRM_DECODE_THREADS sets the split; otherwise it is timed
    bool par_decode = false;
    bool beta0 = false;
    bool stage_timing = false;
    GrmAccumMode mode = GrmAccumMode::Syrk;
};

struct GrmResult {
    std::vector<float> K;  // n² values, row-major
    uint64_t snps = 0;     // variants that entered K
    uint64_t n = 0;
};

// The thresholds refused with ValueError when not a number; out-of-range values are clamped silently.
Status check_grm_thresholds(float maf_threshold, float max_missing_rate);

// Opens the fileset and resolves the job (the streamed route).
Result<GrmStreamJob> make_grm_stream_job(const GrmStreamArgs& args);
// The streamed core: (K, accumulated rows).
Result<GrmResult> grm_stream_core_f32(GrmStreamJob& job, Interaction& inter);

// Whether the two-stage route is taken (TQ_GRM_STREAM_TWO_STAGE on and no window).
bool grm_stream_two_stage(const GrmStreamArgs& args);
// The two-stage route of a fileset: packed preparation with the clamped thresholds, then the packed GRM of all
// samples. The error of an empty preparation is emptiness_text.
Result<GrmResult> run_grm_packed_bed_core(const std::string& prefix, uint64_t method, float maf_threshold,
                                          float max_missing_rate, uint64_t block_cols, uint64_t threads,
                                          uint64_t progress_every, Interaction& inter);
// grm_packed_bed_f32: the two-stage route.
Result<GrmResult> run_grm_packed_bed_f32(const GrmBedArgs& args, Interaction& inter);
// grm_stream_bed_f32: method check, thresholds, then the two-stage or the streamed route.
Result<GrmResult> run_grm_stream_bed_f32(const GrmStreamArgs& args, Interaction& inter);
// grm_stream_bed_f32_to_npy: the output must not name an input file (checked first), then the streamed GRM, then
// K written with write_npy_f32_matrix. Returns the variants that entered K and n; K is not kept.
struct GrmNpyResult {
    uint64_t snps = 0;
    uint64_t n = 0;
};
Result<GrmNpyResult> run_grm_stream_bed_f32_to_npy(const GrmStreamToNpyArgs& args, Interaction& inter);

// ---- .npy output ----------------------------------------------------------------------------------------------

// Writes K (n × n float32, row-major) as an .npy version 1.0 file through an AtomicFileWriter (the one output rule
// of base/files): an existing file is replaced only by a complete one and a failure leaves nothing behind; a
// symbolic link is followed, so the file it names is replaced and the link stays. A path naming anything else (a
// device, a pipe) is written in place. Errors: "create npy file failed: ..." (a directory or a path that cannot be
// created), "write npy ... failed: ...", "flush npy file failed: ...".
Status write_npy_f32_matrix(const std::string& path, std::span<const float> K, uint64_t n);
// ValueError when `path` names one of the fileset's .bed, .bim or .fam files (output_naming_input).
Status check_npy_output_not_input(const std::string& path, const std::string& prefix);

// ---- accumulation benchmark -----------------------------------------------------------------------------------

enum class SimBenchMode { SerialSgemm, ThreadsatReduce };
const char* sim_bench_mode_label(SimBenchMode mode);
// "serial", "serial_sgemm" / "reduce", "threadsat", "threadsat_reduce" after trimming and lower-casing; else
// "unsupported mode='<text>', expected one of: serial_sgemm, threadsat_reduce".
Result<SimBenchMode> parse_sim_bench_mode(std::string_view text);

// The value of simulated cell (row v, column i) before centring.
float sim_bench_value(uint64_t seed, uint64_t v, uint64_t i);

struct SimBenchResult {
    double best_seconds = 0;
    double gflops = 0;
    double trace = 0;
    double sum = 0;
    uint64_t threads = 0;
    SimBenchMode mode = SimBenchMode::ThreadsatReduce;
};
struct GrmSimBenchArgs {
    uint64_t n_rows = 0;
    uint64_t n_samples = 0;
    std::optional<std::string> mode;  // absent: threadsat_reduce
    uint64_t batch_rows = 1024;
    uint64_t threads = 0;
    uint64_t repeats = 3;
    uint64_t seed = 1311768467463790320ULL;
};
Result<SimBenchResult> run_grm_sim_bench_f32(const GrmSimBenchArgs& args);

}  // namespace tavrel
