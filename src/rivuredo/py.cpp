// Python entries of the AND-rule beam searches on bin files. They keep the interpreter lock for the whole call
// (loading, searching, building the result); the level expansion runs on the default pool, whose tasks never touch
// Python objects. Every failure after binding is RuntimeError with the message unchanged.
#include <string>
#include <tuple>
#include <vector>

#include "base/pool.hpp"
#include "frame/binder.hpp"
#include "rivuredo/beam.hpp"
#include "rivuredo/bin_rows.hpp"

namespace tavrel {
namespace {

constexpr std::string_view kMsgYShorter = ": y length=";
constexpr std::string_view kMsgSmallerThanBin = " is smaller than bin n_samples=";

using SearchResult = std::tuple<py::PyList<uint64_t>, double>;

template <class Y>
struct BeamBinArgs {
    std::string bin_path;
    py::ArrayRO<Y, 1> y;
    uint64_t max_pick = 3;
    uint64_t beam_width = 128;
};

template <class Y>
struct BeamBinIndicesArgs {
    std::string bin_path;
    py::ArrayRO<Y, 1> y;
    std::vector<uint64_t> snp_indices;
    uint64_t max_pick = 3;
    uint64_t beam_width = 128;
};

// The binary entries test the response length against the file before searching.
Status check_y_length(std::string_view entry, size_t y_len, uint64_t n_samples) {
    if (y_len >= n_samples) return {};
    return runtime_error(std::string(entry) + std::string(kMsgYShorter) + std::to_string(y_len) +
                         std::string(kMsgSmallerThanBin) + std::to_string(n_samples));
}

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
    const auto y = a.y.row_major();
    TV_ASSIGN(const BitRowMatrix m, load_bin01_as_u64_words(a.bin_path));
    if constexpr (std::is_same_v<Y, uint8_t>) TV_TRY(check_y_length(entry, y.size(), m.n_samples));
    TV_ASSIGN(BeamSearchResult r, search(m, y.span(), a.max_pick, a.beam_width));
    return SearchResult{py::PyList<uint64_t>{std::move(r.selected)}, r.score};
}

template <class Y>
Result<SearchResult> run_bin_indices(std::string_view entry, const BeamBinIndicesArgs<Y>& a) {
    const auto y = a.y.row_major();
    TV_ASSIGN(const BitRowMatrix m, load_bin01_selected_rows_as_u64_words(a.bin_path, a.snp_indices));
    if constexpr (std::is_same_v<Y, uint8_t>) TV_TRY(check_y_length(entry, y.size(), m.n_samples));
    TV_ASSIGN(BeamSearchResult r, search(m, y.span(), a.max_pick, a.beam_width));
    return SearchResult{py::PyList<uint64_t>{map_local_to_global(r.selected, a.snp_indices)}, r.score};
}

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

template <class A>
auto bin_params() {
    return py::params(py::required(&A::bin_path, "bin_path"), py::required(&A::y, "y"),
                      py::arg(&A::max_pick, "max_pick"), py::arg(&A::beam_width, "beam_width"));
}

template <class A>
auto bin_indices_params() {
    return py::params(py::required(&A::bin_path, "bin_path"), py::required(&A::y, "y"),
                      py::required(&A::snp_indices, "snp_indices"), py::arg(&A::max_pick, "max_pick"),
                      py::arg(&A::beam_width, "beam_width"));
}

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

}  // namespace
}  // namespace tavrel
