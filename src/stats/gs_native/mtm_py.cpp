// Python entry of the packed M'M product (packed_mtm_f64).
#include <utility>

#include "frame/binder.hpp"
#include "frame/packed_matrix.hpp"
#include "stats/gs_native/mtm.hpp"

namespace tavrel {
namespace {

using py::arg;

// Runs the whole stage with the interpreter lock released, then hands the result over as an n×n
// array. n is the number of listed sample indices, or every sample when none are given.
Result<py::PyRef> packed_mtm_f64(const PackedMtmF64Args& a, Interaction& inter) {
    TV_ASSIGN(auto K, py::without_gil([&] { return run_packed_mtm_f64(a, inter); }));
    const auto n = static_cast<int64_t>(a.sample_indices ? a.sample_indices->size : a.matrix.n_samples);
    return py::adopt_array(std::move(K), {n, n});
}

using A = PackedMtmF64Args;

const py::Function packed_mtm_f64_fn = py::function<&packed_mtm_f64>(
    "packed_mtm_f64", py::params(py::packed_matrix(), arg(&A::block_rows, "block_rows"), py::threads(&A::threads),
                                 py::progress(&A::progress_every)));

}  // namespace
}  // namespace tavrel
