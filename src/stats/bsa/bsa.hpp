// Bulk segregant analysis: a tab-separated two-bulk depth table (CHROM, POS and DP/AD/GQ per bulk) filtered
// through a counted funnel into per-site SNP indices, ΔSNP index, ED and G on one genome axis, written as a raw
// table and a window-smoothed table (window means and tricube-weighted G′).
//
// Numbers are parsed and written independently of the C locale: integers and floats with std::from_chars (plus
// the words for infinity and not-a-number), output with fixed decimals, correctly rounded, never an exponent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/fixed_text.hpp"

namespace tavrel {

inline constexpr const char* kBsaWindowText = "window_mb and step_mb must be positive";
inline constexpr const char* kBsaEmptyText = "input file is empty";

struct PreprocessBsaArgs {
    std::string input_path, bulk1, bulk2, out_prefix;
    int64_t min_dp = 0, min_gq = 0, total_dp_min = 0, total_dp_max = 0;
    double ref_allele_freq = 0.0;
    int64_t depth_difference = 0;
    double window_mb = 0.0, step_mb = 0.0;
    int32_t ed_power = 4;
};

// The thirteen counters of the filter funnel, in their order.
struct BsaFilterCounts {
    uint64_t input_rows = 0, columns_available = 0, min_dp_bulk1 = 0, min_dp_bulk2 = 0, min_gq_bulk1 = 0,
             min_gq_bulk2 = 0, total_dp_min = 0, total_dp_max = 0, depth_difference = 0, ref_allele_freq = 0,
             valid_chr = 0, valid_pos = 0, kept_rows = 0;
};

// One kept site.
struct BsaSite {
    double pos, snp_index_1, snp_index_2, delta_snp_index, ed, g;
};

struct BsaChromosome {
    std::string name;
    std::vector<BsaSite> sites;
};

// Upper-cases a chromosome name that is not plain ASCII by the full Unicode mapping (the caller supplies it: the
// run itself never touches the interpreter).
using UpperCaseFn = std::function<std::string(std::string_view)>;

struct BsaResult {
    std::string raw_path, smooth_path;
    BsaFilterCounts counts;
};

// The whole run: checks, input, filters, statistics, order, genome axis, both tables.
Result<BsaResult> build_bsa_tables(const PreprocessBsaArgs& a, const UpperCaseFn& upper_non_ascii);

// The funnel as (key, remaining, removed) entries.
std::vector<std::tuple<std::string, uint64_t, uint64_t>> bsa_counts_list(const BsaFilterCounts& c);

// ---- helpers (also reached by the C++ tests) ------------------------------------------------------------------

// Removes Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);
// A signed 64-bit decimal (optional "+" or "-", then digits only); anything else, or out of range, gives 0.
int64_t parse_i64_or_zero(std::string_view s);
// A 64-bit float in the standard decimal syntax (optional sign, exponent, the words inf, infinity and nan in any
// case); false when the text is not a number. Out-of-range values become ±inf or ±0.
bool parse_f64(std::string_view s, double& out);
// The normalised name of a CHROM field; false for an invalid chromosome.
bool normalize_chrom(std::string_view field, const UpperCaseFn& upper_non_ascii, std::string& out);
// Less (< 0), equal (0) or greater (> 0): numeric names first, by value; text names by their bytes.
int compare_chrom_names(std::string_view a, std::string_view b);
// The G statistic of the bulk × allele table.
double bsa_g_statistic(int64_t dp1, int64_t alt1, int64_t dp2, int64_t alt2);

}  // namespace tavrel
