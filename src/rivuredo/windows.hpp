// Genomic windows of bin rows for the window scans: each chromosome key's rows, sorted by (position, row), are cut
// into overlapping position windows [c - extension, c + extension] (clamped to the key's first and last position)
// whose centres c run from the first position in steps of `step` up to the first centre not below the last
// position. A run of rows equal to the key's previous window is not repeated. A file without usable sites is one
// window "ALL" holding every row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "io/gfcore/plink.hpp"
#include "rivuredo/bin_rows.hpp"

namespace tavrel::rivuredo {

struct ScanWindow {
    std::string chrom;                // the chromosome key of its sites, or "ALL"
    std::span<const uint64_t> rows;   // bin rows in ascending (position, row) order, a run of the list's row store
    int32_t start = 0;                // inclusive bounds; 0 and 0 for "ALL"
    int32_t end = 0;
};

// A window list. Windows overlap, so each one is a run of one shared store of rows (every key's rows sorted by
// position) rather than a copy: the list takes memory in proportion to the sites, however many windows overlap.
// Moving keeps the views valid; copying would not, so the list is move-only.
struct ScanWindows {
    std::vector<uint64_t> row_store;
    std::vector<ScanWindow> windows;

    ScanWindows() = default;
    ScanWindows(ScanWindows&&) = default;
    ScanWindows& operator=(ScanWindows&&) = default;
    ScanWindows(const ScanWindows&) = delete;
    ScanWindows& operator=(const ScanWindows&) = delete;
};

// The summary of one searched window.
struct WindowResult {
    uint64_t window_index = 0;  // position in the window list, from 1
    std::string chrom;
    int32_t start = 0;
    int32_t end = 0;
    uint64_t n_candidates = 0;
    double score = 0.0;
    std::vector<uint64_t> selected;  // the window's rule in the file's row numbering
};

// Every row paired with a site (while both last) under its chromosome key (rule_chrom_key), keys in order of first
// appearance, each key's (position, row) pairs sorted ascending: what windows are cut from and regions looked up in.
struct SitesByKey {
    std::vector<std::string> keys;
    std::vector<std::vector<std::pair<int32_t, uint64_t>>> pairs;  // per key
    std::unordered_map<std::string, size_t> index;                 // key -> its position in `keys`

    // The pairs of a key, or none when no site has it.
    const std::vector<std::pair<int32_t, uint64_t>>* find(const std::string& key) const;
};
SitesByKey sites_by_key(std::span<const BimSite> sites, uint64_t n_rows);

// One window "ALL" with rows 0 .. n_rows - 1 (no rows when n_rows = 0).
ScanWindows all_rows_window(uint64_t n_rows);

// The windows of a bin file for the beam module's scans. A site table is looked for beside the file (base + .bsite,
// .site, .site.tsv, .site.txt, .site.csv, .sites.tsv, .sites.txt, .sites.csv, .bin.site, in that order); none, or
// the bin writer's own ".bin.site" table, gives the "ALL" window. Otherwise the sites are read with
// read_matrix_site_list: n_rows = 0 gives an empty list, an empty site list the "ALL" window, else the cut. The
// error is the site reader's message.
Result<ScanWindows> build_scan_windows(const std::string& bin_path, uint64_t n_rows, uint64_t extension,
                                       uint64_t step);

// The windows of a site list for the rule-search scan: the "ALL" window for an empty list or n_rows = 0, else the
// cut (never empty).
ScanWindows windows_from_sites(std::span<const BimSite> sites, uint64_t n_rows, uint64_t extension, uint64_t step);

// The cut itself: rows paired with sites while both last; empty when no window has rows.
ScanWindows cut_site_windows(std::span<const BimSite> sites, uint64_t n_rows, uint64_t extension, uint64_t step);

// The bits of a window's rows: the loaded matrix itself when they are exactly its rows 0, 1, ..., n_rows - 1, else
// the rows gathered in window order into `gathered` (whose words the result then views).
Result<std::span<const uint64_t>> window_row_bits(const BitRowMatrix& m, std::span<const uint64_t> rows,
                                                  std::vector<uint64_t>& gathered);

// The given step, or max(extension / 2, 1) when none is given.
uint64_t resolve_window_step(std::optional<uint64_t> step, uint64_t extension);

}  // namespace tavrel::rivuredo
