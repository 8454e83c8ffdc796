// BED passes of the relationship-matrix builders: a fileset opened without sample identifiers or sites, the row
// statistics taken from the byte table without decoding, and the standardised rows (centred, optionally scaled to
// unit binomial variance) that the builders accumulate.
//
// The streamed row rule, applied by every standardised read here: with nm called genotypes out of n and their
// dosage sum S,
// 1. a missing rate 1 - nm / n above max_missing drops the row (double precision; a rate equal to it passes);
// 2. nm = 0: dropped when maf > 0, else kept as zeros (mean 0, v = 0, scale 1 for method 1 and 0 for method 2);
// 3. p = S / (2 nm); the row is folded (read as 2 - x) when p > 0.5, L being the folded frequency; it is dropped
//    when maf > min(L, 1 - L);
// 4. v = max(2L(1 - L), 0); mean = 2L = S / nm (or (2 nm - S) / nm folded) and scale = 1 (method 1), or
//    1 / sqrt(v) when v > eps and 0 otherwise (method 2), both computed in double and stored in single precision;
// 5. values in single precision: 0 for a missing call, (x - mean)·scale, or (2 - x - mean)·scale when folded.
// Method 1 divides the matrix by the sum of v over the kept rows, method 2 by their number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "io/gfcore/plink.hpp"

namespace tavrel {

// A fileset for the relationship-matrix passes: the stream reader with sample_ids and sites left empty (n_samples
// comes from the FAM line count, n_snps from the BED size).
using BedFileMap = GenoStreamReader;

// Opens prefix + ".fam" (non-blank lines counted) and prefix + ".bed" (checked against that count) and maps the
// BED file whole. A BIM file is only counted (check_bim_line_count). Errors: those of count_fam_samples,
// open_bed_payload and check_bim_line_count, or the mapping's.
Result<BedFileMap> open_bed_file(const std::string& prefix);
// The same through a window of max(1, mmap_window_mb MiB / bytes_per_snp) rows that moves with the cursor;
// "mmap_window_mb must be > 0" first. Such a map serves only forward reads.
Result<BedFileMap> open_bed_file_windowed(const std::string& prefix, uint64_t mmap_window_mb);

struct BedRowCounts {
    uint64_t nonmissing = 0;
    double dosage_sum = 0;
};

// Decodes the n codes of a row (at least ceil(n / 4) bytes) into out[0 .. n) as 0, -9 (missing), 1, 2 and returns
// the called count and dosage sum; out beyond n is untouched. out must hold n values (internal failure otherwise).
BedRowCounts decode_bed_row_f32_stats(uint64_t n, std::span<const uint8_t> row, std::span<float> out);

// The called count and dosage sum of a row's n samples from the byte table, nothing decoded.
BedRowCounts bed_row_counts(const uint8_t* row, uint64_t n);

// The row at the cursor's statistics (the cursor moves on by one); none at the end.
struct BedRowStatsAt {
    uint64_t row = 0;
    double dosage_sum = 0;
    uint64_t nonmissing = 0;
};
std::optional<BedRowStatsAt> next_bed_row_stats(BedFileMap& map);

// The filter and scaling settings of the standardised reads.
struct StreamRowRule {
    uint64_t method = 1;
    float maf = 0.0f;
    float max_missing = 1.0f;
    double eps = 1e-12;
};

// What the rule makes of a kept row: its centring value, scale, orientation and variance term.
struct StreamRowTransform {
    float mean = 0.0f;
    float scale = 0.0f;
    bool flip = false;
    double v = 0.0;
};

// Steps 1 to 4 of the rule on a row's counts (n > 0): the transform of a kept row, none for a dropped one.
std::optional<StreamRowTransform> stream_row_transform(uint64_t nonmissing, double dosage_sum, uint64_t n,
                                                       const StreamRowRule& rule);

// The four values a transform gives the codes 00, 01 (missing), 10, 11 (step 5 of the rule).
void stream_row_value_table(const StreamRowTransform& t, float table[4]);

// Writes the standardised values of a row of n samples into out[0 .. n) by the transform.
void write_standardized_row(const uint8_t* row, uint64_t n, const StreamRowTransform& t, float* out);

// The next row from the cursor on that the rule keeps, its n_samples values written into buf.
struct StandardizedRowRead {
    bool found = false;
    double variance = 0.0;  // v of the row found
    uint64_t consumed = 0;  // rows read by this call, the one found included (saturating)
    bool end = false;       // the file ended before a row was found
};
// A buffer shorter than n_samples returns at once (not found, nothing consumed, end).
StandardizedRowRead next_bed_row_standardized(BedFileMap& map, std::span<float> buf, const StreamRowRule& rule);

// Settings shared by the parallel per-row body: the block's first file row, the whole-file map (read-only, shared
// by every worker), the rule and the sample count of the missing rate.
struct StandardizeShared {
    uint64_t first_row = 0;
    const BedFileMap* map = nullptr;
    StreamRowRule rule;
    uint64_t n = 0;
};

// Standardises file row first_row + index into buf when the rule keeps it, then sets `kept` to 1 and, for method
// 1, stores v in `variance`. A dropped row, a row at or beyond n_snps, a windowed map, n = 0 or a buffer shorter
// than n_samples leave the slot (and the flag) untouched.
void standardize_bed_row_at(const StandardizeShared& shared, uint64_t index, std::span<float> buf, uint8_t& kept,
                            double& variance);

}  // namespace tavrel
