// The beam module's chromosome-window scans: the AND-rule beam search (binary MCC or continuous |r|) run on every
// window that build_scan_windows cuts from a bin file's sites, keeping the best window's rule in the file's row
// numbering.
//
// The file is loaded once (the memory-mapped whole-file loader). Windows are searched one after another on the
// calling thread, each on a gathered copy of its rows, except a window holding exactly rows 0 .. n_rows-1 in order,
// which is searched on the loaded matrix itself; the level expansion of each search runs on the default pool.
// Every failure is one message beginning with the entry's name (RuntimeError, MemoryError where an allocation is
// refused); nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rivuredo/windows.hpp"

namespace tavrel::rivuredo {

struct WindowScanOptions {
    uint64_t max_pick = 3;
    uint64_t beam_width = 5;
    uint64_t extension = 50000;
    std::optional<uint64_t> step;  // none: max(extension / 2, 1)
    bool return_window_results = false;
};

struct WindowScanResult {
    std::vector<uint64_t> selected;  // the best window's rule, file rows in the order of its search
    double best_score = 0.0;
    std::string best_chrom;
    int32_t best_start = 0;
    int32_t best_end = 0;
    uint64_t best_n_candidates = 0;
    uint64_t n_windows_evaluated = 0;
    std::vector<WindowResult> window_results;  // one per searched window when asked for, else empty
};

// The entries' names, which begin every message of their scan.
inline constexpr std::string_view kBinaryWindowScan = "beam_scan_windows_binary_mcc_bin";
inline constexpr std::string_view kContinuousWindowScan = "beam_scan_windows_continuous_corr_bin";

// y holds one byte 0/1 per sample (tested by the search).
Result<WindowScanResult> beam_scan_windows_binary_mcc(const std::string& bin_path, std::span<const uint8_t> y,
                                                      const WindowScanOptions& options);
// y[0 .. n_samples) must be finite; values past n_samples are not read.
Result<WindowScanResult> beam_scan_windows_continuous_corr(const std::string& bin_path, std::span<const double> y,
                                                           const WindowScanOptions& options);

// The best-window rule: the candidate (score, rule length) replaces the current best when there is none yet or its
// rule is empty, when it scores higher, or when it scores within 1e-12 with a shorter rule. NaN scores count as
// minus infinity, and two minus infinities are not within 1e-12.
bool window_beats_best(bool have_best, double best_score, size_t best_len, double score, size_t len);

}  // namespace tavrel::rivuredo
