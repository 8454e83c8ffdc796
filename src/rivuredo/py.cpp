// Python entries of the AND-rule beam searches and window scans on bin files. They keep the interpreter lock for the
// whole call (loading, searching, building the result); the level expansion runs on the default pool, whose tasks
// never touch Python objects. Every failure after binding is RuntimeError with the message unchanged.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/pool.hpp"
#include "frame/binder.hpp"
#include "rivuredo/beam.hpp"
#include "rivuredo/bin_rows.hpp"
#include "rivuredo/window_py.hpp"
#include "rivuredo/window_scan.hpp"

namespace tavrel {
namespace {

// Pieces of the length message, for example "beam_search_and_binary_mcc_bin: y length=90 is
// smaller than bin n_samples=100".
constexpr std::string_view kMsgYShorter = ": y length=";
constexpr std::string_view kMsgSmallerThanBin = " is smaller than bin n_samples=";

using SearchResult = std::tuple<py::PyList<uint64_t>, double>;

// Arguments bound for the whole-file entries. Y is uint8_t for the MCC entries and double for the
// correlation entries, and it picks the search overload. Omitted max_pick and beam_width keep the
// defaults 3 and 128.
template <class Y>
struct BeamBinArgs {
    std::string bin_path;
    py::ArrayRO<Y, 1> y;
    uint64_t max_pick = 3;
    uint64_t beam_width = 128;
};

// The same arguments plus snp_indices, which picks the bin rows that are loaded. The search sees
// only those rows, so its indices are positions within snp_indices.
template <class Y>
struct BeamBinIndicesArgs {
    std::string bin_path;
    py::ArrayRO<Y, 1> y;
    std::vector<uint64_t> snp_indices;
    uint64_t max_pick = 3;
    uint64_t beam_width = 128;
};

// Window-scan arguments. The default beam width here is 5, not 128. An absent step is passed on
// unresolved to the window scan.
template <class Y>
struct BeamScanWindowsArgs {
    std::string bin_path;
    py::ArrayRO<Y, 1> y;
    uint64_t max_pick = 3;
    uint64_t beam_width = 5;
    uint64_t extension = 50000;
    std::optional<uint64_t> step;
    bool return_window_results = false;
};

// (selected, best_score, best_chrom, best_start, best_end, best_n_candidates, n_windows_evaluated, window_results)
using WindowScanTuple = std::tuple<py::PyList<uint64_t>, double, std::string, int64_t, int64_t, uint64_t, uint64_t,
                                   py::PyList<rivuredo::WindowTuple>>;

// The binary entries test the response length against the file before searching.
Status check_y_length(std::string_view entry, size_t y_len, uint64_t n_samples) {
    // A y at least as long as the file's sample count passes, so extra trailing values are
    // allowed. With n_samples=100, a y of length 100 or 120 passes and 99 fails. The failure is
    // RuntimeError here, while the scans in scans.cpp raise ValueError for the same test.
    if (y_len >= n_samples) return {};
    return runtime_error(std::string(entry) + std::string(kMsgYShorter) + std::to_string(y_len) +
                         std::string(kMsgSmallerThanBin) + std::to_string(n_samples));
}

// The overload is chosen by the element type of y: uint8_t runs the MCC search and double runs the
// absolute-correlation search. Both run on the default pool and take the matrix fields as they
// are.
Result<BeamSearchResult> search(const BitRowMatrix& m, std::span<const uint8_t> y, uint64_t max_pick,
                                uint64_t beam_width) {
    return run_in_pool(PoolRef(), [&] {
        return beam_search_and_binary_mcc(y, m.bits, m.row_words, m.n_rows, m.n_samples, max_pick, beam_width);
    });
}

Result<BeamSearchResult> search(const BitRowMatrix& m, std::span<const double> y, uint64_t max_pick,
                                uint64_t beam_width) {
    return run_in_pool(PoolRef(), [&] {
        return beam_search_and_continuous_abs_corr(y, m.bits, m.row_words, m.n_rows, m.n_samples, max_pick,
                                                   beam_width);
    });
}

template <class Y>
Result<SearchResult> run_bin(std::string_view entry, const BeamBinArgs<Y>& a) {
    // The file is loaded before the length test, so a bad path fails before a short y. The length
    // test is compiled only for the uint8_t instantiation; the continuous entries reach the search
    // without it.
    const auto y = a.y.row_major();
    TV_ASSIGN(const BitRowMatrix m, load_bin01_as_u64_words(a.bin_path));
    if constexpr (std::is_same_v<Y, uint8_t>) TV_TRY(check_y_length(entry, y.size(), m.n_samples));
    TV_ASSIGN(BeamSearchResult r, search(m, y.span(), a.max_pick, a.beam_width));
    return SearchResult{py::PyList<uint64_t>{std::move(r.selected)}, r.score};
}

template <class Y>
Result<SearchResult> run_bin_indices(std::string_view entry, const BeamBinIndicesArgs<Y>& a) {
    const auto y = a.y.row_major();
    // Only the rows listed in snp_indices are loaded. map_local_to_global then turns the selected
    // positions back into bin rows through snp_indices.
    TV_ASSIGN(const BitRowMatrix m, load_bin01_selected_rows_as_u64_words(a.bin_path, a.snp_indices));
    if constexpr (std::is_same_v<Y, uint8_t>) TV_TRY(check_y_length(entry, y.size(), m.n_samples));
    TV_ASSIGN(BeamSearchResult r, search(m, y.span(), a.max_pick, a.beam_width));
    return SearchResult{py::PyList<uint64_t>{map_local_to_global(r.selected, a.snp_indices)}, r.score};
}

// Each wrapper passes its own Python name as the entry, so a length error names the function that
// was called.
Result<SearchResult> beam_search_and_binary_mcc_bin(const BeamBinArgs<uint8_t>& a) {
    return run_bin("beam_search_and_binary_mcc_bin", a);
}
Result<SearchResult> beam_search_and_continuous_corr_bin(const BeamBinArgs<double>& a) {
    return run_bin("beam_search_and_continuous_corr_bin", a);
}
Result<SearchResult> beam_search_and_binary_mcc_bin_indices(const BeamBinIndicesArgs<uint8_t>& a) {
    return run_bin_indices("beam_search_and_binary_mcc_bin_indices", a);
}
Result<SearchResult> beam_search_and_continuous_corr_bin_indices(const BeamBinIndicesArgs<double>& a) {
    return run_bin_indices("beam_search_and_continuous_corr_bin_indices", a);
}

// The fields are given positionally, so their order must match the field order of
// WindowScanOptions. The parameter is `auto` so that both window-argument types can be passed.
rivuredo::WindowScanOptions scan_options(const auto& a) {
    return rivuredo::WindowScanOptions{a.max_pick, a.beam_width, a.extension, a.step, a.return_window_results};
}

// The fields are moved into the tuple in the order given by the WindowScanTuple comment.
// Per-window results are converted by window_tuples.
WindowScanTuple window_scan_tuple(rivuredo::WindowScanResult r) {
    return WindowScanTuple{py::PyList<uint64_t>{std::move(r.selected)},
                           r.best_score,
                           std::move(r.best_chrom),
                           r.best_start,
                           r.best_end,
                           r.best_n_candidates,
                           r.n_windows_evaluated,
                           rivuredo::window_tuples(std::move(r.window_results))};
}

// y goes to the scan as 0/1 bytes. No length test is done at this level, and whatever checks
// happen are left to beam_scan_windows_binary_mcc.
Result<WindowScanTuple> beam_scan_windows_binary_mcc_bin(const BeamScanWindowsArgs<uint8_t>& a) {
    const auto y = a.y.row_major();
    TV_ASSIGN(rivuredo::WindowScanResult r,
              rivuredo::beam_scan_windows_binary_mcc(a.bin_path, y.span(), scan_options(a)));
    return window_scan_tuple(std::move(r));
}
Result<WindowScanTuple> beam_scan_windows_continuous_corr_bin(const BeamScanWindowsArgs<double>& a) {
    const auto y = a.y.row_major();
    TV_ASSIGN(rivuredo::WindowScanResult r,
              rivuredo::beam_scan_windows_continuous_corr(a.bin_path, y.span(), scan_options(a)));
    return window_scan_tuple(std::move(r));
}

// bin_path and y are required keywords. max_pick and beam_width are optional and keep the struct
// defaults when omitted.
template <class A>
auto bin_params() {
    return py::params(py::required(&A::bin_path, "bin_path"), py::required(&A::y, "y"),
                      py::arg(&A::max_pick, "max_pick"), py::arg(&A::beam_width, "beam_width"));
}

// Like bin_params with snp_indices added as a required third argument.
template <class A>
auto bin_indices_params() {
    return py::params(py::required(&A::bin_path, "bin_path"), py::required(&A::y, "y"),
                      py::required(&A::snp_indices, "snp_indices"), py::arg(&A::max_pick, "max_pick"),
                      py::arg(&A::beam_width, "beam_width"));
}

// Each Function pairs an entry with its parameter list and the docstring Python shows. The four
// beam entries differ only in the argument struct and the search it selects.
const py::Function beam_search_and_binary_mcc_bin_fn = py::function<&beam_search_and_binary_mcc_bin>(
    "beam_search_and_binary_mcc_bin", bin_params<BeamBinArgs<uint8_t>>(),
    "Run MCC-based AND beam search directly on TQBIN001 (`tq gformat` .bin) input.\n\n"
    "Returns `(selected_indices, best_score)`.");
const py::Function beam_search_and_binary_mcc_bin_indices_fn = py::function<&beam_search_and_binary_mcc_bin_indices>(
    "beam_search_and_binary_mcc_bin_indices", bin_indices_params<BeamBinIndicesArgs<uint8_t>>(),
    "Run MCC-based AND beam search on selected row indices from TQBIN001 input.\n\n"
    "Returns `(selected_indices_global, best_score)`.");
const py::Function beam_search_and_continuous_corr_bin_fn = py::function<&beam_search_and_continuous_corr_bin>(
    "beam_search_and_continuous_corr_bin", bin_params<BeamBinArgs<double>>(),
    "Run abs-correlation-based AND beam search directly on TQBIN001 (`tq gformat` .bin) input.\n\n"
    "Returns `(selected_indices, best_score)`, where `best_score = max(abs(corr(y, xcombine)))`.");
const py::Function beam_search_and_continuous_corr_bin_indices_fn =
    py::function<&beam_search_and_continuous_corr_bin_indices>(
        "beam_search_and_continuous_corr_bin_indices", bin_indices_params<BeamBinIndicesArgs<double>>(),
        "Run abs-correlation-based AND beam search on selected row indices from TQBIN001 input.\n\n"
        "Returns `(selected_indices_global, best_score)`.");

// Every window-scan option after y is optional; step stays empty unless it is given.
template <class A>
auto scan_windows_params() {
    return py::params(py::required(&A::bin_path, "bin_path"), py::required(&A::y, "y"),
                      py::arg(&A::max_pick, "max_pick"), py::arg(&A::beam_width, "beam_width"),
                      py::arg(&A::extension, "extension"), py::arg(&A::step, "step"),
                      py::arg(&A::return_window_results, "return_window_results"));
}

// Per-window summaries are built only when return_window_results is true.
const py::Function beam_scan_windows_binary_mcc_bin_fn = py::function<&beam_scan_windows_binary_mcc_bin>(
    "beam_scan_windows_binary_mcc_bin", scan_windows_params<BeamScanWindowsArgs<uint8_t>>(),
    "Run MCC-based AND beam search over chromosome windows derived from site metadata.\n\n"
    "Windows are built from the site metadata and scanned inside the module, so no Python object is made per "
    "site and Python does not dispatch per window.\n\n"
    "Returns:\n"
    "- selected indices on global BIN row space\n"
    "- best score\n"
    "- best window chrom/start/end and candidate count\n"
    "- number of non-empty windows evaluated\n"
    "- optional per-window summaries when `return_window_results=true`");
const py::Function beam_scan_windows_continuous_corr_bin_fn = py::function<&beam_scan_windows_continuous_corr_bin>(
    "beam_scan_windows_continuous_corr_bin", scan_windows_params<BeamScanWindowsArgs<double>>(),
    "Run abs-correlation-based AND beam search over chromosome windows.\n\n"
    "Returns:\n"
    "- selected indices on global BIN row space\n"
    "- best score (abs corr)\n"
    "- best window chrom/start/end and candidate count\n"
    "- number of non-empty windows evaluated\n"
    "- optional per-window summaries when `return_window_results=true`");

}  // namespace
}  // namespace tavrel
