// Python entries of the packed mixed-model scans. Each adapter points the module's argument views into the call's
// arrays (strided one-dimensional arrays stay marked for the module's checks, which report them in their order;
// xcov and u_t of the REML scans in row-major order: in place when C-ordered, else copied) and runs the scan without
// the interpreter lock; progress and Ctrl+C reach Python through the Interaction.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "frame/binder.hpp"
#include "frame/packed_matrix.hpp"
#include "stats/lmm_scan/packed_fastlmm.hpp"
#include "stats/lmm_scan/packed_reml.hpp"

namespace tavrel {
namespace {

using py::ArrayRO;
using py::arg;
using py::array_field;
using py::required;
using py::Strided;

// The packed matrix group without sample_indices (bound on its own further on); strided row arrays stay marked.
constexpr py::PackedMatrixSpec kScanPacked{.samples = py::PackedSamples::Absent,
                                           .copy_strided_rows = false,
                                           .samples_contiguous_first = false};

// Only a C-contiguous array lends its data pointer; any other layout gets null data with
// c_contiguous false, and the shape is still filled in, so the module's checks can report the
// layout themselves instead of the adapter copying the array.
template <class T>
CMatrixArg<T> c_matrix(const ArrayRO<T, 2>& a) {
    const bool c = a.is_c_contiguous();
    return CMatrixArg<T>{c ? a.data() : nullptr, a.dim(0), a.dim(1), c};
}

// An absent index array stays absent, so the module sees no subset or row selection; a present one
// is viewed through array_arg without copying.
std::optional<ArrayArg<int64_t>> index_arg(const std::optional<ArrayRO<int64_t, 1>>& a) {
    if (!a) return std::nullopt;
    return array_arg(*a);
}

// ---- fastlmm_assoc_packed_f32 / fastlmm_assoc_packed_f32_to_tsv ---------------------------------------------------

// The arrays of a FaST-LMM call beside the module's arguments.
struct FastlmmArrays {
    // These holders keep the call's arrays alive, and the views written by point_fastlmm point
    // straight into them, so they must outlive the scan. Keeping them in the same argument object
    // as the views ensures that.
    ArrayRO<float, 2> u_array;
    std::optional<ArrayRO<double, 2>> x_array;
    std::optional<ArrayRO<int64_t, 1>> sample_indices_array;
    std::optional<ArrayRO<int64_t, 1>> row_indices_array;
};

// This must run before either scan, because the module's views stay empty until they are pointed
// here. When x is absent, a.x keeps its empty state.
void point_fastlmm(FastlmmAssocPackedF32Args& a, const FastlmmArrays& arrays) {
    a.u = c_matrix(arrays.u_array);
    if (arrays.x_array) a.x = c_matrix(*arrays.x_array);
    a.sample_indices = index_arg(arrays.sample_indices_array);
    a.row_indices = index_arg(arrays.row_indices_array);
}

// This type inherits both the module's arguments and the array holders, so the adapters call
// point_fastlmm(a, a) with one object playing both roles.
struct FastlmmAssocPackedF32PyArgs : FastlmmAssocPackedF32Args, FastlmmArrays {
    // low is taken on its own so the Python signature can show it as an ellipsis. When it is
    // absent, Fl::low keeps its built-in -5.0.
    std::optional<double> low_arg;  // -5.0 when absent
};

// The result tuple is (λ, ML, REML, values), where values adopts the m × 4 result vector as a
// float64 array. For example, 10 selected rows give a 10 × 4 array.
Result<std::tuple<double, double, double, py::PyRef>> fastlmm_assoc_packed_f32(FastlmmAssocPackedF32PyArgs& a,
                                                                                Interaction& inter) {
    point_fastlmm(a, a);
    if (a.low_arg) a.low = *a.low_arg;
    // The scan runs with the interpreter lock released. It reads only the views pointed above and
    // the Interaction, so no Python object is touched until the lock is back.
    TV_ASSIGN(FastlmmPackedArrayResult r, py::without_gil([&] { return run_fastlmm_assoc_packed(a, inter); }));
    // The shape comes from r.rows, not from values.size(), so it matches the m × 4 layout that the
    // scan filled.
    TV_ASSIGN(py::PyRef out, py::adopt_array(std::move(r.values), {static_cast<int64_t>(r.rows), 4}));
    return std::tuple{r.null.lbd, r.null.ml0, r.null.reml0, std::move(out)};
}

// The table variant has no array result. Its rows go to out_tsv, and only the null values come
// back.
struct FastlmmAssocPackedF32ToTsvPyArgs : FastlmmAssocPackedF32ToTsvArgs, FastlmmArrays {};

Result<std::tuple<double, double, double>> fastlmm_assoc_packed_f32_to_tsv(FastlmmAssocPackedF32ToTsvPyArgs& a,
                                                                           Interaction& inter) {
    point_fastlmm(a, a);
    TV_ASSIGN(const FastlmmNullValues v, py::without_gil([&] { return run_fastlmm_assoc_packed_to_tsv(a, inter); }));
    return std::tuple{v.lbd, v.ml0, v.reml0};
}

constexpr const char* kFastlmmSubsetDoc =
    "With sample_indices, U' is read from the first n columns of u at the selected rows: u must then hold an\n"
    "orthonormal eigenbasis of the selected samples' kinship in those columns.";

using Fl = FastlmmAssocPackedF32Args;
using FlPy = FastlmmAssocPackedF32PyArgs;
using Tsv = FastlmmAssocPackedF32ToTsvArgs;
using TsvPy = FastlmmAssocPackedF32ToTsvPyArgs;

// In the array entry, only u, s and y have no default. s and y are marked as strided arrays rather
// than copied, so the module reports them in its own check order.
const py::Function fastlmm_assoc_packed_f32_fn = py::function<&fastlmm_assoc_packed_f32>(
    "fastlmm_assoc_packed_f32",
    py::params(py::packed_matrix<kScanPacked>(), required(&FastlmmArrays::u_array, "u"),
               array_field<Strided::Mark>(&Fl::s, "s"), array_field<Strided::Mark>(&Fl::y, "y"),
               arg(&FastlmmArrays::x_array, "x"), arg(&FastlmmArrays::sample_indices_array, "sample_indices"),
               arg(&FastlmmArrays::row_indices_array, "row_indices"), arg(&FlPy::low_arg, "low").shown_as_ellipsis(),
               arg(&Fl::high, "high"), arg(&Fl::max_iter, "max_iter"), arg(&Fl::tol, "tol"), arg(&Fl::tau, "tau"),
               py::threads(&Fl::threads), arg(&Fl::model, "model"), py::progress(&Fl::progress_every),
               arg(&Fl::fixed_lbd, "fixed_lbd"), arg(&Fl::fixed_ml0, "fixed_ml0")),
    kFastlmmSubsetDoc);

// In the table entry, every parameter is declared required. row_indices comes last, after the
// table texts and out_tsv, unlike its place in the array entry.
const py::Function fastlmm_assoc_packed_f32_to_tsv_fn = py::function<&fastlmm_assoc_packed_f32_to_tsv>(
    "fastlmm_assoc_packed_f32_to_tsv",
    py::params(py::packed_matrix<kScanPacked>(), required(&FastlmmArrays::u_array, "u"),
               array_field<Strided::Mark>(&Fl::s, "s"), array_field<Strided::Mark>(&Fl::y, "y"),
               required(&FastlmmArrays::x_array, "x"),
               required(&FastlmmArrays::sample_indices_array, "sample_indices"), required(&Fl::low, "low"),
               required(&Fl::high, "high"), required(&Fl::max_iter, "max_iter"), required(&Fl::tol, "tol"),
               required(&Fl::tau, "tau"), required(&Fl::threads, "threads"), required(&Fl::model, "model"),
               required(&AssocTsvMeta::chrom, "chrom"), required(&AssocTsvMeta::pos, "pos"),
               required(&AssocTsvMeta::allele0, "allele0"), required(&AssocTsvMeta::allele1, "allele1"),
               required(&Tsv::out_tsv, "out_tsv"), py::progress_required(&Fl::progress_every),
               required(&Fl::fixed_lbd, "fixed_lbd"), required(&Fl::fixed_ml0, "fixed_ml0"),
               required(&FastlmmArrays::row_indices_array, "row_indices")),
    kFastlmmSubsetDoc);

// ---- lmm_reml_assoc_packed_f32 / lmm_reml_assoc_packed_f32_to_tsv -----------------------------------------------

// The packed matrix and its row arrays come first; sample_indices follows the rotated arrays (and the table
// texts), outside the group. Strided arrays stay marked for the module's checks to report in their order.
constexpr py::PackedMatrixSpec kRemlPacked{.samples = py::PackedSamples::Absent,
                                           .copy_strided_rows = false,
                                           .samples_contiguous_first = false};

// Each RowMajor holder keeps either the original array or its row-major copy. The RowMajorView
// fields point into these holders, so they must live as long as the argument object does.
struct RemlPackedArrays {
    py::ArrayRO<double, 2> xcov_array;
    py::ArrayRO<float, 2> u_t_array;
    py::ArrayRO<double, 2>::RowMajor xcov_rows;
    py::ArrayRO<float, 2>::RowMajor u_t_rows;
};

// The row_major() results are first stored in k and only then lent to the views. Taking data()
// from a temporary would leave the views pointing at freed storage once the statement ended.
void point_reml_arrays(LmmRemlAssocPackedArgs& a, RemlPackedArrays& k) {
    k.xcov_rows = k.xcov_array.row_major();
    k.u_t_rows = k.u_t_array.row_major();
    a.xcov = RowMajorView<double>{k.xcov_rows.data(), k.xcov_array.dim(0), k.xcov_array.dim(1)};
    a.u_t = RowMajorView<float>{k.u_t_rows.data(), k.u_t_array.dim(0), k.u_t_array.dim(1)};
}

struct LmmRemlAssocPackedPyArgs : LmmRemlAssocPackedArgs, RemlPackedArrays {};
struct LmmRemlAssocPackedToTsvPyArgs : LmmRemlAssocPackedToTsvArgs, RemlPackedArrays {};

// The width comes from the result: 3 columns, or 4 when nullml is given.
Result<py::PyRef> lmm_reml_assoc_packed_f32(LmmRemlAssocPackedPyArgs& a, Interaction& inter) {
    point_reml_arrays(a, a);
    TV_ASSIGN(RemlPackedResult r, py::without_gil([&] { return run_lmm_reml_assoc_packed(a, inter); }));
    return py::adopt_array(std::move(r.values), {static_cast<int64_t>(r.rows), static_cast<int64_t>(r.cols)});
}

// The value returned is the count of selected rows written to the table.
Result<uint64_t> lmm_reml_assoc_packed_f32_to_tsv(LmmRemlAssocPackedToTsvPyArgs& a, Interaction& inter) {
    point_reml_arrays(a, a);
    return py::without_gil([&] { return run_lmm_reml_assoc_packed_to_tsv(a, inter); });
}

using RemlA = LmmRemlAssocPackedArgs;
using RemlArrays = RemlPackedArrays;
using RemlTsv = LmmRemlAssocPackedToTsvArgs;

// The head is shared by both REML entries. The table entry places its texts and out_tsv between
// head and tail, so sample_indices and row_indices follow them.
constexpr auto kRemlPackedHead =
    py::params(py::packed_matrix<kRemlPacked>(), array_field<Strided::Mark>(&RemlA::s, "s"),
               required(&RemlArrays::xcov_array, "xcov"), array_field<Strided::Mark>(&RemlA::y_rot, "y_rot"),
               required(&RemlArrays::u_t_array, "u_t"));
// Here sample_indices and row_indices are bound as marked array fields directly into the module's
// arguments. The FaST-LMM entries instead hold them as arrays and convert them through index_arg.
constexpr auto kRemlPackedTail = py::params(
    array_field<Strided::Mark>(&PackedMatrixArgs::sample_indices, "sample_indices"),
    array_field<Strided::Mark>(&RemlA::row_indices, "row_indices"), arg(&RemlA::low, "low").shown_as_ellipsis(),
    arg(&RemlA::high, "high"), arg(&RemlA::max_iter, "max_iter"), arg(&RemlA::tol, "tol"),
    py::threads(&RemlA::threads), arg(&RemlA::model, "model"), py::progress(&RemlA::progress_every),
    arg(&RemlA::nullml, "nullml"), arg(&RemlA::init_log10_lbd, "init_log10_lbd"),
    arg(&RemlA::rotate_block_rows, "rotate_block_rows"));

const py::Function lmm_reml_assoc_packed_f32_fn = py::function<&lmm_reml_assoc_packed_f32>(
    "lmm_reml_assoc_packed_f32", py::params(kRemlPackedHead, kRemlPackedTail));
// The signature is assembled from the shared head and tail, with the table's texts and out_tsv
// between them.
const py::Function lmm_reml_assoc_packed_f32_to_tsv_fn = py::function<&lmm_reml_assoc_packed_f32_to_tsv>(
    "lmm_reml_assoc_packed_f32_to_tsv",
    py::params(kRemlPackedHead, required(&AssocTsvMeta::chrom, "chrom"), required(&AssocTsvMeta::pos, "pos"),
               required(&AssocTsvMeta::allele0, "allele0"), required(&AssocTsvMeta::allele1, "allele1"),
               required(&RemlTsv::out_tsv, "out_tsv"), kRemlPackedTail));

}  // namespace
}  // namespace tavrel
