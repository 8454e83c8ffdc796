// The Python writer classes HmpStreamWriter, VcfStreamWriter and PlinkStreamWriter. Every method holds the
// interpreter lock for its whole call; write_chunk, flush and close take the object exclusively.
#include "frame/pytype.hpp"
#include "frame/siteinfo.hpp"
#include "io/gfreader/writers.hpp"

namespace tavrel {
namespace {

using py::required;

// write_chunk of the three classes.
struct WriteChunkArgs {
    // A read-only two-dimensional int8 array. Any strides are accepted and read through view_of
    // without copying.
    py::ArrayRO<int8_t, 2> geno_chunk;
    std::vector<SiteInfo> sites;
};
// One parameter list is shared by the write_chunk of all three classes, so their argument errors
// read the same.
constexpr auto kWriteChunkParams =
    py::params(required(&WriteChunkArgs::geno_chunk, "geno_chunk"), required(&WriteChunkArgs::sites, "sites"));

// flush and close take no argument, yet bind as the other methods do (their binding errors are worded alike).
struct NoArgs {};

// The array's shape and byte strides pass through unchanged, so sliced or transposed arrays are
// read in place. The view borrows the array's data and is valid only while a is alive, which
// covers the write_chunk call.
Int8MatrixView view_of(const py::ArrayRO<int8_t, 2>& a) {
    return Int8MatrixView{a.data(), a.dim(0), a.dim(1), a.stride_bytes(0), a.stride_bytes(1)};
}

// ---- HmpStreamWriter and VcfStreamWriter ------------------------------------------------------------------------

constexpr auto kTextWriterParams = py::params(required(&TextStreamWriterArgs::path, "path"),
                                              required(&TextStreamWriterArgs::sample_ids, "sample_ids"));

// The members of both text writers; each class instantiates its own.
template <class Rec>
Status text_stream_writer_write_chunk(Rec& w, const WriteChunkArgs& a) {
    // HmpWriterRecord and VcfWriterRecord derive from TextWriterState, so each binds here to the
    // shared text_writer_* functions through a reference to its base.
    return text_writer_write_chunk(w, view_of(a.geno_chunk), a.sites);
}
template <class Rec>
Status text_stream_writer_flush(Rec& w, const NoArgs&) {
    return text_writer_flush(w);
}
template <class Rec>
Status text_stream_writer_close(Rec& w, const NoArgs&) {
    return text_writer_close(w);
}
template <class Rec>
uint64_t text_stream_writer_n_samples(const Rec& w) {
    // n_samples comes from the sample_ids given at construction.
    return w.n_samples;
}
template <class Rec>
uint64_t text_stream_writer_written_snps(const Rec& w) {
    // written_snps is advanced by text_writer_write_chunk, which keeps counting rows already
    // written even when a later write in the chunk failed.
    return w.written_snps;
}

// Binds the same members as VcfStreamWriter on its own record type, which gives it its own Python
// type. No docstrings are given here.
const auto& hmp_stream_writer_class =
    py::PyClass<HmpWriterRecord>::define("HmpStreamWriter")
        .constructor<&run_hmp_stream_writer_new>(kTextWriterParams)
        .method<&text_stream_writer_write_chunk<HmpWriterRecord>>("write_chunk", kWriteChunkParams)
        .method<&text_stream_writer_flush<HmpWriterRecord>>("flush", py::params())
        .method<&text_stream_writer_close<HmpWriterRecord>>("close", py::params())
        .getter<&text_stream_writer_n_samples<HmpWriterRecord>>("n_samples")
        .getter<&text_stream_writer_written_snps<HmpWriterRecord>>("written_snps");

// The docstrings describe gzip handling: flush pushes out complete data without the end-of-file
// member, and only close writes that member.
const auto& vcf_stream_writer_class =
    py::PyClass<VcfWriterRecord>::define("VcfStreamWriter")
        .constructor<&run_vcf_stream_writer_new>(kTextWriterParams)
        .method<&text_stream_writer_write_chunk<VcfWriterRecord>>(
            "write_chunk", kWriteChunkParams,
            "write_chunk(geno_chunk, sites)\n"
            "geno_chunk: ndarray[int8] shape (m_chunk, n_samples), SNP-major, -9 missing\n"
            "sites: list[SiteInfo] of length m_chunk")
        .method<&text_stream_writer_flush<VcfWriterRecord>>(
            "flush", py::params(),
            "Flush buffered bytes.\nFor gzip output, this flushes encoder buffers but does not finalize gzip trailer.")
        .method<&text_stream_writer_close<VcfWriterRecord>>(
            "close", py::params(), "Close writer. For gzip output, this finalizes the gzip stream (writes trailer).")
        .getter<&text_stream_writer_n_samples<VcfWriterRecord>>("n_samples")
        .getter<&text_stream_writer_written_snps<VcfWriterRecord>>("written_snps");

// ---- PlinkStreamWriter --------------------------------------------------------------------------------------------

Status plink_stream_writer_write_chunk(PlinkWriterState& w, const WriteChunkArgs& a) {
    // The record is the plain PlinkWriterState; no wrapper type is needed because only this class
    // uses it.
    return plink_writer_write_chunk(w, view_of(a.geno_chunk), a.sites);
}
Status plink_stream_writer_flush(PlinkWriterState& w, const NoArgs&) { return plink_writer_flush(w); }
// Only the first close publishes the fileset. Later calls just flush, and the files stay open for
// further writes.
Status plink_stream_writer_close(PlinkWriterState& w, const NoArgs&) { return plink_writer_close(w); }
uint64_t plink_stream_writer_n_samples(const PlinkWriterState& w) { return w.n_samples; }
uint64_t plink_stream_writer_written_snps(const PlinkWriterState& w) { return w.written_snps; }

// phenotype is required yet optional: the caller must pass it, and passing None writes -9 for
// every sample.
const auto& plink_stream_writer_class =
    py::PyClass<PlinkWriterState>::define("PlinkStreamWriter")
        .constructor<&run_plink_stream_writer_new>(
            py::params(required(&PlinkStreamWriterArgs::prefix, "prefix"),
                       required(&PlinkStreamWriterArgs::sample_ids, "sample_ids"),
                       required(&PlinkStreamWriterArgs::phenotype, "phenotype")))
        .method<&plink_stream_writer_write_chunk>(
            "write_chunk", kWriteChunkParams,
            "write_chunk(geno_chunk, sites)\n"
            "geno_chunk: ndarray[int8], shape (m_chunk, n_samples), SNP-major, -9 for missing\n"
            "sites: list[SiteInfo] of length m_chunk")
        .method<&plink_stream_writer_flush>("flush", py::params(), "Flush buffered bytes to disk.")
        .method<&plink_stream_writer_close>("close", py::params(),
                                            "Close only flushes buffered bytes; the files are released when the "
                                            "writer is discarded, and writing keeps working after close.")
        .getter<&plink_stream_writer_n_samples>("n_samples")
        .getter<&plink_stream_writer_written_snps>("written_snps");

}  // namespace
}  // namespace tavrel
