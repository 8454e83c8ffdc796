// Python entries of the bit-set scores. They keep the interpreter lock for the whole call; the batch forms score
// their rows on the default pool. Arrays in any layout are read in logical order (one copy when not in C order).
#include <optional>
#include <tuple>
#include <vector>

#include "base/pool.hpp"
#include "frame/binder.hpp"
#include "stats/score/score.hpp"

namespace tavrel {
namespace {

// The arguments bound from a Python call. y is the 1-D response. bits is one word row (1-D) or a
// (rows, row_words) matrix (2-D). n_samples is empty when omitted, and the run functions then use
// len(y).
template <class Y, int BitsDims>
struct BitScoreArgs {
    py::ArrayRO<Y, 1> y;
    py::ArrayRO<uint64_t, BitsDims> bits;
    std::optional<uint64_t> n_samples;
};
using BinaryScoreArgs = BitScoreArgs<uint8_t, 1>;
using ContScoreArgs = BitScoreArgs<double, 1>;
using BinaryBatchArgs = BitScoreArgs<uint8_t, 2>;
using ContBatchArgs = BitScoreArgs<double, 2>;

using BatchPair = std::tuple<std::vector<double>, std::vector<double>>;

// Moves both score vectors into the returned tuple, so the doubles are not copied.
BatchPair as_tuple(BatchScores&& s) { return {std::move(s.first), std::move(s.second)}; }

Result<double> score_binary_ba(const BinaryScoreArgs& a) {
    // The spans below point into these locals, which stay alive until the run call returns.
    const auto y = a.y.row_major();
    const auto bits = a.bits.row_major();
    return run_score_binary("score_binary_ba", BitScore::BinaryBa, y.span(), bits.span(), a.n_samples);
}

Result<double> score_binary_mcc(const BinaryScoreArgs& a) {
    const auto y = a.y.row_major();
    const auto bits = a.bits.row_major();
    return run_score_binary("score_binary_mcc", BitScore::BinaryMcc, y.span(), bits.span(), a.n_samples);
}

Result<double> score_cont_corr(const ContScoreArgs& a) {
    const auto y = a.y.row_major();
    const auto bits = a.bits.row_major();
    return run_score_cont("score_cont_corr", BitScore::ContCorr, y.span(), bits.span(), a.n_samples);
}

Result<double> score_cont_mean_diff(const ContScoreArgs& a) {
    const auto y = a.y.row_major();
    const auto bits = a.bits.row_major();
    return run_score_cont("score_cont_mean_diff", BitScore::ContMeanDiff, y.span(), bits.span(), a.n_samples);
}

Result<BatchPair> score_binary_ba_mcc_batch(const BinaryBatchArgs& a) {
    const auto y = a.y.row_major();
    const auto bits = a.bits.row_major();
    // The batch runs inside the default pool, which score.hpp requires. rows and row_words come
    // from the array's own dims. The lambda borrows y and bits by reference.
    TV_ASSIGN(BatchScores s, run_in_pool(PoolRef(), [&] {
                  return run_score_binary_ba_mcc_batch(y.span(), bits.span(), a.bits.dim(0), a.bits.dim(1),
                                                       a.n_samples);
              }));
    return as_tuple(std::move(s));
}

Result<BatchPair> score_cont_mean_diff_corr_batch(const ContBatchArgs& a) {
    const auto y = a.y.row_major();
    const auto bits = a.bits.row_major();
    TV_ASSIGN(BatchScores s, run_in_pool(PoolRef(), [&] {
                  return run_score_cont_mean_diff_corr_batch(y.span(), bits.span(), a.bits.dim(0), a.bits.dim(1),
                                                             a.n_samples);
              }));
    return as_tuple(std::move(s));
}

// All six entries share these parameter names: y and bits are required, and n_samples is optional.
template <class A>
auto score_params() {
    return py::params(py::required(&A::y, "y"), py::required(&A::bits, "bits"), py::arg(&A::n_samples, "n_samples"));
}

// Each Python name matches the name string its function passes on, so error messages start with
// the name the caller used.
const py::Function score_binary_ba_fn =
    py::function<&score_binary_ba>("score_binary_ba", score_params<BinaryScoreArgs>());
const py::Function score_binary_mcc_fn =
    py::function<&score_binary_mcc>("score_binary_mcc", score_params<BinaryScoreArgs>());
const py::Function score_binary_ba_mcc_batch_fn =
    py::function<&score_binary_ba_mcc_batch>("score_binary_ba_mcc_batch", score_params<BinaryBatchArgs>());
const py::Function score_cont_mean_diff_fn =
    py::function<&score_cont_mean_diff>("score_cont_mean_diff", score_params<ContScoreArgs>());
const py::Function score_cont_corr_fn =
    py::function<&score_cont_corr>("score_cont_corr", score_params<ContScoreArgs>());
const py::Function score_cont_mean_diff_corr_batch_fn = py::function<&score_cont_mean_diff_corr_batch>(
    "score_cont_mean_diff_corr_batch", score_params<ContBatchArgs>());

}  // namespace
}  // namespace tavrel
