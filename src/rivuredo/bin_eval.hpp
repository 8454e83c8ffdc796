// Rule evaluation and sample subsetting of bin files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rivuredo/bin_rows.hpp"
#include "rivuredo/inputs.hpp"

namespace tavrel::rivuredo {

// The listed rows (any order, repeats allowed) as W = ceil(n_samples / 64) words each, read by positioned reads of
// the header and of each row (the file is never read whole). Messages "rivuredo::load_bin01_selected_rows_as_u64_
// words: ..." (read failure, the header checks, the word-count and offset overflows, row index out of range).
Result<BitRowMatrix> load_bin01_selected_rows_as_u64_words(const std::string& path,
                                                           std::span<const uint64_t> row_indices);

struct RuleEvaluation {
    double score = 0.0;
    uint64_t support = 0;
    std::string mask;  // one byte 0/1 per sample
};

// The AND of the listed rows scored against y (|r| for a continuous response, the signed MCC for a binary one),
// its support and its sample mask. An empty list gives (-inf, 0, "") without testing y or opening the file.
Result<RuleEvaluation> eval_rule_bin(const std::string& bin_path, std::span<const double> y,
                                     std::span<const uint64_t> indices, ResponseKind kind);

// A new bin file with every row of the source and the listed source samples as its columns, in list order
// (repeats allowed), with the source's site sidecar copied under its suffix and a ".bin.id" of the chosen IDs.
// The three outputs are published together after every check; two of them naming one file are refused first
// (check_outputs_name_distinct_files).
Status subset_bin_samples(const std::string& bin_path, const std::string& out_bin_path,
                          std::span<const uint64_t> sample_indices);

}  // namespace tavrel::rivuredo
