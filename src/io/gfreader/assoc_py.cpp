// The Python class GwasAssocTsvWriter: an association table written chunk by chunk, with the interpreter lock
// held throughout.
#include "frame/pytype.hpp"
#include "io/gfreader/assoc.hpp"
#include "frame/siteinfo.hpp"

namespace tavrel {
namespace {

using py::ArrayRO;

// Arguments of write_chunk as converted from Python: the site records, a one-dimensional float32
// maf and a two-dimensional float64 results array.
struct WriteChunkArgs {
    std::vector<SiteInfo> sites;
    ArrayRO<float, 1> maf;
    ArrayRO<double, 2> results;
};

Result<uint64_t> gwas_assoc_tsv_writer_write_chunk(GwasAssocTsvWriterState& w, const WriteChunkArgs& a) {
    const auto& [sites, maf, results] = a;
    // Contiguity of maf is judged by whether a span can be taken; when it cannot, a null pointer
    // is passed and gwas_assoc_write_chunk refuses with TypeError before reading it.
    const bool maf_contiguous = maf.span().ok();
    StridedResults r;
    // results is not required to be contiguous: its byte strides are passed along, and
    // StridedResults::at follows them for any layout.
    r.base = reinterpret_cast<const char*>(results.data());
    r.rows = results.dim(0);
    r.cols = results.dim(1);
    r.row_stride = results.stride_bytes(0);
    r.col_stride = results.stride_bytes(1);
    return gwas_assoc_write_chunk(w, sites, maf_contiguous ? maf.data() : nullptr, maf.dim(0), maf_contiguous, r);
}

uint64_t gwas_assoc_tsv_writer_rows_written(const GwasAssocTsvWriterState& w) { return w.rows_written; }

// Binds the record as GwasAssocTsvWriter: path is required, genetic_model defaults to "add", and
// rows_written is exposed read-only.
const auto& gwas_assoc_tsv_writer_class =
    py::PyClass<GwasAssocTsvWriterState>::define("GwasAssocTsvWriter")
        .constructor<&run_gwas_assoc_tsv_writer_new>(
            py::params(py::required(&GwasAssocTsvWriterArgs::path, "path"),
                       py::arg(&GwasAssocTsvWriterArgs::genetic_model, "genetic_model")))
        .method<&gwas_assoc_tsv_writer_write_chunk>(
            "write_chunk", py::params(py::required(&WriteChunkArgs::sites, "sites"),
                                      py::required(&WriteChunkArgs::maf, "maf"),
                                      py::required(&WriteChunkArgs::results, "results")))
        .method_noargs<&run_gwas_assoc_tsv_writer_flush>("flush")
        .method_noargs<&run_gwas_assoc_tsv_writer_close>("close")
        .getter<&gwas_assoc_tsv_writer_rows_written>("rows_written");

}  // namespace
}  // namespace tavrel
