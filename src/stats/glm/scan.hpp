// The linear-model scans: dense float32 marker rows, the packed genotype matrix (to an array or to an association
// table) and PLINK filesets streamed from disk into an association table.
//
// Every scan walks its variants in chunks on the calling thread; only the rows of a chunk are tested on the worker
// pool, so progress reports and Ctrl+C checks (through Interaction, between chunks) always run on the calling
// thread. Each variant is tested by the one kernel of glm.hpp, so results do not depend on threads or chunk sizes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/interact.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfcore/qc.hpp"
#include "math/bedmath/bedmath.hpp"
#include "base/pool.hpp"
#include "stats/glm/glm.hpp"

namespace tavrel {

// ---- messages of the argument checks --------------------------------------------------------------------------

inline constexpr std::string_view kMsgXRowsNotN = "X.n_rows must equal len(y)";
inline constexpr std::string_view kMsgIxxShape = "ixx must be (q0,q0)";
inline constexpr std::string_view kMsgDenseGShape = "G must be shape (m, n) for float32 fast path";

// "n too small: require n > q0+1, got n=<n>, q0=<q0>" unless n > q0 + 1.
Status check_lm_sample_count(size_t n, size_t q0);
// "sample_indices length mismatch: got <got>, expected len(y)=<n>"
std::string sample_indices_mismatch_text(size_t got, size_t n);
// "TSV metadata length mismatch: rows=<R>, chrom=<..>, pos=<..>, allele0=<..>, allele1=<..>"
std::string tsv_metadata_mismatch_text(size_t rows, size_t chrom, size_t pos, size_t allele0, size_t allele1);
// "sample_ids length mismatch: selected n=<sel> but len(y)=<n>"
std::string stream_sample_mismatch_text(size_t selected, size_t n);

// The covariate part of a scan by the column space of the caller's X (fixed_effects_basis): x is an orthonormal
// basis Q of that space (n × rank, row-major), ixx the identity, y the residual of the caller's y on Q (exactly 0
// when the covariates explain y to rounding, fixed_effects_explain), X'y and y'y of those; the covariate map leads
// the coefficient form back to the caller's columns. Every statistic of a variant given X depends on X only through
// its column space, so this gives the caller's answers, with the degrees of freedom counting the rank, while a
// phenotype mean of 10^8 of its SDs, a covariate in other units or a redundant column no longer costs digits.
struct LmDesign {
    std::vector<double> y, x, ixx, xty;
    double yty = 0.0;
    size_t n = 0, q0 = 0;  // q0: the rank of the caller's X
    LmCovariateMap covariates;
    LmFixed fixed() const { return LmFixed{n, q0, y.data(), x.data(), ixx.data(), xty.data(), yty, &covariates}; }
};
// The design of y (n values) and the caller's n × q0 row-major X. The caller's ixx, when one is given, has passed
// its shape check and is not used: the scan's inverse is that of X's own column space. Without one, the checks of
// ixx_from_x_qr come first ("X has zero columns", ...). Errors: ValueError "y contains non-finite values", then
// "x contains non-finite values".
Result<LmDesign> make_lm_design(std::span<const double> y, std::span<const double> x_row_major, size_t q0,
                                bool ixx_given);

// Variants tested together by lm_accumulate_rows_f32.
inline constexpr size_t kLmGroup = 8;

// One scratch per worker piece of rows: the regression workspace, the coefficient form's outputs, and room for a
// group of decoded rows and their X'g.
struct LmScratch {
    // The row buffer is left uninitialised: every row is written before it is read. beta and se hold the
    // coefficient form's reported coefficients.
    LmScratch(const LmFixed& f, size_t n)
        : ws(regression_workspace_new(f.q0)), beta(lm_reported_covariates(f) + 1), se(lm_reported_covariates(f) + 1),
          xtg(kLmGroup * f.q0), rows(new float[kLmGroup * n]), n(n) {}
    RegressionWorkspace ws;
    std::vector<double> beta, se, xtg;
    std::unique_ptr<float[]> rows;
    size_t n;
    float* row(size_t v) { return rows.get() + v * n; }
};

// Tests k <= kLmGroup variants given as float rows; emit(v, solved) is called for v = 0 .. k - 1 in order, each time
// with s.ws holding the fit of variant v.
template <class Emit>
void lm_test_rows(const LmFixed& f, const float* const* rows, size_t k, LmScratch& s, Emit&& emit) {
    LmSums sums[kLmGroup];
    lm_accumulate_rows_f32(f, rows, k, s.xtg.data(), sums);
    for (size_t v = 0; v < k; ++v) {
        std::copy_n(s.xtg.data() + v * f.q0, f.q0, s.ws.xtg.data());
        emit(v, lm_solve(f, s.ws, sums[v]));
    }
}

// out[i] = table[code of sample i of the selection]: every sample of the row in order, or the given positions.
void decode_selected_f32(const uint8_t* row, uint64_t n_samples, bool all_samples, const SamplePositions& positions,
                         const float* table, float* out);

// ---- dense scans ----------------------------------------------------------------------------------------------

// Result layouts of the coefficient form: glmf32 (beta_snp, se_snp, then the p-values of the q0 covariates and the
// variant: q0 + 3 columns) and glmf32_full (β, se, p of every coefficient: 3·(q0 + 1) columns), q0 the reported
// covariates (lm_reported_covariates).
enum class GlmLayout { Compact, Full };
size_t glm_result_columns(GlmLayout layout, size_t q0);
// Writes the coefficient form of a solved variant into one result row of the layout.
void write_glm_row(const LmFixed& f, LmScratch& s, const LmSolved& solved, GlmLayout layout, double* row);

struct DenseGlmScan {
    LmFixed fixed;
    const float* g = nullptr;  // element (r, i) at g[r·row_stride + i·col_stride]
    size_t m = 0;
    int64_t row_stride = 0;
    int64_t col_stride = 1;
    size_t step = 10000;  // 0 is taken as 1
};
// Tests every row into out (m × glm_result_columns values, row-major).
void run_dense_glm_scan(const DenseGlmScan& scan, GlmLayout layout, double* out, const PoolRef& pool);

// ---- packed scans ---------------------------------------------------------------------------------------------

// The packed matrix and its selections. Selection position p reads packed row row_indices[p] (or p) with the
// flip and frequency of position p; the samples are every sample in order (all_samples) or the positions.
struct PackedLmRows {
    const uint8_t* packed = nullptr;
    size_t bytes_per_row = 0;
    uint64_t n_samples = 0;
    bool all_samples = true;
    SamplePositions positions;
    const uint64_t* row_indices = nullptr;
    size_t rows = 0;
    const bool* row_flip = nullptr;
    const float* row_maf = nullptr;
};

// Decodes selection position p (code 00 → 0, 10 → 1, 11 → 2 with 0 and 2 exchanged when flipped, missing →
// max(2·maf, 0), a NaN maf giving 0), fused with the accumulation, and solves the fit.
LmSolved packed_lm_row(const LmFixed& f, const PackedLmRows& rows, size_t p, LmScratch& s);

struct PackedScanControl {
    size_t step = 10000;        // rows per chunk; 0 is taken as 1
    size_t report_every = 0;    // rows between reports; 0 means the chunk length
};

// glmf32_packed_assoc: beta, se, pwald, plrt of every selected row into out (rows × 4). After each chunk, with a
// callback, a report (done, rows) is made when done is a multiple of the interval or the scan is complete; Ctrl+C
// is checked only at reports.
Status run_packed_assoc_scan(const LmFixed& f, const PackedLmRows& rows, const PackedScanControl& ctl, double* out,
                             const PoolRef& pool, Interaction& inter);
// glmf32_packed: the Compact coefficient layout of every selected row into out (rows × (q0 + 3)); no reports.
void run_packed_glm_scan(const LmFixed& f, const PackedLmRows& rows, const PackedScanControl& ctl, double* out,
                         const PoolRef& pool);

// The table texts of the selected rows (one entry per selection position).
struct AssocTsvMeta {
    std::vector<std::string> chrom, allele0, allele1;
    std::vector<int64_t> pos;
};
// Every list holds one entry per selected row (tsv_metadata_mismatch_text otherwise) and no text holds a tab or a
// line break.
Status check_assoc_tsv_meta(const AssocTsvMeta& meta, size_t rows);
// glmf32_packed_assoc_to_tsv: every selected row becomes one table line (plrt column), written by a writer thread
// to out_path; reports as run_packed_assoc_scan. Returns the rows written.
Result<uint64_t> run_packed_assoc_tsv_scan(const LmFixed& f, const PackedLmRows& rows, const AssocTsvMeta& meta,
                                           const std::string& out_path, const PackedScanControl& ctl,
                                           const PoolRef& pool, Interaction& inter);

// ---- streamed scan --------------------------------------------------------------------------------------------

// The row rules of the streamed scan.
struct StreamRowRules {
    uint64_t n = 0;  // selected samples
    float maf_threshold = 0.0f;
    float max_missing_rate = 1.0f;
    float het_threshold = 0.02f;
    bool snps_only = false;
    GeneticModel model = GeneticModel::Add;
};

// A retained variant: the centred, model-coded value of each 2-bit code (a missing call carries the coded row
// mean), its maf column value, and whether it was folded (allele0 and allele1 exchanged).
struct StreamVariant {
    float table[4];
    float maf = 0.0f;
    bool swapped = false;
};

// The preparation of one variant of the streamed scan, from its packed row: filtered by missing rate,
// heterozygosity (non-additive models), allele frequency and the SNP-only rule, folded to the minor allele, imputed
// with the row mean, coded by the genetic model and centred. It is the float row preparation of the stream core
// (qc_dosage_row_f32, then coding and centring) carried out on code counts: every value, including the row sum, is
// the one that preparation forms. None when the variant is dropped.
std::optional<StreamVariant> lm_stream_prepare_row(const StreamRowRules& rules, const uint8_t* row,
                                                   uint64_t n_samples, bool all_samples,
                                                   const SamplePositions& positions, const BimSite& site);

// True when n non-negative values, each an integer in [0, 2] or `fill` (a float in [0, 2]), with the given total
// add up exactly in double precision in any order: then the row sum comes from the code counts.
bool stream_row_sum_exact(float fill, double total);

struct LmStreamScan {
    GenoStreamReader* reader = nullptr;        // whole-file map or window
    bool all_samples = true;                   // the selection is every sample in file order
    SamplePositions positions;                 // the selected samples, used when all_samples is false
    StreamRowRules rules;
    uint64_t chunk_size = 10000;
    uint64_t report_every = 10000;
    std::string out_path;
};

// lm_stream_bed_to_tsv's scan: (rows written, variants scanned). Before each chunk, with a callback, a report
// (chunk end, total) is made when the chunk's end reaches the next mark; a final report follows the last chunk.
Result<std::pair<uint64_t, uint64_t>> lm_stream_driver(const LmFixed& f, LmStreamScan& scan, const PoolRef& pool,
                                                       Interaction& inter);

// ---- entries --------------------------------------------------------------------------------------------------
// The arguments of the scans' Python entries as their checks see them, and the run of each entry: its checks in
// the entry's order (the first failure ends the call), the set-up and the scan. The run_* functions need no
// interpreter lock.

// A float64 matrix argument in row-major order (rows × cols values).
struct LmMatrix {
    std::span<const double> values;
    size_t rows = 0, cols = 0;
};

// A float32 matrix argument in its caller's layout: element (r, i) at base + r·row_stride + i·col_stride bytes.
// The scan reads it in place when it is C-ordered or its strides are whole elements, else from a row-major copy.
struct StridedF32Matrix {
    const char* base = nullptr;
    size_t rows = 0, cols = 0;
    int64_t row_stride = 0, col_stride = 0;  // bytes
    bool c_contiguous = true;
};

// A scan's result: rows × cols values, row-major.
struct GlmTable {
    std::vector<double> values;
    size_t rows = 0, cols = 0;
};

struct GlmIxxFromXQrArgs {
    ArrayArg<double> y;
    LmMatrix x;
};
// y contiguous, then "x rows must equal len(y): rows=<r>, len(y)=<n>", then ixx_from_x_qr: (X'X)⁻¹ or its
// pseudo-inverse, q0 × q0.
Result<std::vector<double>> run_glm_ixx_from_x_qr(const GlmIxxFromXQrArgs& a);

// glmf32 and glmf32_full.
struct Glmf32Args {
    ArrayArg<double> y;
    LmMatrix x, ixx;  // ixx: shape-checked only (make_lm_design)
    StridedF32Matrix g;
    uint64_t step = 10000;
    uint64_t threads = 0;
};
// The checks: y contiguous, X rows, ixx shape, G shape, sample count; then the dense scan.
Result<GlmTable> run_glmf32(const Glmf32Args& a);
Result<GlmTable> run_glmf32_full(const Glmf32Args& a);

// glmf32_packed and glmf32_packed_assoc (which alone reports progress). The per-row arrays are left marked when
// strided, and sample_indices when not contiguous, for the checks to report in their order.
struct Glmf32PackedArgs : PackedMatrixArgs {
    ArrayArg<double> y;
    LmMatrix x, ixx;  // ixx: shape-checked only (make_lm_design)
    uint64_t step = 10000;
    uint64_t threads = 0;
    uint64_t progress_every = 0;
};
// The checks of both packed array scans: n_samples, y contiguous, row width, row_flip and row_maf contiguous,
// their lengths, the sample selection against len(y), X rows, ixx shape, sample count.
Result<GlmTable> run_glmf32_packed_assoc(const Glmf32PackedArgs& a, Interaction& inter);
Result<GlmTable> run_glmf32_packed(const Glmf32PackedArgs& a);

// glmf32_packed_assoc_to_tsv (also the unified GWAS runner's "lm" jobs). The table texts (AssocTsvMeta) are one
// entry per selected row.
struct Glmf32PackedAssocToTsvArgs : PackedMatrixArgs, AssocTsvMeta {
    ArrayArg<double> y;
    LmMatrix x;
    std::optional<LmMatrix> ixx;  // shape-checked only; absent: the checks of ixx_from_x_qr
    std::string out_tsv;
    std::optional<ArrayArg<int64_t>> row_indices;
    uint64_t step = 10000;
    uint64_t threads = 0;
    uint64_t progress_every = 0;
};
// The checks: those of the packed matrix with row_indices before the row array lengths, the table texts (lengths,
// then no tab or line break), the sample selection, X rows, sample count, ixx shape. Returns the rows written.
Result<uint64_t> run_glmf32_packed_assoc_to_tsv(const Glmf32PackedAssocToTsvArgs& a, Interaction& inter);

struct LmStreamBedToTsvArgs {
    std::string prefix;
    ArrayArg<double> y;
    LmMatrix x;
    std::optional<LmMatrix> ixx;  // shape-checked only; absent: the checks of ixx_from_x_qr
    std::string out_tsv;
    std::optional<std::vector<std::string>> sample_ids;
    float maf_threshold = 0.0f;
    float max_missing_rate = 1.0f;
    std::string genetic_model = "add";
    float het_threshold = 0.02f;
    bool snps_only = false;
    uint64_t chunk_size = 10000;
    uint64_t threads = 0;
    uint64_t progress_every = 0;
    std::optional<uint64_t> mmap_window_mb;
};
// The checks: chunk_size, the filter ranges, genetic_model, mmap_window_mb, y contiguous, X rows, sample count,
// ixx shape; then the fileset opened, the samples selected (their count against len(y)) and the output checked
// against the inputs. Returns (rows written, variants scanned).
Result<std::pair<uint64_t, uint64_t>> run_lm_stream_bed_to_tsv(const LmStreamBedToTsvArgs& a, Interaction& inter);

}  // namespace tavrel
