// Python entry of the association-result loader. It runs on the calling thread with the interpreter lock held
// (one pass over a file; the result lists are built at the end).
#include <string>
#include <tuple>
#include <vector>

#include "frame/binder.hpp"
#include "io/gwasio/loader.hpp"

namespace tavrel {
namespace {

struct LoadGwasTripletArgs {
    std::string path;
    std::vector<std::string> chrom_candidates, pos_candidates, p_candidates;
};

using TripletTuple = std::tuple<std::vector<std::string>, py::PyList<double>, py::PyList<double>, std::string,
                                std::string, std::string>;

Result<TripletTuple> load_gwas_triplet_fast(const LoadGwasTripletArgs& a) {
    TV_ASSIGN(GwasTriplet t, load_gwas_triplet(a.path, a.chrom_candidates, a.pos_candidates, a.p_candidates));
    return TripletTuple{std::move(t.chrom),     py::PyList<double>{std::move(t.pos)},
                        py::PyList<double>{std::move(t.p)}, std::move(t.chrom_col),
                        std::move(t.pos_col),   std::move(t.p_col)};
}

using A = LoadGwasTripletArgs;
using py::required;

const py::Function load_gwas_triplet_fast_fn = py::function<&load_gwas_triplet_fast>(
    "load_gwas_triplet_fast",
    py::params(required(&A::path, "path"), required(&A::chrom_candidates, "chrom_candidates"),
               required(&A::pos_candidates, "pos_candidates"), required(&A::p_candidates, "p_candidates")));

}  // namespace
}  // namespace tavrel
