// Bin preparation: a PLINK fileset, VCF, HapMap file or numeric matrix turned into a bin file set through the
// per-site filter and encoding of bin_encode.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tavrel::rivuredo {

struct PrepareBinArgs {
    std::string input_path;
    std::string out_bin_path;
    std::string input_kind = "auto";
    std::string mode = "bin";
    uint64_t threads = 0;
    double maf = 0.0;
    double geno = 1.0;
    bool impute = false;
    double het = 0.05;
    std::optional<std::vector<std::string>> sample_ids;
    std::optional<std::vector<uint64_t>> sample_indices;
};

struct PrepareBinCounts {
    uint64_t sites_read = 0;
    uint64_t sites_kept = 0;
    uint64_t rows_written = 0;
    uint64_t n_samples = 0;
};

// The whole preparation; ValueError for refused arguments, RuntimeError for files, formats and pools.
Result<PrepareBinCounts> prepare_input_bin(const PrepareBinArgs& a);

}  // namespace tavrel::rivuredo
