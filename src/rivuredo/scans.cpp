/*
 * Runs the rule search once per caller-given group of regions or once per chromosome window of a
 * bin file. Each scan parses the response kind, tests every y value and loads the whole bin into
 * memory. It then tests the y length against the file, reads the site list once, and derives from
 * it a chromosome-keyed site index (groups) or the window list (windows), plus, when exclusion is
 * on, a locus id per row. Each group or window gathers its rows and runs the group-exclusion
 * search on the default pool. The selected local positions are mapped back to bin rows.
 */
#include "rivuredo/scans.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/pool.hpp"
#include "io/gfcore/numeric.hpp"
#include "rivuredo/bin_rows.hpp"
#include "rivuredo/group_beam.hpp"
#include "rivuredo/inputs.hpp"

namespace tavrel::rivuredo {

namespace {

// Entry names placed at the start of each ValueError message.
constexpr std::string_view kGroupsName = "rivuredo_scan_groups_bin";
constexpr std::string_view kWindowsName = "rivuredo_scan_windows_bin";
constexpr std::string_view kMsgYLength = ": y length=";
constexpr std::string_view kMsgSmallerThanN = " smaller than n_samples=";
constexpr std::string_view kMsgExtension = ": extension must be > 0";
constexpr std::string_view kMsgStep = ": step must be > 0";

// The response as the searches take it: the kind and, for the binary kind, one 0/1 byte per value.
struct Response {
    // binary holds 0/1 bytes only for the Binary kind and stays empty for Continuous.
    ResponseKind kind = ResponseKind::Continuous;
    std::optional<std::vector<uint8_t>> binary;
};

// Every value is tested, also past the file's sample count.
Result<Response> prepare_response(ResponseKind kind, std::span<const double> y) {
    Response r{kind, std::nullopt};
    // Binary fails at the first value that is not finite or not 0/1. Continuous fails only at the
    // first non-finite value.
    if (kind == ResponseKind::Binary) {
        TV_ASSIGN(std::vector<uint8_t> b, prepare_binary_y(y));
        r.binary = std::move(b);
    } else {
        TV_TRY(check_continuous_y(y));
    }
    return r;
}

Status check_y_length(std::string_view entry, size_t y_len, uint64_t n_samples) {
    // Longer y passes. With y of length 99 and n_samples=100 the error reads
    // "rivuredo_scan_groups_bin: y length=99 smaller than n_samples=100".
    if (y_len >= n_samples) return {};
    return value_error(std::string(entry) + std::string(kMsgYLength) + std::to_string(y_len) +
                       std::string(kMsgSmallerThanN) + std::to_string(n_samples));
}

// The search of one group's or window's rows (a gathered matrix, or the loaded one when they are all its rows),
// with the locus ids of those rows when exclusion is on. The plain searches run their levels on the default pool.
Result<BeamSearchResult> search_rows(std::span<const uint64_t> bits, uint64_t n_rows, const BitRowMatrix& m,
                                     std::span<const double> y, const Response& resp, const ScanOptions& opt,
                                     const std::optional<std::vector<uint64_t>>& ids) {
    // bits and n_rows describe the rows being searched, while row width and sample count come from
    // the loaded matrix. y is passed at full length, including values past n_samples.
    GroupBeamInput in;
    in.bits = bits;
    in.row_words = m.row_words;
    in.n_rows = n_rows;
    in.n_samples = m.n_samples;
    in.kind = resp.kind;
    in.y = y;
    // The spans point into resp and ids. They stay valid because the pool call finishes before
    // this function returns.
    if (resp.binary) in.y_binary = std::span<const uint8_t>(*resp.binary);
    in.max_pick = opt.max_pick;
    in.beam_width = opt.beam_width;
    if (ids) in.group_ids = std::span<const uint64_t>(*ids);
    return run_in_pool(PoolRef(), [&] { return beam_search_and_with_group_exclusion(in); });
}

// The rows of a group's regions, ascending, each once.
std::vector<uint64_t> group_rows(const SitesByKey& index, std::span<const GenomicRegion> regions) {
    std::vector<uint64_t> rows;
    for (const GenomicRegion& region : regions) {
        // Regions are matched through rule_chrom_key, so a chromosome missing from the index adds
        // no rows and raises no error.
        const auto* found = index.find(rule_chrom_key(region.chrom));
        if (found == nullptr) continue;
        // Reversed ends are swapped: a region of 500 to 100 covers positions 100 through 500, with
        // both ends included.
        const int32_t lo = std::min(region.start, region.end), hi = std::max(region.start, region.end);
        const auto& list = *found;
        // Pairing lo with row 0 makes lower_bound land on the first site at position lo or later.
        // This relies on each list being sorted by (position, row).
        auto e = std::lower_bound(list.begin(), list.end(), std::pair<int32_t, uint64_t>{lo, 0});
        for (; e != list.end() && e->first <= hi; ++e) rows.push_back(e->second);
    }
    // Overlapping regions can add the same row twice. Sorting and removing duplicates gives
    // ascending rows, each once, so local position k in the gathered matrix is rows[k].
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

}  // namespace

Result<std::vector<GroupScanRow>> scan_groups_bin(const std::string& bin_path, std::span<const double> y,
                                                  std::span<const std::vector<GenomicRegion>> groups,
                                                  const ScanOptions& opt) {
    std::vector<GroupScanRow> out;
    if (groups.empty()) return out;
    // The steps run in this order: response kind, y values, file load, y length, sites. So a bad
    // response fails before any file is opened.
    TV_ASSIGN(const ResponseKind kind, parse_response_kind(opt.response));
    TV_ASSIGN(const Response resp, prepare_response(kind, y));
    TV_ASSIGN(const BitRowMatrix m, rivuredo::load_bin01_as_u64_words(bin_path));
    TV_TRY(check_y_length(kGroupsName, y.size(), m.n_samples));
    TV_ASSIGN(const std::vector<BimSite> sites, read_matrix_site_list(bin_path));
    // Rows and sites are paired only up to m.n_rows; later rows belong to no region.
    const SitesByKey index = sites_by_key(sites, m.n_rows);
    std::vector<uint64_t> locus_ids;
    // Locus ids are computed only when exclusion is on. Otherwise no group_ids are given to the
    // search.
    if (opt.enforce_feature_exclusion) locus_ids = locus_group_ids(sites, m.n_rows);

    out.reserve(groups.size());
    for (uint64_t g = 0; g < groups.size(); ++g) {
        const std::vector<uint64_t> rows = group_rows(index, groups[g]);
        if (rows.empty()) {
            // An empty group still yields a row (0 candidates, -inf score, no selection), so the
            // output keeps one row per group.
            out.push_back({g, 0, -std::numeric_limits<double>::infinity(), {}});
            continue;
        }
        // The group's rows are copied into a contiguous matrix in ascending order.
        TV_ASSIGN(const std::vector<uint64_t> bits, gather_rows_by_indices(m.bits, m.row_words, rows));
        std::optional<std::vector<uint64_t>> ids;
        // Each gathered row gets the locus id of its bin row, so the search can forbid two rows of
        // one locus.
        if (opt.enforce_feature_exclusion) ids = map_local_to_global(rows, locus_ids);
        TV_ASSIGN(const BeamSearchResult r, search_rows(bits, rows.size(), m, y, resp, opt, ids));
        // Local positions from the search become bin rows through rows.
        out.push_back({g, rows.size(), r.score, map_local_to_global(r.selected, rows)});
    }
    return out;
}

Result<std::vector<WindowResult>> scan_windows_bin(const std::string& bin_path, std::span<const double> y,
                                                   const ScanOptions& opt, uint64_t extension,
                                                   std::optional<uint64_t> step) {
    TV_ASSIGN(const ResponseKind kind, parse_response_kind(opt.response));
    // extension is tested before step is resolved, and a resolved step of 0 is rejected next. Both
    // tests come before y is examined.
    if (extension == 0) return value_error(std::string(kWindowsName) + std::string(kMsgExtension));
    const uint64_t step_value = resolve_window_step(step, extension);
    if (step_value == 0) return value_error(std::string(kWindowsName) + std::string(kMsgStep));
    TV_ASSIGN(const Response resp, prepare_response(kind, y));
    TV_ASSIGN(const BitRowMatrix m, rivuredo::load_bin01_as_u64_words(bin_path));
    TV_TRY(check_y_length(kWindowsName, y.size(), m.n_samples));
    ScanWindows windows;
    std::vector<uint64_t> locus_ids;
    {
        TV_ASSIGN(const std::vector<BimSite> sites, read_matrix_site_list(bin_path));
        windows = windows_from_sites(sites, m.n_rows, extension, step_value);
        if (opt.enforce_feature_exclusion) locus_ids = locus_group_ids(sites, m.n_rows);
    }

    std::vector<WindowResult> out;
    for (uint64_t w = 0; w < windows.windows.size(); ++w) {
        const ScanWindow& win = windows.windows[w];
        // Windows without rows are skipped, but w still advances. The number w + 1 is therefore
        // the window's position in the list: a window at index 3 is numbered 4 even if earlier
        // windows were skipped.
        if (win.rows.empty()) continue;
        std::optional<std::vector<uint64_t>> ids;
        if (opt.enforce_feature_exclusion) ids = map_local_to_global(win.rows, locus_ids);
        std::vector<uint64_t> gathered;
        // window_row_bits may return a span into gathered, so gathered must stay alive until the
        // search below finishes.
        TV_ASSIGN(const std::span<const uint64_t> bits, window_row_bits(m, win.rows, gathered));
        TV_ASSIGN(const BeamSearchResult r, search_rows(bits, win.rows.size(), m, y, resp, opt, ids));
        out.push_back({w + 1, win.chrom, win.start, win.end, win.rows.size(), r.score,
                       map_local_to_global(r.selected, win.rows)});
    }
    return out;
}

}  // namespace tavrel::rivuredo
