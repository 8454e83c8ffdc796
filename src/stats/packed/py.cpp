// Python entries of the packed genotype kernels: flip mask, row decoding, decode statistics, M·alpha products and
// cross-GRM prediction.
#include <tuple>

#include "frame/binder.hpp"
#include "frame/packed_matrix.hpp"
#include "stats/packed/packed.hpp"

namespace tavrel {
namespace {

using py::arg;
using py::array_field;
using py::PackedMatrixSpec;
using py::PackedParts;
using py::PackedSamples;
using py::required;
using py::Strided;

// ---- bed_packed_row_flip_mask: holds the interpreter lock for the whole call ----------------------------------

Result<py::PyRef> bed_packed_row_flip_mask(const PackedMatrixArgs& a) {
    const PackedInput& m = a.matrix;
    // The checks run before any array is allocated, so a bad sample count or row width returns an
    // error and creates nothing.
    TV_TRY(check_row_flip_mask_args(m.rows, m.cols, m.n_samples));
    // The returned table is discarded; the call is made for its effect only, before the parallel
    // fill that decides the rows.
    bed_byte_lut();
    auto out = py::NewArray<bool>::create({static_cast<int64_t>(m.rows)});
    // If the allocation fails, the error held by out is returned and no row is decided.
    if (!out) return out.take();
    fill_row_flip_mask(m.packed, m.rows, m.n_samples, out.data());
    return out.take();
}

// ---- bed_packed_decode_rows_f32: holds the interpreter lock for the whole call --------------------------------

Result<py::PyRef> bed_packed_decode_rows_f32(const BedPackedDecodeRowsArgs& a) {
    // The plan holds the validated row and sample selections. A failed check returns before the
    // output array exists.
    TV_ASSIGN(const DecodeRowsPlan plan, check_decode_rows_args(a));
    // The shape comes from the plan, so an empty sample selection yields a rows × 0 array.
    auto out = py::NewArray<float>::create(
        {static_cast<int64_t>(plan.rows.size()), static_cast<int64_t>(plan.samples.size())});
    if (!out) return out.take();
    // decode_rows_f32 writes rows × samples floats into the new array's buffer.
    decode_rows_f32(a.matrix, plan, out.data());
    return out.take();
}

// ---- bed_packed_decode_stats_f64 --------------------------------------------------------------------------------

Result<std::tuple<py::PyRef, py::PyRef, py::PyRef>> bed_packed_decode_stats_f64(const BedPackedDecodeStatsArgs& a) {
    // The checks and the decode run with the interpreter lock released; only the array building
    // below needs it.
    TV_ASSIGN(DecodeStats st, py::without_gil([&] { return run_bed_packed_decode_stats_f64(a); }));
    const auto rows = static_cast<int64_t>(a.matrix.rows);
    // The matrix is shaped rows × len(sample_indices) to match DecodeStats' row-major layout,
    // while the sums and sums of squares come back as flat arrays.
    const auto n_sel = static_cast<int64_t>(a.sample_indices->size);
    return std::tuple{py::array_from_vector(std::move(st.matrix), {rows, n_sel}),
                      py::array_from_vector(std::move(st.sums)), py::array_from_vector(std::move(st.sumsq))};
}

// ---- packed_malpha_f64 / packed_malpha_mode_f64 / cross_grm_times_alpha_packed_f64 --------------------------------

Result<py::PyRef> packed_malpha_f64(const PackedMalphaArgs& a, Interaction& inter) {
    // inter lets the product poll Ctrl+C between blocks while the lock is released. The resulting
    // vector is handed to a one-dimensional array.
    TV_ASSIGN(auto out, py::without_gil([&] { return run_packed_malpha_f64(a, inter); }));
    return py::adopt_array(std::move(out));
}

Result<py::PyRef> packed_malpha_mode_f64(const PackedMalphaModeArgs& a, Interaction& inter) {
    // The mode string is parsed inside the call, so an unknown mode is reported before any matrix
    // check.
    TV_ASSIGN(auto out, py::without_gil([&] { return run_packed_malpha_mode_f64(a, inter); }));
    return py::adopt_array(std::move(out));
}

Result<py::PyRef> cross_grm_times_alpha_packed_f64(const CrossGrmTimesAlphaPackedArgs& a, Interaction& inter) {
    TV_ASSIGN(auto pred, py::without_gil([&] { return run_cross_grm_times_alpha_packed_f64(a, inter); }));
    // The prediction is returned as an n × 1 column, one row per test sample.
    const auto n = static_cast<int64_t>(pred.size());
    return py::adopt_array(std::move(pred), {n, 1});
}

// The module checks the contiguity of sample_indices at its place in the order (after the row-array lengths).
constexpr PackedMatrixSpec kSamplesRequired{.samples = PackedSamples::Required, .samples_contiguous_first = false};
// bed_packed_decode_rows_f32 takes row_indices between the matrix and the per-row arrays, and reports strided
// per-row arrays instead of copying them.
constexpr PackedMatrixSpec kMatrixOnly{.samples = PackedSamples::Absent, .parts = PackedParts::Matrix};
// This spec covers only the per-row arrays, and it leaves strided ones marked so that
// check_decode_rows_args reports them at their place in its order.
constexpr PackedMatrixSpec kDecodeRowArrays{
    .copy_strided_rows = false, .samples_contiguous_first = false, .parts = PackedParts::Rows};

using Rows = BedPackedDecodeRowsArgs;
using Stats = BedPackedDecodeStatsArgs;
using Malpha = PackedMalphaArgs;
using Mode = PackedMalphaModeArgs;
using Cross = CrossGrmTimesAlphaPackedArgs;

// The flip mask takes only the matrix: no sample selection and no per-row arrays.
const py::Function bed_packed_row_flip_mask_fn =
    py::function<&bed_packed_row_flip_mask>("bed_packed_row_flip_mask", py::params(py::packed_matrix<kMatrixOnly>()));
// The parameters come in the order matrix, row_indices, per-row arrays. Strided::Mark keeps a
// non-contiguous row_indices marked instead of copied.
const py::Function bed_packed_decode_rows_f32_fn = py::function<&bed_packed_decode_rows_f32>(
    "bed_packed_decode_rows_f32",
    py::params(py::packed_matrix<kMatrixOnly>(), array_field<Strided::Mark>(&Rows::row_indices, "row_indices"),
               py::packed_matrix<kDecodeRowArrays>()));
// threads follows the matrix parameters and sample_indices.
const py::Function bed_packed_decode_stats_f64_fn = py::function<&bed_packed_decode_stats_f64>(
    "bed_packed_decode_stats_f64", py::params(py::packed_matrix<kSamplesRequired>(), arg(&Stats::threads, "threads")));

// These are the trailing options shared by both M·alpha entries; the struct defaults are 4096 rows
// and 0 threads.
constexpr auto kMalphaOptions = py::params(arg(&Malpha::block_rows, "block_rows"), arg(&Malpha::threads, "threads"));
const py::Function packed_malpha_f64_fn = py::function<&packed_malpha_f64>(
    "packed_malpha_f64",
    py::params(py::packed_matrix<kSamplesRequired>(), array_field(&Malpha::alpha, "alpha"), kMalphaOptions));
// mode sits between alpha and the shared options, and its struct default is "a".
const py::Function packed_malpha_mode_f64_fn = py::function<&packed_malpha_mode_f64>(
    "packed_malpha_mode_f64", py::params(py::packed_matrix<kSamplesRequired>(), array_field(&Mode::alpha, "alpha"),
                                         arg(&Mode::mode, "mode"), kMalphaOptions));
// The four scalars are taken with required, unlike block_rows and threads, so each one must be
// passed.
const py::Function cross_grm_times_alpha_packed_f64_fn = py::function<&cross_grm_times_alpha_packed_f64>(
    "cross_grm_times_alpha_packed_f64",
    py::params(py::packed_matrix<kSamplesRequired>(), array_field(&Cross::m_alpha, "m_alpha"),
               array_field(&Cross::m_mean, "m_mean"), required(&Cross::alpha_sum, "alpha_sum"),
               required(&Cross::mean_sq, "mean_sq"), required(&Cross::mean_malpha, "mean_malpha"),
               required(&Cross::m_var_sum, "m_var_sum"), arg(&Cross::block_rows, "block_rows"),
               arg(&Cross::threads, "threads")));

}  // namespace
}  // namespace tavrel
