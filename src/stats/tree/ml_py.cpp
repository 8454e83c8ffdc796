// Python entry of the maximum-likelihood tree search. The call keeps the interpreter lock from entry to return and
// polls no Ctrl+C; the names and option texts are copied into C++ before any parallel work.
#include <string>
#include <vector>

#include "frame/binder.hpp"
#include "stats/tree/ml_search.hpp"

namespace tavrel::tree {
namespace {

using py::arg;
using py::required;

struct MlNewickFromAlignmentU8PyArgs : MlNewickFromAlignmentU8Args {
    py::ArrayRO<uint8_t, 2> aln_array;
};

Result<std::string> ml_newick_from_alignment_u8(MlNewickFromAlignmentU8PyArgs& a) {
    const auto& x = a.aln_array;
    a.aln = AlignmentView{x.data(), x.dim(0), x.dim(1), x.stride_bytes(0), x.stride_bytes(1)};
    return build_ml_newick(a);
}

using MlArgs = MlNewickFromAlignmentU8PyArgs;
const py::Function ml_newick_from_alignment_u8_fn = py::function<&ml_newick_from_alignment_u8>(
    "ml_newick_from_alignment_u8",
    py::params(required(&MlArgs::aln_array, "aln"), required(&MlArgs::sample_ids, "sample_ids"),
               arg(&MlArgs::min_overlap, "min_overlap"), arg(&MlArgs::max_taxa, "max_taxa"),
               py::threads(&MlArgs::threads), arg(&MlArgs::ml_mode, "ml_mode"),
               arg(&MlArgs::bootstrap_niter, "bootstrap_niter"), arg(&MlArgs::support_mode, "support_mode")),
    "Maximum-likelihood tree (Newick text) of a uint8 nucleotide alignment (samples x sites) under the "
    "Jukes-Cantor model, improved from a neighbour-joining start by NNI iterations (ml_mode 'approx' or 'exact') "
    "or by the compat search with CAT site rates ('compat'). With bootstrap_niter > 0 internal edges carry "
    "supports: 'bootstrap' reruns the whole search on bootstrap_niter resampled alignments (that many full "
    "searches), 'shlike' or 'local' gives SH-like local supports. Keeps the interpreter lock for the whole call; "
    "not interruptible by Ctrl+C.");

}  // namespace
}  // namespace tavrel::tree
