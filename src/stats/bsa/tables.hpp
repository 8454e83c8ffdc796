// The output step of bulk segregant analysis: the raw table (one line per kept site) and the window-smoothed
// table (one line per window with enough sites), both published together only when both are complete.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "stats/bsa/bsa.hpp"

namespace tavrel {

struct BsaTablesInput {
    const PreprocessBsaArgs& args;
    const std::vector<BsaChromosome>& chroms;  // each chromosome's sites sorted by position
    const std::vector<size_t>& order;          // table positions in chromosome order
    const std::vector<double>& offsets;        // genome-axis offset per table position
    const std::string& raw_path;
    const std::string& smooth_path;
};

struct BsaWindowSettings {
    double window_bp = 0.0, half_window_bp = 0.0, step_bp = 0.0;
    uint64_t min_sites = 5;
    int32_t ed_power = 4;
};
BsaWindowSettings bsa_window_settings(double window_mb, double step_mb, int32_t ed_power);

// The smoothed rows of one chromosome, each line ending in "\n", in centre order.
std::string smooth_bsa_windows(const BsaChromosome& chrom, double offset, const BsaWindowSettings& w);

Status write_bsa_tables(const BsaTablesInput& in);

}  // namespace tavrel
