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

using TripletTuple = std::tuple<py::PyRef, py::PyList<double>, py::PyList<double>, std::string,
                                std::string, std::string>;

// The chromosome list: the rows of one stored name share one str object.
Result<py::PyRef> chrom_list(const GwasTriplet& t) {
    std::vector<py::PyRef> names;
    names.reserve(t.chrom_names.size());
    for (const std::string& s : t.chrom_names) {
        py::PyRef o = py::PyRef::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
        if (!o) return py::fetch_error();
        names.push_back(std::move(o));
    }
    py::PyRef list = py::PyRef::steal(PyList_New(static_cast<Py_ssize_t>(t.chrom_index.size())));
    if (!list) return py::fetch_error();
    for (size_t i = 0; i < t.chrom_index.size(); ++i) {
        PyObject* o = names[t.chrom_index[i]].get();
        Py_INCREF(o);
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), o);
    }
    return list;
}

Result<TripletTuple> load_gwas_triplet_fast(const LoadGwasTripletArgs& a) {
    TV_ASSIGN(GwasTriplet t, load_gwas_triplet(a.path, a.chrom_candidates, a.pos_candidates, a.p_candidates));
    TV_ASSIGN(py::PyRef chrom, chrom_list(t));
    return TripletTuple{std::move(chrom),     py::PyList<double>{std::move(t.pos)},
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
