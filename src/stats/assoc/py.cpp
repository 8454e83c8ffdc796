// Python entries of FarmCPU: the whole packed run to tables, the table writer of per-marker arrays and the
// stand-alone REM and SUPER steps. The one-dimensional arrays bind to ArrayArg fields left marked when strided, so
// the module's checks report them at their place in the order.
#include <tuple>
#include <utility>
#include <vector>

#include "frame/binder.hpp"
#include "frame/packed_matrix.hpp"
#include "stats/assoc/farmcpu.hpp"
#include "stats/assoc/rem_super.hpp"
#include "stats/assoc/write.hpp"

namespace tavrel {
namespace {

using py::ArrayRO;
using py::arg;
using py::array_field;
using py::required;
using py::Strided;

// ---- farmcpu_write_assoc_tsv ----------------------------------------------------------------------------------

// Runs with the interpreter lock held: one pass of formatting and buffered output.
Result<std::tuple<uint64_t, uint64_t>> farmcpu_write_assoc_tsv(FarmcpuWriteAssocTsvArgs& a) {
    // write_farmcpu_assoc_tsv returns the rows written to out_tsv and to pseudo_tsv as a pair,
    // which is repacked into a tuple for Python; a failed check or write is passed back through
    // TV_ASSIGN.
    TV_ASSIGN(const auto counts, write_farmcpu_assoc_tsv(a));
    return std::tuple{counts.first, counts.second};
}

using WriteArgs = FarmcpuWriteAssocTsvArgs;

// Parameters in Python order. maf, beta, se, pwald and qtn_idx stay marked when strided. Their
// contiguity is then checked inside write_farmcpu_assoc_tsv, after the metadata length check.
// qtn_idx is checked only after out_tsv is written, and only when both qtn_idx and pseudo_tsv are
// given.
const py::Function farmcpu_write_assoc_tsv_fn = py::function<&farmcpu_write_assoc_tsv>(
    "farmcpu_write_assoc_tsv",
    py::params(required(&WriteArgs::chrom, "chrom"), required(&WriteArgs::pos, "pos"),
               required(&WriteArgs::allele0, "allele0"), required(&WriteArgs::allele1, "allele1"),
               array_field<Strided::Mark>(&WriteArgs::maf, "maf"), array_field<Strided::Mark>(&WriteArgs::beta, "beta"),
               array_field<Strided::Mark>(&WriteArgs::se, "se"),
               array_field<Strided::Mark>(&WriteArgs::pwald, "pwald"), required(&WriteArgs::n_obs, "n_obs"),
               required(&WriteArgs::df, "df"), required(&WriteArgs::out_tsv, "out_tsv"),
               array_field<Strided::Mark>(&WriteArgs::qtn_idx, "qtn_idx"),
               arg(&WriteArgs::pseudo_tsv, "pseudo_tsv")));

// ---- farmcpu_packed_to_tsv ------------------------------------------------------------------------------------

// y, row_flip, row_maf, sample_indices and row_indices stay marked when strided, for the checks to report at their
// place in the order; packed and x_cov are copied in row-major order instead.
constexpr py::PackedMatrixSpec kFarmCpuPacked{.samples = py::PackedSamples::Absent,
                                              .copy_strided_rows = false,
                                              .samples_contiguous_first = false};

// x_cov_array is the caller's array. x_cov_rows holds its row-major form, and the inherited x_cov
// spans that form, so x_cov_rows must stay alive until the run returns.
struct FarmcpuPackedToTsvPyArgs : FarmcpuPackedToTsvArgs {
    ArrayRO<double, 2> x_cov_array;
    ArrayRO<double, 2>::RowMajor x_cov_rows;
};

Result<std::tuple<uint64_t, uint64_t, uint64_t>> farmcpu_packed_to_tsv(FarmcpuPackedToTsvPyArgs& a,
                                                                        Interaction& inter) {
    // The row-major form is taken while the interpreter lock is still held. It is stored in the
    // argument struct so the span in x_cov stays valid for the whole run.
    a.x_cov_rows = a.x_cov_array.row_major();
    a.x_cov = FarmCpuMatrix{a.x_cov_rows.span(), a.x_cov_array.dim(0), a.x_cov_array.dim(1)};
    // The lock is released only around the computation, after every Python array has been read
    // into the argument struct.
    return py::without_gil([&] { return run_farmcpu_packed_to_tsv(a, inter); });
}

constexpr const char* kFarmcpuPackedToTsvDoc =
    "FarmCPU association on the packed genotype matrix, streamed to an association table.\n"
    "\n"
    "Alternates a multi-covariate marker scan with the choice of pseudo-QTN covariates (REM bins scored by\n"
    "likelihood, SUPER pruning by correlation) until the pseudo-QTN list repeats, then writes one table row per\n"
    "selected marker to out_tsv and, when pseudo_tsv is given, the rows of the final pseudo-QTNs to pseudo_tsv.\n"
    "progress_callback is called with (iteration, max_iter). szbin defaults to [500000.0, 5000000.0, 50000000.0].\n"
    "\n"
    "Returns: (m, q, q): markers written and the number of final pseudo-QTNs.";

using FcA = FarmcpuPackedToTsvArgs;
using FcPy = FarmcpuPackedToTsvPyArgs;

// With kFarmCpuPacked, sample_indices is bound here after out_tsv rather than inside the
// packed-matrix block. szbin is shown as an ellipsis because its default is a list (see the
// docstring).
const py::Function farmcpu_packed_to_tsv_fn = py::function<&farmcpu_packed_to_tsv>(
    "farmcpu_packed_to_tsv",
    py::params(array_field<Strided::Mark>(&FcA::y, "y"), required(&FcPy::x_cov_array, "x_cov"),
               required(&FcA::chrom, "chrom"), required(&FcA::pos, "pos"), required(&FcA::allele0, "allele0"),
               required(&FcA::allele1, "allele1"), py::packed_matrix<kFarmCpuPacked>(),
               required(&FcA::out_tsv, "out_tsv"),
               array_field<Strided::Mark>(&PackedMatrixArgs::sample_indices, "sample_indices"),
               array_field<Strided::Mark>(&FcA::row_indices, "row_indices"), arg(&FcA::threshold, "threshold"),
               arg(&FcA::max_iter, "max_iter"), arg(&FcA::qtn_bound, "qtn_bound"), arg(&FcA::nbin, "nbin"),
               arg(&FcA::szbin, "szbin").shown_as_ellipsis(), py::threads(&FcA::threads), py::progress_callback,
               arg(&FcA::pseudo_tsv, "pseudo_tsv")),
    kFarmcpuPackedToTsvDoc);

// ---- farmcpu_rem_dense / farmcpu_rem_packed / farmcpu_super_dense / farmcpu_super_packed ------------------------

// The dense genotypes in place (never copied): the row-major slice as well when the array is C-ordered.
DenseF32Rows dense_rows(const ArrayRO<float, 2>& g) {
    // Both byte strides are passed, so any layout is read in place. The last field is a direct
    // row-major pointer only for a C-ordered array and nullptr otherwise. For example, a C-ordered
    // 3 × 4 float32 array has strides of 16 and 4 bytes and passes its data pointer.
    return DenseF32Rows{reinterpret_cast<const char*>(g.data()), g.dim(0), g.dim(1), g.stride_bytes(0),
                        g.stride_bytes(1), g.is_c_contiguous() ? g.data() : nullptr};
}

// x as one row-major block: a view of a C-ordered array, else a copy in logical order (held by `keep`).
RowMajorF64 row_major_x(const ArrayRO<double, 2>& x, ArrayRO<double, 2>::RowMajor& keep) {
    // The returned span points into what keep holds, so keep must outlive the RowMajorF64. This is
    // why each Python argument struct carries its own x_rows.
    keep = x.row_major();
    return RowMajorF64{keep.span(), x.dim(0), x.dim(1)};
}

using RemResult = std::tuple<double, py::PyList<uint64_t>>;

// Moves the lead indices into a Python list next to the score, giving the (score, leads) tuple.
RemResult rem_result(RemStep&& r) { return RemResult{r.score, py::PyList<uint64_t>{std::move(r.leads)}}; }

// Builds a new one-dimensional bool array of the same length, with any non-zero flag becoming
// True. An empty mask gives a length-0 array, and an allocation failure is returned as the error.
Result<py::PyRef> keep_flags(const std::vector<uint8_t>& keep) {
    auto out = py::NewArray<bool>::create({static_cast<int64_t>(keep.size())});
    if (!out) return out.take();
    for (size_t i = 0; i < keep.size(); ++i) out.data()[i] = keep[i] != 0;
    return out.take();
}

// g_array and x_array receive the Python arrays, and g and x in the base are filled from them
// before the run. x_rows keeps any row-major copy of x alive.
struct FarmcpuRemDensePyArgs : FarmcpuRemDenseArgs {
    ArrayRO<float, 2> g_array;
    ArrayRO<double, 2> x_array;
    ArrayRO<double, 2>::RowMajor x_rows;
};

// Views are built with the lock held. The argument checks (sz, pvalue and pos, the g rows, y, x
// rows) all run inside run_farmcpu_rem_dense without the lock.
Result<RemResult> farmcpu_rem_dense(FarmcpuRemDensePyArgs& a) {
    a.g = dense_rows(a.g_array);
    a.x = row_major_x(a.x_array, a.x_rows);
    TV_ASSIGN(RemStep r, py::without_gil([&] { return run_farmcpu_rem_dense(a); }));
    return rem_result(std::move(r));
}

struct FarmcpuRemPackedPyArgs : FarmcpuRemPackedArgs {
    ArrayRO<double, 2> x_array;
    ArrayRO<double, 2>::RowMajor x_rows;
};

// The packed-matrix binder fills the matrix, so only x needs converting here.
Result<RemResult> farmcpu_rem_packed(FarmcpuRemPackedPyArgs& a) {
    a.x = row_major_x(a.x_array, a.x_rows);
    TV_ASSIGN(RemStep r, py::without_gil([&] { return run_farmcpu_rem_packed(a); }));
    return rem_result(std::move(r));
}

struct FarmcpuSuperDensePyArgs : FarmcpuSuperDenseArgs {
    ArrayRO<float, 2> g_array;
};

// The bool array is created only after without_gil has returned.
Result<py::PyRef> farmcpu_super_dense(FarmcpuSuperDensePyArgs& a) {
    a.g = dense_rows(a.g_array);
    TV_ASSIGN(const std::vector<uint8_t> keep, py::without_gil([&] { return run_farmcpu_super_dense(a); }));
    return keep_flags(keep);
}

// The packed variant needs no conversion; the row mask is turned into a bool array the same way.
Result<py::PyRef> farmcpu_super_packed(FarmcpuSuperPackedArgs& a) {
    TV_ASSIGN(const std::vector<uint8_t> keep, py::without_gil([&] { return run_farmcpu_super_packed(a); }));
    return keep_flags(keep);
}

// The checks of these entries report strided per-row arrays and sample_indices at their own place in the order.
constexpr py::PackedMatrixSpec kRemPacked{.samples = py::PackedSamples::Absent,
                                          .copy_strided_rows = false,
                                          .samples_contiguous_first = false};
// farmcpu_super_packed lists no sample_indices of its own, and its packed-matrix block uses
// OptionalNone where the REM one uses Absent.
constexpr py::PackedMatrixSpec kSuperPacked{.samples = py::PackedSamples::OptionalNone,
                                            .copy_strided_rows = false,
                                            .samples_contiguous_first = false};

// The grid parameters are shared by both REM entries. delta_exp_start is shown as an ellipsis
// because an absent value becomes kRemDeltaExpStart in score_leads.
constexpr auto kRemGridParams = py::params(
    arg(&RemGridArgs::delta_exp_start, "delta_exp_start").shown_as_ellipsis(),
    arg(&RemGridArgs::delta_exp_end, "delta_exp_end"), arg(&RemGridArgs::delta_step, "delta_step"),
    arg(&RemGridArgs::svd_eps, "svd_eps"));

using RemDense = FarmcpuRemDensePyArgs;
using RemPacked = FarmcpuRemPackedPyArgs;
using SuperDense = FarmcpuSuperDensePyArgs;

// Order: sz, n_lead, pvalue, pos, g, y, x, then the grid. thr-free and progress-free; every
// failure comes from run_farmcpu_rem_dense's ordered checks.
const py::Function farmcpu_rem_dense_fn = py::function<&farmcpu_rem_dense>(
    "farmcpu_rem_dense",
    py::params(required(&RemDense::sz, "sz"), required(&RemDense::n_lead, "n_lead"),
               array_field<Strided::Mark>(&FarmcpuRemDenseArgs::pvalue, "pvalue"),
               array_field<Strided::Mark>(&FarmcpuRemDenseArgs::pos, "pos"), required(&RemDense::g_array, "g"),
               array_field<Strided::Mark>(&FarmcpuRemDenseArgs::y, "y"), required(&RemDense::x_array, "x"),
               kRemGridParams));

// Here sample_indices follows x, and the run compares its length to len(y) only after the x-row
// check.
const py::Function farmcpu_rem_packed_fn = py::function<&farmcpu_rem_packed>(
    "farmcpu_rem_packed",
    py::params(required(&RemPacked::sz, "sz"), required(&RemPacked::n_lead, "n_lead"),
               array_field<Strided::Mark>(&FarmcpuRemPackedArgs::pvalue, "pvalue"),
               array_field<Strided::Mark>(&FarmcpuRemPackedArgs::pos, "pos"), py::packed_matrix<kRemPacked>(),
               array_field<Strided::Mark>(&FarmcpuRemPackedArgs::y, "y"), required(&RemPacked::x_array, "x"),
               array_field<Strided::Mark>(&PackedMatrixArgs::sample_indices, "sample_indices"), kRemGridParams));

// thr defaults to 0.7 (FarmcpuSuperDenseArgs). row_indices and pvalue must have equal length and
// be contiguous.
const py::Function farmcpu_super_dense_fn = py::function<&farmcpu_super_dense>(
    "farmcpu_super_dense",
    py::params(array_field<Strided::Mark>(&FarmcpuSuperDenseArgs::row_indices, "row_indices"),
               array_field<Strided::Mark>(&FarmcpuSuperDenseArgs::pvalue, "pvalue"),
               required(&SuperDense::g_array, "g"), arg(&FarmcpuSuperDenseArgs::thr, "thr")));

// Same order as the dense entry, with the packed-matrix block in place of g.
const py::Function farmcpu_super_packed_fn = py::function<&farmcpu_super_packed>(
    "farmcpu_super_packed",
    py::params(array_field<Strided::Mark>(&FarmcpuSuperPackedArgs::row_indices, "row_indices"),
               array_field<Strided::Mark>(&FarmcpuSuperPackedArgs::pvalue, "pvalue"),
               py::packed_matrix<kSuperPacked>(), arg(&FarmcpuSuperPackedArgs::thr, "thr")));

}  // namespace
}  // namespace tavrel
