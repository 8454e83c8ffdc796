// Python entries of the packed mixed-model scans. Each adapter points the module's views at the call's arrays
// (xcov and u_t in row-major order: in place when C-ordered, else copied) and runs the scan without the
// interpreter lock; the scan takes the lock back only for its Ctrl+C checks and progress calls.
#include <optional>
#include <string>
#include <vector>

#include "frame/binder.hpp"
#include "frame/packed_matrix.hpp"
#include "stats/lmm_scan/packed_reml.hpp"

namespace tavrel {
namespace {

using py::arg;
using py::array_field;
using py::required;
using py::Strided;

// ---- lmm_reml_assoc_packed_f32 / lmm_reml_assoc_packed_f32_to_tsv -----------------------------------------------

// The packed matrix and its row arrays come first; sample_indices follows the rotated arrays (and the table
// texts), outside the group. Strided arrays stay marked for the module's checks to report in their order.
constexpr py::PackedMatrixSpec kRemlPacked{.samples = py::PackedSamples::Absent,
                                           .copy_strided_rows = false,
                                           .samples_contiguous_first = false};

struct RemlPackedArrays {
    py::ArrayRO<double, 2> xcov_array;
    py::ArrayRO<float, 2> u_t_array;
    py::ArrayRO<double, 2>::RowMajor xcov_rows;
    py::ArrayRO<float, 2>::RowMajor u_t_rows;
};

void point_reml_arrays(LmmRemlAssocPackedArgs& a, RemlPackedArrays& k) {
    k.xcov_rows = k.xcov_array.row_major();
    k.u_t_rows = k.u_t_array.row_major();
    a.xcov = RowMajorView<double>{k.xcov_rows.data(), k.xcov_array.dim(0), k.xcov_array.dim(1)};
    a.u_t = RowMajorView<float>{k.u_t_rows.data(), k.u_t_array.dim(0), k.u_t_array.dim(1)};
}

struct LmmRemlAssocPackedPyArgs : LmmRemlAssocPackedArgs, RemlPackedArrays {};
struct LmmRemlAssocPackedToTsvPyArgs : LmmRemlAssocPackedToTsvArgs, RemlPackedArrays {};

Result<py::PyRef> lmm_reml_assoc_packed_f32(LmmRemlAssocPackedPyArgs& a, Interaction& inter) {
    point_reml_arrays(a, a);
    TV_ASSIGN(RemlPackedResult r, py::without_gil([&] { return run_lmm_reml_assoc_packed(a, inter); }));
    return py::adopt_array(std::move(r.values), {static_cast<int64_t>(r.rows), static_cast<int64_t>(r.cols)});
}

Result<uint64_t> lmm_reml_assoc_packed_f32_to_tsv(LmmRemlAssocPackedToTsvPyArgs& a, Interaction& inter) {
    point_reml_arrays(a, a);
    return py::without_gil([&] { return run_lmm_reml_assoc_packed_to_tsv(a, inter); });
}

using RemlA = LmmRemlAssocPackedArgs;
using RemlArrays = RemlPackedArrays;
using RemlTsv = LmmRemlAssocPackedToTsvArgs;

constexpr auto kRemlPackedHead =
    py::params(py::packed_matrix<kRemlPacked>(), array_field<Strided::Mark>(&RemlA::s, "s"),
               required(&RemlArrays::xcov_array, "xcov"), array_field<Strided::Mark>(&RemlA::y_rot, "y_rot"),
               required(&RemlArrays::u_t_array, "u_t"));
constexpr auto kRemlPackedTail = py::params(
    array_field<Strided::Mark>(&PackedMatrixArgs::sample_indices, "sample_indices"),
    array_field<Strided::Mark>(&RemlA::row_indices, "row_indices"), arg(&RemlA::low, "low").shown_as_ellipsis(),
    arg(&RemlA::high, "high"), arg(&RemlA::max_iter, "max_iter"), arg(&RemlA::tol, "tol"),
    py::threads(&RemlA::threads), arg(&RemlA::model, "model"), py::progress(&RemlA::progress_every),
    arg(&RemlA::nullml, "nullml"), arg(&RemlA::init_log10_lbd, "init_log10_lbd"),
    arg(&RemlA::rotate_block_rows, "rotate_block_rows"));

const py::Function lmm_reml_assoc_packed_f32_fn = py::function<&lmm_reml_assoc_packed_f32>(
    "lmm_reml_assoc_packed_f32", py::params(kRemlPackedHead, kRemlPackedTail));
const py::Function lmm_reml_assoc_packed_f32_to_tsv_fn = py::function<&lmm_reml_assoc_packed_f32_to_tsv>(
    "lmm_reml_assoc_packed_f32_to_tsv",
    py::params(kRemlPackedHead, required(&AssocTsvMeta::chrom, "chrom"), required(&AssocTsvMeta::pos, "pos"),
               required(&AssocTsvMeta::allele0, "allele0"), required(&AssocTsvMeta::allele1, "allele1"),
               required(&RemlTsv::out_tsv, "out_tsv"), kRemlPackedTail));

}  // namespace
}  // namespace tavrel
