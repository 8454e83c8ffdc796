// Loading PLINK BED files into memory: the packed 2-bit rows with their per-variant statistics (plain, filtered,
// or statistics only) and the filtered unsigned-byte dosage matrix; the PLINK prefix rules and the loaders'
// diagnostic stage log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/uninit.hpp"
#include "io/gfcore/qc.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgNoSamples = "no samples found in PLINK input";
inline constexpr std::string_view kMsgNoBimSites = "no SNP sites found in PLINK BIM input";
inline constexpr std::string_view kMsgNoSnpsLeft = "No SNPs left after packed BED filtering. Please relax thresholds.";
inline constexpr std::string_view kMsgMafRange = "maf_threshold must be within [0, 0.5]";
inline constexpr std::string_view kMsgMissingRange = "max_missing_rate must be within [0, 1.0]";

// Trims Unicode white space from both ends, then removes one final ".bed", ".bim" or ".fam" (ASCII, any case).
// Never fails: ".bed" gives "", "data.BIM" gives "data", "data.bed.gz" stays.
std::string normalize_plink_prefix(std::string_view text);

// The loaders' rule: the text is not trimmed; one final ".bed", ".bim" or ".fam" (ASCII, any case) is removed.
std::string strip_plink_suffix(std::string_view prefix);

// "512 B", "1.5 KiB", "3.0 MiB", "3.00 GiB" (binary units; one decimal for KiB and MiB, two for GiB).
std::string format_byte_size(uint64_t n);

// A switch read at every call: true when the variable, trimmed and lower-cased, is "1", "on", "yes" or "true"
// (unlike read_env_flag, "y" does not count).
bool env_switch_on(const char* name);

// Writes "[GFREADER-DEBUG] {stage} rss=NA rss_kind=unavailable {detail}" to standard error when one of
// TQ_GFREADER_RSS_DEBUG, TQ_PACKED_IO_DEBUG, TQ_GS_DEBUG_STAGE is "1", "on", "yes" or "true" (trimmed, any case),
// read again at every call.
void gfreader_debug_log(std::string_view stage, std::string_view detail);

// The whole BED payload of a fileset (FAM and BED; a BIM file only counted, see check_bim_line_count) with three
// statistics per row.
struct PackedBedLoad {
    UninitVector<uint8_t> packed;  // n_snps x bytes_per_snp, the file after its 3-byte header
    std::vector<float> row_missing, row_maf, row_sd;
    uint64_t n_samples = 0, n_snps = 0, bytes_per_snp = 0;
};

// The kept rows of a filtered load, unchanged and in file order, with their statistics and flips.
struct PackedBedPrepared {
    UninitVector<uint8_t> packed;  // kept x bytes_per_snp
    std::vector<float> row_missing, row_maf, row_sd;
    std::vector<uint8_t> row_flip;   // 0/1 per kept row
    std::vector<uint8_t> site_keep;  // 0/1 per file row
    uint64_t n_samples = 0, n_snps = 0, bytes_per_snp = 0;
};

// Five statistics per row, nothing copied (the BIM file only counted, as for the load).
struct PackedBedScan {
    std::vector<float> row_missing, row_maf, row_sd;
    std::vector<uint8_t> row_flip;
    std::vector<float> row_het;
    uint64_t n_samples = 0, n_snps = 0;
};

// The engines take a normalised prefix and run their row work on the default worker pool. They touch no Python
// object: callers release the interpreter lock around them.
Result<PackedBedLoad> load_packed_bed(const std::string& prefix);
Result<PackedBedPrepared> filter_packed_bed(const std::string& prefix, float het_threshold, float maf_threshold,
                                            float max_missing_rate, bool snps_only);
Result<PackedBedScan> scan_packed_bed_stats(const std::string& prefix);

// The range checks of the packed preparation, in order (ValueError; NaN fails).
Status check_packed_thresholds(float maf_threshold, float max_missing_rate, float het_threshold);

// The filtered byte matrix: rows that pass the row filter, folded to the minor allele, values 0, 1, 2 and 3 for
// missing (after imputation when fill_missing).
struct BedU8Matrix {
    std::vector<uint8_t> data;  // rows x cols, row-major
    uint64_t rows = 0, cols = 0;
};
Result<BedU8Matrix> load_bed_u8_rows(const std::string& prefix_arg, float maf_threshold, float max_missing_rate,
                                     bool fill_missing);

// ---- the Python entries ------------------------------------------------------------------------------------
//
// Each takes the prefix by the loaders' rule (strip_plink_suffix). Engine failures are RuntimeErrors carrying the
// engine's text (a MemoryError stays one); the range checks of prepare_bed_2bit_packed come first (ValueError).

// load_bed_2bit_packed and scan_bed_2bit_packed_stats.
struct BedPrefixArgs {
    std::string prefix;
};
struct PrepareBed2bitPackedArgs : SiteThresholdArgs {
    std::string prefix;
    bool snps_only = false;
};
// Absent settings: maf 0, missing rate 1, no imputation.
struct LoadBedU8MatrixArgs : SiteQcArgs {
    std::string prefix;
};

Result<PackedBedLoad> run_load_bed_2bit_packed(const BedPrefixArgs& a);
Result<PackedBedPrepared> run_prepare_bed_2bit_packed(const PrepareBed2bitPackedArgs& a);
Result<PackedBedScan> run_scan_bed_2bit_packed_stats(const BedPrefixArgs& a);
Result<BedU8Matrix> run_load_bed_u8_matrix(const LoadBedU8MatrixArgs& a);

// The byte code of a float dosage: 3 for negative (not -0.0), infinite or NaN; otherwise rounded (halves away from
// zero) and clamped to 0..2.
uint8_t dosage_to_u8(float v);

}  // namespace tavrel
