// Python entries of FarmCPU: the whole packed run to tables, and the table writer of per-marker arrays. The
// one-dimensional arrays bind to ArrayArg fields left marked when strided, so the module's checks report them at
// their place in the order.
#include <tuple>

#include "frame/binder.hpp"
#include "frame/packed_matrix.hpp"
#include "stats/assoc/farmcpu.hpp"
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
    TV_ASSIGN(const auto counts, write_farmcpu_assoc_tsv(a));
    return std::tuple{counts.first, counts.second};
}

using WriteArgs = FarmcpuWriteAssocTsvArgs;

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

struct FarmcpuPackedToTsvPyArgs : FarmcpuPackedToTsvArgs {
    ArrayRO<double, 2> x_cov_array;
    ArrayRO<double, 2>::RowMajor x_cov_rows;
};

Result<std::tuple<uint64_t, uint64_t, uint64_t>> farmcpu_packed_to_tsv(FarmcpuPackedToTsvPyArgs& a,
                                                                        Interaction& inter) {
    a.x_cov_rows = a.x_cov_array.row_major();
    a.x_cov = FarmCpuMatrix{a.x_cov_rows.span(), a.x_cov_array.dim(0), a.x_cov_array.dim(1)};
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

}  // namespace
}  // namespace tavrel
