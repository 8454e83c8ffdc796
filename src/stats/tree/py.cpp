// Python entries of the phylogeny foundations: the three alignment builders and neighbour joining of a caller's
// distance matrix. Every call keeps the interpreter lock from entry to return and polls no Ctrl+C; arguments
// (names, allele texts, SiteInfo fields, base codes) are copied into C++ before any parallel work, and pool tasks
// never touch a Python object.
#include <string>
#include <vector>

#include "frame/binder.hpp"
#include "frame/siteinfo.hpp"
#include "stats/tree/align.hpp"
#include "stats/tree/nj_driver.hpp"
#include "stats/tree/nj_matrix.hpp"

namespace tavrel::tree {
namespace {

using py::arg;
using py::required;

// Wraps the array's buffer and byte strides in a view without copying, so non-contiguous arrays
// are read in place.
GenoChunkView geno_view(const py::ArrayRO<float, 2>& g) {
    return GenoChunkView{reinterpret_cast<const char*>(g.data()), g.dim(0), g.dim(1), g.stride_bytes(0),
                         g.stride_bytes(1)};
}

// Reading element by element through a(i) follows the array's stride and yields a contiguous
// vector.
std::vector<uint8_t> copy_codes(const py::ArrayRO<uint8_t, 1>& a) {
    std::vector<uint8_t> out(a.dim(0));
    for (size_t i = 0; i < out.size(); ++i) out[i] = a(i);
    return out;
}

// The alignment bytes are moved into a samples x sites array.
Result<py::PyRef> alignment_array(Alignment&& aln) {
    return py::adopt_array(std::move(aln.bytes),
                           {static_cast<int64_t>(aln.samples), static_cast<int64_t>(aln.sites)});
}

// ---- geno_chunk_to_alignment_u8 -------------------------------------------------------------------------------

struct GenoChunkToAlignmentU8Args {
    py::ArrayRO<float, 2> geno;
    py::ArrayRO<uint8_t, 1> ref_codes, alt_codes;
};

// The base codes are copied out of the Python arrays before the build, as the parallel work
// requires.
Result<py::PyRef> geno_chunk_to_alignment_u8(const GenoChunkToAlignmentU8Args& a) {
    const std::vector<uint8_t> ref = copy_codes(a.ref_codes), alt = copy_codes(a.alt_codes);
    TV_ASSIGN(Alignment aln, build_alignment_u8(geno_view(a.geno), ref, alt));
    return alignment_array(std::move(aln));
}

// ---- geno_chunk_to_alignment_u8_sites -------------------------------------------------------------------------

struct GenoChunkToAlignmentU8SitesArgs {
    py::ArrayRO<float, 2> geno;
    std::vector<std::string> ref_alleles, alt_alleles;
};

Result<py::PyRef> geno_chunk_to_alignment_u8_sites(const GenoChunkToAlignmentU8SitesArgs& a) {
    // Allele texts are converted to per-site letters first; a conversion error is returned before
    // any alignment is built.
    TV_ASSIGN(SiteLetters letters, letters_from_alleles(a.ref_alleles, a.alt_alleles));
    TV_ASSIGN(Alignment aln, build_alignment_u8(geno_view(a.geno), letters.ref, letters.alt));
    return alignment_array(std::move(aln));
}

// ---- geno_chunk_to_alignment_u8_siteinfo ----------------------------------------------------------------------

struct GenoChunkToAlignmentU8SiteinfoArgs {
    py::ArrayRO<float, 2> geno;
    std::vector<SiteInfo> sites;
};

Result<py::PyRef> geno_chunk_to_alignment_u8_siteinfo(const GenoChunkToAlignmentU8SiteinfoArgs& a) {
    // Also receives the chunk's row count, the number of sites under the sites x samples layout.
    TV_ASSIGN(SiteLetters letters, letters_from_sites(a.sites, a.geno.dim(0)));
    TV_ASSIGN(Alignment aln, build_alignment_u8(geno_view(a.geno), letters.ref, letters.alt));
    return alignment_array(std::move(aln));
}

// ---- nj_newick_from_distance_matrix ---------------------------------------------------------------------------

struct NjNewickFromDistanceMatrixPyArgs : NjNewickFromDistanceMatrixArgs {
    // The Python-side distance array, from which the base arguments' view is filled.
    py::ArrayRO<double, 2> dist_array;
};

// The arguments are taken non-const because the distance view is written into the inherited dist
// field before the shared driver runs.
Result<std::string> nj_newick_from_distance_matrix(NjNewickFromDistanceMatrixPyArgs& a) {
    const auto& d = a.dist_array;
    a.dist = DistanceMatrixView{reinterpret_cast<const char*>(d.data()), d.dim(0), d.dim(1), d.stride_bytes(0),
                                d.stride_bytes(1)};
    return run_nj_newick_from_distance_matrix(a);
}

// ---- nj_newick_from_alignment_u8 ------------------------------------------------------------------------------

struct NjNewickFromAlignmentU8Args : NjNewickFromAlignmentArgs {
    py::ArrayRO<uint8_t, 2> aln_array;
};

Result<std::string> nj_newick_from_alignment_u8(NjNewickFromAlignmentU8Args& a) {
    const auto& x = a.aln_array;
    // As above, but the uint8 data pointer goes straight into the view with no cast.
    a.aln = AlignmentView{x.data(), x.dim(0), x.dim(1), x.stride_bytes(0), x.stride_bytes(1)};
    return build_nj_newick(a);
}

// ---- table ----------------------------------------------------------------------------------------------------

constexpr const char* kAlignmentDoc =
    "Nucleotide alignment (uint8, samples x sites, C order) of a float32 dosage chunk (sites x samples): per site "
    "the reference letter for dosages up to 0.5, the alternative letter from 1.5, the IUPAC heterozygote code "
    "between, N for negative, NaN or infinite dosages. Keeps the interpreter lock; not interruptible by Ctrl+C.";

using U8Args = GenoChunkToAlignmentU8Args;
// All three parameters are required and each is bound to its field. The three alignment builders
// share one docstring.
const py::Function geno_chunk_to_alignment_u8_fn = py::function<&geno_chunk_to_alignment_u8>(
    "geno_chunk_to_alignment_u8",
    py::params(required(&U8Args::geno, "geno"), required(&U8Args::ref_codes, "ref_codes"),
               required(&U8Args::alt_codes, "alt_codes")),
    kAlignmentDoc);

using SitesArgs = GenoChunkToAlignmentU8SitesArgs;
// The same shape, taking the alleles as texts.
const py::Function geno_chunk_to_alignment_u8_sites_fn = py::function<&geno_chunk_to_alignment_u8_sites>(
    "geno_chunk_to_alignment_u8_sites",
    py::params(required(&SitesArgs::geno, "geno"), required(&SitesArgs::ref_alleles, "ref_alleles"),
               required(&SitesArgs::alt_alleles, "alt_alleles")),
    kAlignmentDoc);

using SiteinfoArgs = GenoChunkToAlignmentU8SiteinfoArgs;
// The same shape, taking whole SiteInfo records.
const py::Function geno_chunk_to_alignment_u8_siteinfo_fn = py::function<&geno_chunk_to_alignment_u8_siteinfo>(
    "geno_chunk_to_alignment_u8_siteinfo",
    py::params(required(&SiteinfoArgs::geno, "geno"), required(&SiteinfoArgs::sites, "sites")), kAlignmentDoc);

using NjArgs = NjNewickFromDistanceMatrixPyArgs;
// max_taxa is optional, so an unset argument keeps the base struct's value.
const py::Function nj_newick_from_distance_matrix_fn = py::function<&nj_newick_from_distance_matrix>(
    "nj_newick_from_distance_matrix",
    py::params(required(&NjArgs::dist_array, "dist"), required(&NjArgs::sample_ids, "sample_ids"),
               arg(&NjArgs::max_taxa, "max_taxa")),
    "Exact neighbour-joining tree (Newick text) of a float64 distance matrix, symmetrised first (the mean of the "
    "two directions, the finite one where only one is). Runs on the calling thread; keeps the interpreter lock; "
    "not interruptible by Ctrl+C.");

using AlnNjArgs = NjNewickFromAlignmentU8Args;
// threads goes through py::threads rather than arg. Every parameter after sample_ids is optional.
const py::Function nj_newick_from_alignment_u8_fn = py::function<&nj_newick_from_alignment_u8>(
    "nj_newick_from_alignment_u8",
    py::params(required(&AlnNjArgs::aln_array, "aln"), required(&AlnNjArgs::sample_ids, "sample_ids"),
               arg(&AlnNjArgs::min_overlap, "min_overlap"), arg(&AlnNjArgs::max_taxa, "max_taxa"),
               py::threads(&AlnNjArgs::threads), arg(&AlnNjArgs::nj_approx, "nj_approx"),
               arg(&AlnNjArgs::top_hits_k, "top_hits_k")),
    "Neighbour-joining tree (Newick text) of a uint8 nucleotide alignment (samples x sites) on its Jukes-Cantor "
    "distances. nj_approx: 'exact' (O(n^3)), 'bionj', 'bionj-dist', 'bionj-jc', 'bionj-binom', 'bionj-auto', "
    "'top-hits' (top_hits_k nearest per row), 'rapidnj', 'lt-lazyq' or 'rapid-core'; the approximate forms "
    "(top-hits, lt-lazyq, rapid-core) are not guaranteed to give the exact tree. threads=0 uses every processor, "
    "on a pool built for this call. Keeps the interpreter lock for the whole O(n^3) or O(n^2 log n) run; not "
    "interruptible by Ctrl+C.");

}  // namespace
}  // namespace tavrel::tree
