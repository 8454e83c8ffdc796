// admx_rsvd_stream and admx_rsvd_stream_sample: keep the interpreter lock for the whole call and never poll Ctrl+C;
// the packed back end multiplies on the default pool, the stream back end on the calling thread.
#include <tuple>

#include "frame/binder.hpp"
#include "stats/adamixture/rsvd.hpp"

namespace tavrel::admx {
namespace {

using py::arg;
using py::PyRef;
using py::required;

// Builds a 1-D array of length k from the eigenvalues and a rows x k array from the eigenvectors,
// with both buffers handed over by move. For example, sample mode with 500 samples and k = 10
// gives shapes (10) and (500, 10).
Result<std::tuple<PyRef, PyRef>> deliver(RsvdStreamResult&& r) {
    const auto k = static_cast<int64_t>(r.k);
    TV_ASSIGN(PyRef vals, py::adopt_array(std::move(r.eigvals), {k}));
    TV_ASSIGN(PyRef vecs, py::adopt_array(std::move(r.eigvecs), {static_cast<int64_t>(r.rows), k}));
    return std::tuple<PyRef, PyRef>(std::move(vals), std::move(vecs));
}

// Every input-file failure of the readers (read, decompression, truncation errors included) is a RuntimeError here;
// only a size that cannot be allocated stays a MemoryError.
Result<std::tuple<PyRef, PyRef>> run_entry(const RsvdStreamArgs& a, bool sample_space) {
    Result<RsvdStreamResult> r = run_admx_rsvd_stream(a, sample_space);
    // A Memory error is returned unchanged so it still surfaces as MemoryError. Every other error
    // kind goes through error_to_pyerr.
    if (!r.ok()) return r.error().kind() == ErrorKind::Memory ? r.error() : error_to_pyerr(r.error());
    // rows and k are copied out before *r is moved into deliver, because the final debug line
    // needs them after the result has been emptied.
    const size_t rows = r->rows, k = r->k;
    TV_ASSIGN(auto arrays, deliver(std::move(*r)));
    // The final debug line is written only after both arrays were built, so a failed array
    // conversion logs nothing.
    rsvd_final_line(sample_space, rows, k);
    return arrays;
}

// The two entry points share the argument struct and the parameter list, and differ only in the
// sample_space flag they pass to run_entry.
Result<std::tuple<PyRef, PyRef>> admx_rsvd_stream(const RsvdStreamArgs& a) { return run_entry(a, false); }
Result<std::tuple<PyRef, PyRef>> admx_rsvd_stream_sample(const RsvdStreamArgs& a) { return run_entry(a, true); }

// Two parameters are bound with required and eight with arg. Each binding names the RsvdStreamArgs
// field it fills, so both Python functions accept the same keywords.
constexpr auto kStreamParams =
    py::params(required(&RsvdStreamArgs::genotype_path, "genotype_path"), required(&RsvdStreamArgs::k, "k"),
               arg(&RsvdStreamArgs::seed, "seed"), arg(&RsvdStreamArgs::power, "power"),
               arg(&RsvdStreamArgs::tol, "tol"), arg(&RsvdStreamArgs::snps_only, "snps_only"),
               arg(&RsvdStreamArgs::maf, "maf"), arg(&RsvdStreamArgs::missing_rate, "missing_rate"),
               arg(&RsvdStreamArgs::delimiter, "delimiter"), arg(&RsvdStreamArgs::mmap_window_mb, "mmap_window_mb"));

constexpr const char* kStreamDoc =
    "Randomized SVD of the centred genotypes of a PLINK fileset, VCF, HapMap or numeric matrix, never held in "
    "memory; returns (eigvals, eigvecs): the leading eigenvalues of AAᵀ and the SNP eigenvectors (kept SNPs x k).\n\n"
    "k is lowered to the kept SNP count only; components past the rank of the centred matrix (at most samples - 1) "
    "come back as zero eigenvalues with zero vectors. PLINK input is mapped and filtered once and multiplied on the default "
    "pool (TAVREL_RSVD_BED_PACKED=off streams it instead); other inputs are re-read every pass and multiplied on "
    "the calling thread. The interpreter lock is held for the whole call and Ctrl+C is not checked.";
constexpr const char* kStreamSampleDoc =
    "Randomized SVD of the centred genotypes of a genotype file, as admx_rsvd_stream; returns (eigvals, eigvecs): "
    "the leading eigenvalues of AᵀA / varsum (varsum = Σ 2p(1 − p) over the kept SNPs) and the sample "
    "eigenvectors (samples x k).\n\n"
    "min(k, samples, kept SNPs) components are returned, so fewer than k may come back; those past the rank of the "
    "centred matrix are zero eigenvalues with zero vectors. The interpreter lock is "
    "held for the whole call and Ctrl+C is not checked; the stream back end multiplies on the calling thread.";

// Each binding ties one entry point to its Python name, the shared parameter list and its own
// docstring.
const py::Function admx_rsvd_stream_fn = py::function<&admx_rsvd_stream>("admx_rsvd_stream", kStreamParams, kStreamDoc);
const py::Function admx_rsvd_stream_sample_fn =
    py::function<&admx_rsvd_stream_sample>("admx_rsvd_stream_sample", kStreamParams, kStreamSampleDoc);

}  // namespace
}  // namespace tavrel::admx
