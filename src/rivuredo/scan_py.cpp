// Python entries of the rule-search scans over groups of regions and chromosome windows. They keep the interpreter
// lock for the whole call; failed tests of the arguments and the response are ValueError, failures of files,
// formats and searches RuntimeError.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "frame/binder.hpp"
#include "rivuredo/scans.hpp"
#include "rivuredo/window_py.hpp"

namespace tavrel {
namespace {

using Region = std::tuple<std::string, int32_t, int32_t>;
using GroupRow = std::tuple<uint64_t, uint64_t, double, py::PyList<uint64_t>>;

// Arguments of the group scan. y_train is taken as doubles even for a binary response; the
// response text is parsed later by parse_response_kind. Each group is a list of (chrom, start,
// end) tuples.
struct ScanGroupsBinArgs {
    std::string bin_path;
    py::ArrayRO<double, 1> y_train;
    std::vector<std::vector<Region>> groups;
    std::string response = "continuous";
    uint64_t max_pick = 3;
    uint64_t beam_width = 5;
    bool enforce_feature_exclusion = true;
};

// Arguments of the window scan. step stays empty unless given, and the scan resolves it from
// extension.
struct ScanWindowsBinArgs {
    std::string bin_path;
    py::ArrayRO<double, 1> y_train;
    std::string response = "continuous";
    uint64_t max_pick = 3;
    uint64_t beam_width = 5;
    uint64_t extension = 50000;
    std::optional<uint64_t> step;
    bool enforce_feature_exclusion = true;
};

// ScanOptions keeps response as a string_view into a.response. The options must therefore not
// outlive the argument struct they were built from.
template <class A>
rivuredo::ScanOptions scan_options(const A& a) {
    return {a.response, a.max_pick, a.beam_width, a.enforce_feature_exclusion};
}

// Tuples are copied into GenomicRegion in group order, so output row g belongs to input group g.
// start and end are kept as given; the scan orders them itself.
Result<py::PyList<GroupRow>> rivuredo_scan_groups_bin(const ScanGroupsBinArgs& a) {
    std::vector<std::vector<rivuredo::GenomicRegion>> groups;
    groups.reserve(a.groups.size());
    for (const auto& g : a.groups) {
        auto& regions = groups.emplace_back();
        regions.reserve(g.size());
        for (const auto& [chrom, start, end] : g) regions.push_back({chrom, start, end});
    }
    const auto y = a.y_train.row_major();
    TV_ASSIGN(std::vector<rivuredo::GroupScanRow> rows,
              rivuredo::scan_groups_bin(a.bin_path, y.span(), groups, scan_options(a)));
    py::PyList<GroupRow> out;
    out.items.reserve(rows.size());
    // One Python row per group: (group index, candidate row count, score, selected bin rows). An
    // empty group has score -inf.
    for (auto& r : rows)
        out.items.emplace_back(r.group, r.n_candidates, r.score, py::PyList<uint64_t>{std::move(r.selected)});
    return out;
}

// The window results are handed to window_tuples unchanged, one tuple per window that has rows.
Result<py::PyList<rivuredo::WindowTuple>> rivuredo_scan_windows_bin(const ScanWindowsBinArgs& a) {
    const auto y = a.y_train.row_major();
    TV_ASSIGN(std::vector<rivuredo::WindowResult> results,
              rivuredo::scan_windows_bin(a.bin_path, y.span(), scan_options(a), a.extension, a.step));
    return rivuredo::window_tuples(std::move(results));
}

using py::arg;
using py::required;

// Only bin_path, y_train and groups are required. response defaults to "continuous" and exclusion
// is on by default.
const py::Function rivuredo_scan_groups_bin_fn = py::function<&rivuredo_scan_groups_bin>(
    "rivuredo_scan_groups_bin",
    py::params(required(&ScanGroupsBinArgs::bin_path, "bin_path"), required(&ScanGroupsBinArgs::y_train, "y_train"),
               required(&ScanGroupsBinArgs::groups, "groups"), arg(&ScanGroupsBinArgs::response, "response"),
               arg(&ScanGroupsBinArgs::max_pick, "max_pick"), arg(&ScanGroupsBinArgs::beam_width, "beam_width"),
               arg(&ScanGroupsBinArgs::enforce_feature_exclusion, "enforce_feature_exclusion")));

const py::Function rivuredo_scan_windows_bin_fn = py::function<&rivuredo_scan_windows_bin>(
    "rivuredo_scan_windows_bin",
    py::params(required(&ScanWindowsBinArgs::bin_path, "bin_path"),
               required(&ScanWindowsBinArgs::y_train, "y_train"), arg(&ScanWindowsBinArgs::response, "response"),
               arg(&ScanWindowsBinArgs::max_pick, "max_pick"), arg(&ScanWindowsBinArgs::beam_width, "beam_width"),
               arg(&ScanWindowsBinArgs::extension, "extension"), arg(&ScanWindowsBinArgs::step, "step"),
               arg(&ScanWindowsBinArgs::enforce_feature_exclusion, "enforce_feature_exclusion")));

}  // namespace
}  // namespace tavrel
