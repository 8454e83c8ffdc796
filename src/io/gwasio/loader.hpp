// Reading association tables back: the chromosome, position and p-value columns of a plain or gzip-compressed
// table, with the columns found by lists of candidate header names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgGwasNoHeader = "Cannot detect required columns (chrom/pos/pvalue) from header.";
inline constexpr std::string_view kMsgGwasNoRows = "No valid SNP rows after filtering (pos/pvalue).";

// How the lines of a table are split into fields.
enum class DelimiterKind { Tab, Comma, WhiteSpace };

// Tab when the line holds a tab, else comma when it holds a comma, else white space.
DelimiterKind detect_delimiter(std::string_view line);
// Splits line into out (cleared first). Tab and comma keep empty fields; white space splits at runs of Unicode
// white space with no empty field. At most max_fields fields are produced (the rest of the line is not split).
void split_delimited_line(std::string_view line, DelimiterKind kind, std::vector<std::string_view>& out,
                          size_t max_fields = static_cast<size_t>(-1));
// The comparison form of a header name: trimmed of Unicode white space, double quotes then apostrophes stripped
// at both ends, leading byte-order marks removed, ASCII letters lower-cased.
std::string normalize_header_name(std::string_view name);
// The column picked by a candidate list: the first candidate (ASCII-lower-cased only) equal to the comparison form
// of some column selects the leftmost such column; -1 when none matches.
long find_candidate_column(const std::vector<std::string>& normalized, const std::vector<std::string>& candidates);

// The chromosome of row i is chrom_names[chrom_index[i]]; a new name is stored only when a row's chromosome
// differs from the previous row's (tables are grouped by chromosome), so each run shares one string.
struct GwasTriplet {
    std::vector<std::string> chrom_names;
    std::vector<size_t> chrom_index;
    std::vector<double> pos;
    std::vector<double> p;
    std::string chrom_col, pos_col, p_col;  // header names as written, trimmed
};

// Reads the table at path (gzip when its extension is "gz" in any letter case). Failures: RuntimeError "failed to
// open {}: {}", "failed to read {}: {}", kMsgGwasNoHeader, kMsgGwasNoRows.
Result<GwasTriplet> load_gwas_triplet(const std::string& path, const std::vector<std::string>& chrom_candidates,
                                      const std::vector<std::string>& pos_candidates,
                                      const std::vector<std::string>& p_candidates);

}  // namespace tavrel
