// Python entries of the packed genotype kernels: flip mask, row decoding, decode statistics, M·alpha products and
// cross-GRM prediction.
#include <memory>

#include "base/checked.hpp"
#include "frame/binder.hpp"
#include "frame/interaction.hpp"
#include "frame/packed_matrix.hpp"
#include "stats/packed/packed.hpp"

namespace tavrel {
namespace {

using py::ArrayRO;
using py::function;

// ---- bed_packed_row_flip_mask: holds the interpreter lock for the whole call ----------------------------------

Result<py::PyRef> row_flip_mask(ArrayRO<uint8_t, 2> packed, uint64_t n_samples) {
    TV_TRY(check_row_flip_mask_args(packed.dim(0), packed.dim(1), n_samples));
    const auto layout = packed.row_major();
    bed_byte_lut();
    auto out = py::NewArray<bool>::create({static_cast<int64_t>(packed.dim(0))});
    if (!out) return out.take();
    fill_row_flip_mask(layout.data(), packed.dim(0), n_samples, out.data());
    return out.take();
}

// ---- bed_packed_decode_rows_f32: holds the interpreter lock for the whole call --------------------------------

Result<py::PyRef> decode_rows(ArrayRO<uint8_t, 2> packed, uint64_t n_samples, ArrayRO<int64_t, 1> row_indices,
                              ArrayRO<bool, 1> row_flip, ArrayRO<float, 1> row_maf,
                              std::optional<ArrayRO<int64_t, 1>> sample_indices) {
    PackedArgs a;
    a.in.rows = packed.dim(0);
    a.in.cols = packed.dim(1);
    a.in.n_samples = n_samples;
    a.bind_rows(row_flip, row_maf, false);
    std::optional<ArrayArg<int64_t>> samples;
    if (sample_indices) samples = array_arg(*sample_indices);
    TV_ASSIGN(const DecodeRowsPlan plan, check_decode_rows_args(a.in, array_arg(row_indices), samples));
    a.bind_matrix(packed, n_samples);

    TV_TRY(buffer_elems(plan.rows.size(), plan.samples.size(), "bed_packed_decode_rows_f32"));
    auto out = py::NewArray<float>::create(
        {static_cast<int64_t>(plan.rows.size()), static_cast<int64_t>(plan.samples.size())});
    if (!out) return out.take();
    decode_rows_f32(a.in, plan, out.data());
    return out.take();
}

// ---- bed_packed_decode_stats_f64 --------------------------------------------------------------------------------

Result<std::tuple<py::PyRef, py::PyRef, py::PyRef>> decode_stats(ArrayRO<uint8_t, 2> packed, uint64_t n_samples,
                                                                 ArrayRO<bool, 1> row_flip, ArrayRO<float, 1> row_maf,
                                                                 ArrayRO<int64_t, 1> sample_indices,
                                                                 uint64_t threads) {
    PackedArgs a;
    a.bind_matrix(packed, n_samples);
    a.bind_rows(row_flip, row_maf, true);
    const ArrayArg<int64_t> samples = array_arg(sample_indices);
    TV_ASSIGN(DecodeStats st, py::without_gil([&] { return compute_decode_stats(a.in, samples, threads); }));
    const auto rows = static_cast<int64_t>(a.in.rows);
    const auto n_sel = static_cast<int64_t>(sample_indices.dim(0));
    return std::tuple{py::array_from_vector(std::move(st.matrix), {rows, n_sel}),
                      py::array_from_vector(std::move(st.sums)), py::array_from_vector(std::move(st.sumsq))};
}

// ---- packed_malpha_f64 / packed_malpha_mode_f64 -----------------------------------------------------------------

Result<py::PyRef> run_malpha(const ArrayRO<uint8_t, 2>& packed, uint64_t n_samples,
                                       const ArrayRO<bool, 1>& row_flip, const ArrayRO<float, 1>& row_maf,
                                       const ArrayRO<int64_t, 1>& sample_indices, const ArrayRO<double, 1>& alpha,
                                       std::optional<MalphaMode> mode, uint64_t block_rows, uint64_t threads) {
    PackedArgs a;
    a.bind_matrix(packed, n_samples);
    a.bind_rows(row_flip, row_maf, true);
    std::unique_ptr<double[]> alpha_copy;
    MalphaInput in;
    in.matrix = a.in;
    in.sample_indices = array_arg(sample_indices);
    in.alpha = ArrayArg<double>(logical_data(alpha, alpha_copy), alpha.dim(0));
    in.block_rows = block_rows;
    in.threads = threads;
    py::PyInteraction inter;
    TV_ASSIGN(auto out, py::without_gil([&] {
                  return mode ? compute_packed_malpha_mode(in, *mode, inter) : compute_packed_malpha(in, inter);
              }));
    return py::array_from_vector(std::move(out));
}

Result<py::PyRef> packed_malpha(ArrayRO<uint8_t, 2> packed, uint64_t n_samples, ArrayRO<bool, 1> row_flip,
                                          ArrayRO<float, 1> row_maf, ArrayRO<int64_t, 1> sample_indices,
                                          ArrayRO<double, 1> alpha, uint64_t block_rows, uint64_t threads) {
    return run_malpha(packed, n_samples, row_flip, row_maf, sample_indices, alpha, std::nullopt, block_rows, threads);
}

Result<py::PyRef> packed_malpha_mode(ArrayRO<uint8_t, 2> packed, uint64_t n_samples,
                                               ArrayRO<bool, 1> row_flip, ArrayRO<float, 1> row_maf,
                                               ArrayRO<int64_t, 1> sample_indices, ArrayRO<double, 1> alpha,
                                               std::string mode, uint64_t block_rows, uint64_t threads) {
    TV_ASSIGN(const MalphaMode m, parse_malpha_mode(mode));
    return run_malpha(packed, n_samples, row_flip, row_maf, sample_indices, alpha, m, block_rows, threads);
}

// ---- cross_grm_times_alpha_packed_f64 -----------------------------------------------------------------------------

Result<py::PyRef> cross_grm(ArrayRO<uint8_t, 2> packed, uint64_t n_samples, ArrayRO<bool, 1> row_flip,
                            ArrayRO<float, 1> row_maf, ArrayRO<int64_t, 1> sample_indices,
                            ArrayRO<double, 1> m_alpha, ArrayRO<double, 1> m_mean, double alpha_sum, double mean_sq,
                            double mean_malpha, double m_var_sum, uint64_t block_rows, uint64_t threads) {
    PackedArgs a;
    a.bind_matrix(packed, n_samples);
    a.bind_rows(row_flip, row_maf, true);
    std::unique_ptr<double[]> m_alpha_copy, m_mean_copy;
    CrossGrmInput in;
    in.matrix = a.in;
    in.sample_indices = array_arg(sample_indices);
    in.m_alpha = ArrayArg<double>(logical_data(m_alpha, m_alpha_copy), m_alpha.dim(0));
    in.m_mean = ArrayArg<double>(logical_data(m_mean, m_mean_copy), m_mean.dim(0));
    in.alpha_sum = alpha_sum;
    in.mean_sq = mean_sq;
    in.mean_malpha = mean_malpha;
    in.m_var_sum = m_var_sum;
    in.block_rows = block_rows;
    in.threads = threads;
    py::PyInteraction inter;
    TV_ASSIGN(auto pred, py::without_gil([&] { return compute_cross_grm_times_alpha(in, inter); }));
    const auto n = static_cast<int64_t>(pred.size());
    return py::array_from_vector(std::move(pred), {n, 1});
}

const py::Function row_flip_mask_fn =
    function<&row_flip_mask>("bed_packed_row_flip_mask", {"packed", "n_samples"});
const py::Function decode_rows_fn = function<&decode_rows>(
    "bed_packed_decode_rows_f32", {"packed", "n_samples", "row_indices", "row_flip", "row_maf", "sample_indices=None"});
const py::Function decode_stats_fn = function<&decode_stats>(
    "bed_packed_decode_stats_f64", {"packed", "n_samples", "row_flip", "row_maf", "sample_indices", "threads=0"});
const py::Function malpha_fn =
    function<&packed_malpha>("packed_malpha_f64", {"packed", "n_samples", "row_flip", "row_maf", "sample_indices",
                                                   "alpha", "block_rows=4096", "threads=0"});
const py::Function malpha_mode_fn = function<&packed_malpha_mode>(
    "packed_malpha_mode_f64", {"packed", "n_samples", "row_flip", "row_maf", "sample_indices", "alpha", "mode=\"a\"",
                               "block_rows=4096", "threads=0"});
const py::Function cross_grm_fn = function<&cross_grm>(
    "cross_grm_times_alpha_packed_f64",
    {"packed", "n_samples", "row_flip", "row_maf", "sample_indices", "m_alpha", "m_mean", "alpha_sum", "mean_sq",
     "mean_malpha", "m_var_sum", "block_rows=4096", "threads=0"});

}  // namespace
}  // namespace tavrel
