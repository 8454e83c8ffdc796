// The rule-search scans of a bin file: one AND-rule search per caller-given group of regions, or per chromosome
// window, each optionally forbidding a rule two rows of one locus (beam_search_and_with_group_exclusion).
//
// Both read the rows once (the whole file in memory) and the sites once more through the read-only site reader,
// which writes nothing and checks no samples, so bins with repeated sample IDs, bins in read-only directories and
// bins without any site table are scanned alike. Rows are paired with sites while both last; rows past the site
// list belong to no region and to no window (but to the "ALL" window of a bin without sites).
//
// Failed tests of the arguments and of the response are ValueError; failures of files, formats and searches
// RuntimeError, with the messages of the operation that failed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rivuredo/windows.hpp"

namespace tavrel::rivuredo {

// Both ends inside; start may exceed end.
struct GenomicRegion {
    std::string chrom;
    int32_t start = 0;
    int32_t end = 0;
};

struct GroupScanRow {
    uint64_t group = 0;
    uint64_t n_candidates = 0;
    double score = 0.0;              // -inf for a group without rows
    std::vector<uint64_t> selected;  // bin rows, ascending
};

struct ScanOptions {
    std::string_view response = "continuous";
    uint64_t max_pick = 3;
    uint64_t beam_width = 5;
    bool enforce_feature_exclusion = true;
};

// One row per group, in group order. An empty `groups` returns at once, before the response or the file is looked
// at.
Result<std::vector<GroupScanRow>> scan_groups_bin(const std::string& bin_path, std::span<const double> y,
                                                  std::span<const std::vector<GenomicRegion>> groups,
                                                  const ScanOptions& opt);

// One result per window with rows, in window order, numbered by position in the window list (from 1).
Result<std::vector<WindowResult>> scan_windows_bin(const std::string& bin_path, std::span<const double> y,
                                                   const ScanOptions& opt, uint64_t extension,
                                                   std::optional<uint64_t> step);

}  // namespace tavrel::rivuredo
