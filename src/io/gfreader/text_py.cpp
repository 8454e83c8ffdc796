// The Python chunk readers HmpChunkReader, VcfChunkReader and TxtChunkReader, and the functions load_site_info,
// count_vcf_snps and count_hmp_snps. Every entry holds the interpreter lock for its whole call.
#include <optional>
#include <tuple>

#include "frame/pytype.hpp"
#include "frame/site_filter.hpp"
#include "frame/siteinfo.hpp"
#include "io/gfreader/text_readers.hpp"

namespace tavrel {

namespace {

using py::arg;
using py::required;

using Chunk = std::tuple<py::PyRef, py::PyList<SiteInfo>>;

// A chunk as (array, sites).
Result<std::optional<Chunk>> chunk_tuple(Result<std::optional<TextChunk>> next, uint64_t n) {
    if (!next.ok()) return std::move(next).error();
    // The end of the data stays an empty optional rather than becoming a zero-row array.
    if (!next->has_value()) return std::optional<Chunk>();
    TextChunk& c = **next;
    // The values are moved into a c.rows by n array. For example, 3 rows over 4 selected samples
    // give a 3×4 array.
    TV_ASSIGN(py::PyRef geno, py::adopt_rows_array(std::move(c.values), c.rows, n));
    // The sites are converted in chunk order, so list entry i describes array row i.
    return std::optional<Chunk>(Chunk{std::move(geno), {sites_to_site_info(std::move(c.sites))}});
}

// The one parameter of every next_chunk. Its positivity is checked by text_chunk_next and
// txt_chunk_next.
constexpr auto kNextChunk = py::params(required(&ChunkSizeArgs::chunk_size, "chunk_size"));

// ---- HmpChunkReader and VcfChunkReader ------------------------------------------------------------------------

template <class State>
Result<std::optional<Chunk>> text_chunk_reader_next_chunk(State& s, const ChunkSizeArgs& a) {
    // The array width is the number of selected samples, which is the width of each row the reader
    // writes.
    return chunk_tuple(text_chunk_next(s.r, a.chunk_size), s.r.sample_indices.size());
}

template <class State>
const std::vector<std::string>& text_chunk_reader_sample_ids(const State& s) {
    // Returned by reference: these are the selected samples' identifiers, in selection order.
    return s.r.sample_ids;
}

using Text = TextChunkReaderArgs;
// The HapMap and VCF readers share one parameter list. Unlike TxtChunkReader, it has no snp_range
// or snp_indices.
constexpr auto kTextReaderParams =
    py::params(required(&Text::path, "path"), py::kSiteQc, arg(&Text::sample_ids, "sample_ids"),
               arg(&Text::sample_indices, "sample_indices"), py::kSiteModel, arg(&Text::snp_sites, "snp_sites"),
               arg(&Text::bim_range, "bim_range"), py::kRegion);

// The two classes differ only in state type and constructor, and the constructor fixes the stream
// format.
const auto& hmp_chunk_reader_class =
    py::PyClass<HmpChunkReaderState>::define("HmpChunkReader")
        .constructor<&run_hmp_chunk_reader_new>(kTextReaderParams)
        .getter<&text_chunk_reader_sample_ids<HmpChunkReaderState>>("sample_ids")
        .method<&text_chunk_reader_next_chunk<HmpChunkReaderState>>("next_chunk", kNextChunk);

const auto& vcf_chunk_reader_class =
    py::PyClass<VcfChunkReaderState>::define("VcfChunkReader")
        .constructor<&run_vcf_chunk_reader_new>(kTextReaderParams)
        .getter<&text_chunk_reader_sample_ids<VcfChunkReaderState>>("sample_ids")
        .method<&text_chunk_reader_next_chunk<VcfChunkReaderState>>("next_chunk", kNextChunk);

// ---- TxtChunkReader ---------------------------------------------------------------------------------------------

Result<std::optional<Chunk>> txt_chunk_reader_next_chunk(TxtChunkReaderState& r, const ChunkSizeArgs& a) {
    // For the matrix reader the width comes from n_samples(), not from a sample-indices field.
    return chunk_tuple(txt_chunk_next(r, a.chunk_size), r.n_samples());
}
uint64_t txt_chunk_reader_n_samples(const TxtChunkReaderState& r) { return r.n_samples(); }
uint64_t txt_chunk_reader_n_snps(const TxtChunkReaderState& r) { return r.n_snps(); }
const std::vector<std::string>& txt_chunk_reader_sample_ids(const TxtChunkReaderState& r) {
    return r.sample_ids;
}

using Txt = TxtChunkReaderArgs;

// The matrix reader also takes a delimiter and snp_range / snp_indices, which select rows by
// position.
const auto& txt_chunk_reader_class =
    py::PyClass<TxtChunkReaderState>::define("TxtChunkReader")
        .constructor<&run_txt_chunk_reader_new>(py::params(
            required(&Txt::path, "path"), arg(&Txt::delimiter, "delimiter"), arg(&Txt::snp_range, "snp_range"),
            arg(&Txt::snp_indices, "snp_indices"), arg(&Txt::bim_range, "bim_range"),
            arg(&Txt::snp_sites, "snp_sites"), arg(&Txt::sample_ids, "sample_ids"),
            arg(&Txt::sample_indices, "sample_indices"), py::kSiteQc, py::kSiteModel, py::kRegion))
        .getter<&txt_chunk_reader_n_samples>("n_samples")
        .getter<&txt_chunk_reader_n_snps>("n_snps")
        .getter<&txt_chunk_reader_sample_ids>("sample_ids")
        .method<&txt_chunk_reader_next_chunk>("next_chunk", kNextChunk);

// ---- functions --------------------------------------------------------------------------------------------------

Result<py::PyList<SiteInfo>> load_site_info(const LoadSiteInfoArgs& a) {
    // Both PLINK prefixes and numeric matrices produce BimSite lists, converted here to SiteInfo
    // records in file order.
    TV_ASSIGN(std::vector<BimSite> sites, run_load_site_info(a));
    return py::PyList<SiteInfo>{sites_to_site_info(std::move(sites))};
}

// delimiter only affects inputs that are read as numeric matrices.
const py::Function load_site_info_fn = py::function<&load_site_info>(
    "load_site_info", py::params(required(&LoadSiteInfoArgs::path_or_prefix, "path_or_prefix"),
                                 arg(&LoadSiteInfoArgs::delimiter, "delimiter")));
// The counting functions are bound directly to their run_ implementations.
const py::Function count_vcf_snps_fn =
    py::function<&run_count_vcf_snps>("count_vcf_snps", py::params(required(&TextPathArgs::path, "path")));
const py::Function count_hmp_snps_fn =
    py::function<&run_count_hmp_snps>("count_hmp_snps", py::params(required(&TextPathArgs::path, "path")));

}  // namespace

}  // namespace tavrel
