// Python entry of the GRM principal components for FarmCPU (farmcpu_q_packed_grm_pca_f32).
#include <string>
#include <tuple>
#include <utility>

#include "frame/binder.hpp"
#include "frame/packed_matrix.hpp"
#include "stats/gs_native/pca.hpp"

namespace tavrel {
namespace {

using py::arg;
using py::required;

using QTuple = std::tuple<py::PyRef, py::PyRef, std::string, double>;

// Returns (GRM n×n, Q n×qdim, eigen driver label, eigh seconds), computed with the interpreter
// lock released. For qdim = 0, Q is an n×0 array, the label is "none" and the seconds are 0.
Result<QTuple> farmcpu_q_packed_grm_pca_f32(const FarmcpuQPackedGrmPcaF32Args& a, Interaction& inter) {
    TV_ASSIGN(FarmcpuQResult r, py::without_gil([&] { return run_farmcpu_q_packed_grm_pca(a, inter); }));
    const auto n = static_cast<int64_t>(r.n);
    QTuple out;
    TV_ASSIGN(std::get<0>(out), py::adopt_array(std::move(r.grm), {n, n}));
    TV_ASSIGN(std::get<1>(out), py::adopt_array(std::move(r.top.q), {n, static_cast<int64_t>(a.qdim)}));
    std::get<2>(out) = std::move(r.top.label);
    std::get<3>(out) = r.top.seconds;
    return out;
}

using A = FarmcpuQPackedGrmPcaF32Args;
// Two packed-matrix groups without a sample part, one binding the matrix arguments and one the
// per-row arguments. sample_indices is declared on its own in the parameter list.
constexpr py::PackedMatrixSpec kMatrixPart{.samples = py::PackedSamples::Absent, .parts = py::PackedParts::Matrix};
constexpr py::PackedMatrixSpec kRowsPart{.samples = py::PackedSamples::Absent, .parts = py::PackedParts::Rows};

// qdim has no default and must be given by the caller. block_cols defaults to the 2048 set by the
// argument struct's constructor.
const py::Function farmcpu_q_packed_grm_pca_f32_fn = py::function<&farmcpu_q_packed_grm_pca_f32>(
    "farmcpu_q_packed_grm_pca_f32",
    py::params(py::packed_matrix<kMatrixPart>(), py::packed_matrix<kRowsPart>(), required(&A::qdim, "qdim"),
               py::array_field<py::Strided::Mark>(&A::sample_indices, "sample_indices"), arg(&A::method, "method"),
               arg(&A::block_cols, "block_cols"), py::threads(&A::threads), py::progress(&A::progress_every)));

}  // namespace
}  // namespace tavrel
