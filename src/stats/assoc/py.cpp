// Python entries of FarmCPU: the table writer of per-marker arrays. The arrays bind to ArrayArg fields left marked
// when strided, so the module's checks report them at their place in the order.
#include <tuple>

#include "frame/binder.hpp"
#include "frame/packed_matrix.hpp"
#include "stats/assoc/write.hpp"

namespace tavrel {
namespace {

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

}  // namespace
}  // namespace tavrel
