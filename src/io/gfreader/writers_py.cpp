// The Python writer classes HmpStreamWriter, VcfStreamWriter and PlinkStreamWriter. Every method holds the
// interpreter lock for its whole call; write_chunk, flush and close take the object exclusively.
#include <optional>
#include <string>
#include <vector>

#include "frame/pytype.hpp"
#include "io/gfreader/writers.hpp"
#include "frame/siteinfo.hpp"

namespace tavrel {

// Distinct record types per class, so that each Python class has its own type object.
struct HmpWriterRecord : TextWriterState {};
struct VcfWriterRecord : TextWriterState {};

namespace {

Int8MatrixView view_of(const py::ArrayRO<int8_t, 2>& a) {
    return Int8MatrixView{a.data(), a.dim(0), a.dim(1), a.stride_bytes(0), a.stride_bytes(1)};
}

// ---- HmpStreamWriter and VcfStreamWriter ------------------------------------------------------------------------

template <class Rec, TextFormat F>
Result<Rec> text_new(std::string path, std::vector<std::string> sample_ids) {
    TV_ASSIGN(TextWriterState s, open_text_writer(F, path, sample_ids));
    Rec r;
    static_cast<TextWriterState&>(r) = std::move(s);
    return r;
}

template <class Rec>
Status text_write_chunk(Rec& w, py::ArrayRO<int8_t, 2> geno_chunk, std::vector<SiteInfo> sites) {
    return text_writer_write_chunk(w, view_of(geno_chunk), sites);
}
template <class Rec>
Status text_flush(Rec& w) {
    return text_writer_flush(w);
}
template <class Rec>
Status text_close(Rec& w) {
    return text_writer_close(w);
}
template <class Rec>
uint64_t text_n_samples(const Rec& w) {
    return w.n_samples;
}
template <class Rec>
uint64_t text_written_snps(const Rec& w) {
    return w.written_snps;
}

const auto& hmp_writer_class =
    py::PyClass<HmpWriterRecord>::define("HmpStreamWriter")
        .constructor<&text_new<HmpWriterRecord, TextFormat::HapMap>>({"path", "sample_ids"})
        .method<&text_write_chunk<HmpWriterRecord>>("write_chunk", {"geno_chunk", "sites"})
        .method<&text_flush<HmpWriterRecord>>("flush", {})
        .method<&text_close<HmpWriterRecord>>("close", {})
        .getter<&text_n_samples<HmpWriterRecord>>("n_samples")
        .getter<&text_written_snps<HmpWriterRecord>>("written_snps");

const auto& vcf_writer_class =
    py::PyClass<VcfWriterRecord>::define("VcfStreamWriter")
        .constructor<&text_new<VcfWriterRecord, TextFormat::Vcf>>({"path", "sample_ids"})
        .method<&text_write_chunk<VcfWriterRecord>>(
            "write_chunk", {"geno_chunk", "sites"},
            "write_chunk(geno_chunk, sites)\n"
            "geno_chunk: ndarray[int8] shape (m_chunk, n_samples), SNP-major, -9 missing\n"
            "sites: list[SiteInfo] of length m_chunk")
        .method<&text_flush<VcfWriterRecord>>(
            "flush", {},
            "Flush buffered bytes.\nFor gzip output, this flushes encoder buffers but does not finalize gzip trailer.")
        .method<&text_close<VcfWriterRecord>>(
            "close", {}, "Close writer. For gzip output, this finalizes the gzip stream (writes trailer).")
        .getter<&text_n_samples<VcfWriterRecord>>("n_samples")
        .getter<&text_written_snps<VcfWriterRecord>>("written_snps");

// ---- PlinkStreamWriter --------------------------------------------------------------------------------------------

Result<PlinkWriterState> plink_new(std::string prefix, std::vector<std::string> sample_ids,
                                   std::optional<std::vector<double>> phenotype) {
    return open_plink_writer(prefix, sample_ids, phenotype);
}
Status plink_write_chunk(PlinkWriterState& w, py::ArrayRO<int8_t, 2> geno_chunk, std::vector<SiteInfo> sites) {
    return plink_writer_write_chunk(w, view_of(geno_chunk), sites);
}
Status plink_flush(PlinkWriterState& w) { return plink_writer_flush(w); }
Status plink_close(PlinkWriterState& w) { return plink_writer_close(w); }
uint64_t plink_n_samples(const PlinkWriterState& w) { return w.n_samples; }
uint64_t plink_written_snps(const PlinkWriterState& w) { return w.written_snps; }

const auto& plink_writer_class =
    py::PyClass<PlinkWriterState>::define("PlinkStreamWriter")
        .constructor<&plink_new>({"prefix", "sample_ids", "phenotype"})
        .method<&plink_write_chunk>(
            "write_chunk", {"geno_chunk", "sites"},
            "write_chunk(geno_chunk, sites)\n"
            "geno_chunk: ndarray[int8], shape (m_chunk, n_samples), SNP-major, -9 for missing\n"
            "sites: list[SiteInfo] of length m_chunk")
        .method<&plink_flush>("flush", {}, "Flush buffered bytes to disk.")
        .method<&plink_close>("close", {},
                              "Close only flushes buffered bytes; the files are released when the writer is "
                              "discarded, and writing keeps working after close.")
        .getter<&plink_n_samples>("n_samples")
        .getter<&plink_written_snps>("written_snps");

}  // namespace

}  // namespace tavrel
