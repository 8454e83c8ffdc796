// Row quality control of decoded float dosage rows, shared by every analysis that streams genotypes, and the row
// bodies that the chunk readers and the linear-model stream scan run on worker threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "io/gfcore/plink.hpp"

namespace tavrel {

// Summarises and filters one row of float dosages in place; true when the row passes. A value counts as observed
// when it is >= 0; negative values and NaN are missing. The tests run in a fixed order: missing rate (rate above
// max_missing fails), the all-missing case (kept only when maf <= 0; zero-filled when fill_missing), the
// heterozygous share among observed calls (when het_enabled: kept only within [het, 1 - het]), folding to the minor
// allele (p > 0.5: observed v -> 2 - v and the alleles exchanged), the minor-allele frequency (kept when
// maf <= min(p, 1 - p)) and imputation of the missing values by the row mean (when fill_missing). A rejected row may
// already be folded; callers discard it. Sums are accumulated in double precision.
bool qc_dosage_row_f32(std::span<float> values, std::string& allele0, std::string& allele1, float maf,
                       float max_missing, bool fill_missing, bool het_enabled, float het);

// The decision of qc_dosage_row_f32 from a row's counts (n values, nm observed, n_het heterozygous among them and
// the sum of the observed values): keep, and whether the row is folded (also for a row then rejected by maf).
// For callers that count a row without decoding it; qc_dosage_row_f32 decides through it.
struct QcRowDecision {
    bool keep = false;
    bool fold = false;
};
QcRowDecision qc_row_decision(uint64_t n, uint64_t nm, uint64_t n_het, double sum, float maf, float max_missing,
                              bool het_enabled, float het);

// The row filter settings of one call.
struct RowQcSettings {
    float maf = 0.0f;
    float max_missing = 1.0f;
    bool fill_missing = false;
    bool het_enabled = false;
    float het = 0.02f;
};

// True when the allele, trimmed of white space and upper-cased (ASCII), is exactly one of A, C, G, T.
bool is_snp_allele(std::string_view allele);

// Genetic models of the row preparation. The text is compared byte for byte; any other text codes additively.
enum class GeneticModel { Add, Dom, Rec, Het };
GeneticModel genetic_model_from_text(std::string_view model);
// One of "add", "dom", "rec", "het" after lower-casing ASCII letters (no trimming: callers trim where their
// argument allows blanks).
std::optional<GeneticModel> parse_genetic_model(std::string_view text);

// Argument checks shared by the readers and scans.
inline constexpr std::string_view kMsgGeneticModel = "model must be one of: add, dom, rec, het";
inline constexpr std::string_view kMsgHetThreshold = "het_threshold must be within [0, 0.5]";
inline constexpr std::string_view kMsgChunkSizePositive = "chunk_size must be > 0";
// The parameter of the chunk readers' next_chunk methods (checked by each reader: kMsgChunkSizePositive).
struct ChunkSizeArgs {
    uint64_t chunk_size = 0;
};
// The coded value of a dosage: add v; dom 1 for |v - 1| <= 1e-6 or |v - 2| <= 1e-6; rec 1 for |v - 2| <= 1e-6;
// het 1 for |v - 1| <= 1e-6; else 0 (tolerances in float32, inclusive).
float code_genetic_model(GeneticModel model, float v);

// ---- site filter parameters of the Python entries -------------------------------------------------------------
//
// The entries name the site filter settings in two forms, each declared once here (and once as a sub-table in
// frame/site_filter.hpp, which entry tables splice in where the parameters stand). An entry's options struct derives
// from the pieces it has; the checks stay with each entry, in its own order.

// Fixed defaults (the packed BED entries): maf_threshold=0.0, max_missing_rate=1.0[, het_threshold=0.0].
struct SiteRateArgs {
    float maf_threshold = 0.0f;
    float max_missing_rate = 1.0f;
};
struct SiteThresholdArgs : SiteRateArgs {
    float het_threshold = 0.0f;
};

// None defaults (the chunk readers and the byte matrix): absent is maf 0, missing rate 1, fill_missing as the
// entry decides.
struct SiteQcArgs {
    std::optional<float> maf_threshold;
    std::optional<float> max_missing_rate;
    std::optional<bool> fill_missing;
};

// The heterozygosity test: model=None is "add" (test off), het_threshold=None is 0.02.
struct SiteModelArgs {
    std::optional<std::string> model;
    std::optional<float> het_threshold;
};

struct SiteHetTest {
    bool enabled = false;  // the model is not "add"
    float het = 0.02f;
};
// The model lower-cased (ASCII, not trimmed) must be add, dom, rec or het (ValueError kMsgGeneticModel), then the
// threshold must be within [0, 0.5] (ValueError kMsgHetThreshold; NaN fails).
Result<SiteHetTest> resolve_site_het_test(const SiteModelArgs& a);

// Shared settings of the indexed row bodies: the reader (whole-file map; shared by all workers), the sample
// selection and the row filter.
struct BedRowFilterShared {
    const GenoStreamReader* reader = nullptr;
    bool full_selection = true;                 // the selection is every sample in file order
    std::span<const uint64_t> sample_indices;   // used when full_selection is false
    RowQcSettings qc;
};

// Reads row r (by index, all or the selected samples) and filters it; the kept row as the filter left it, or none.
std::optional<GenoRow> filter_bed_row_at(const BedRowFilterShared& shared, uint64_t r);

// Filters a row already decoded by a forward read; the kept row, or none.
std::optional<GenoRow> filter_decoded_row(const RowQcSettings& qc, GenoRow row);

// Shared settings of the linear-model stream's row preparation.
struct LmRowPrepShared {
    const GenoStreamReader* reader = nullptr;
    bool full_selection = true;
    std::span<const uint64_t> sample_indices;
    float maf = 0.0f;
    float max_missing = 1.0f;
    float het = 0.02f;
    std::string model = "add";  // already trimmed and lower-cased by the scan
    bool snps_only = false;
    uint64_t n = 0;             // selected samples
};

// A prepared row: centred coded values with its (possibly folded) site, and its maf column value.
struct PreparedLmRow {
    GenoRow row;
    float maf = 0.0f;
};

// Reads row r, filters it (imputing by the row mean; heterozygosity test unless the model is exactly "add"), applies
// the SNP-only rule, codes it by the genetic model and centres it. The maf column is mean / 2 for "add" and the
// mean coded value otherwise.
std::optional<PreparedLmRow> read_filter_bed_rows_par(const LmRowPrepShared& shared, uint64_t r);

}  // namespace tavrel
