// Python entry of the unified GWAS runner.
#include "frame/binder.hpp"
#include "frame/packed_matrix.hpp"
#include "stats/gwas_unified/runner.hpp"

namespace tavrel {
namespace {

using py::arg;
using py::required;

// Strided row arrays stay marked, as the stand-alone scans take them, for each scan's checks to report.
constexpr py::PackedMatrixSpec kGwasPacked{.samples = py::PackedSamples::Absent,
                                           .copy_strided_rows = false,
                                           .samples_contiguous_first = false};

constexpr const char* kGwasPackedUnifiedDoc =
    "Runs a list of job dicts (model 'lm', 'lmm', 'fastlmm' or 'farmcpu', trait, out_tsv and the model's inputs)\n"
    "one after another over one packed matrix, each job into its own association table.\n"
    "progress_callback receives (event, index, n_jobs, model, trait, 0, 0) for the 'start' and 'done' of each job.\n"
    "\n"
    "Returns: a list with one result dict per job.";

using A = GwasPackedUnifiedToTsvArgs;

const py::Function gwas_packed_unified_to_tsv_fn = py::function<&run_gwas_packed_unified_to_tsv>(
    "gwas_packed_unified_to_tsv",
    py::params(required(&A::jobs, "jobs"), py::packed_matrix<kGwasPacked>(), required(&AssocTsvMeta::chrom, "chrom"),
               required(&AssocTsvMeta::pos, "pos"), required(&AssocTsvMeta::allele0, "allele0"),
               required(&AssocTsvMeta::allele1, "allele1"), arg(&A::step, "step"), py::threads(&A::threads),
               arg(&A::progress_callback, "progress_callback"), arg(&A::progress_every, "progress_every"),
               py::array_field<py::Strided::Mark>(&A::row_indices, "row_indices")),
    kGwasPackedUnifiedDoc);

}  // namespace
}  // namespace tavrel
