// The Python chunk readers HmpChunkReader, VcfChunkReader and TxtChunkReader, and the functions load_site_info,
// count_vcf_snps and count_hmp_snps. Every entry holds the interpreter lock for its whole call.
#include <cstring>
#include <optional>
#include <tuple>

#include "frame/pytype.hpp"
#include "io/gfreader/text_readers.hpp"
#include "frame/siteinfo.hpp"

namespace tavrel {

namespace {

using Chunk = std::tuple<py::PyRef, py::PyList<SiteInfo>>;

// A chunk as (array, sites). A buffer much larger than the rows it holds is copied, so that the array does not
// keep the unused room alive.
Result<std::optional<Chunk>> chunk_tuple(Result<std::optional<TextChunk>> next, uint64_t n) {
    if (!next.ok()) return std::move(next).error();
    if (!next->has_value()) return std::optional<Chunk>();
    TextChunk& c = **next;
    const size_t used = static_cast<size_t>(c.rows * n);
    if (used < c.values.size() / 2) {
        UninitVector<float> exact(used);
        if (used > 0) std::memcpy(exact.data(), c.values.data(), used * sizeof(float));
        c.values = std::move(exact);
    } else {
        c.values.resize(used);
    }
    py::PyRef geno = py::array_from_vector(std::move(c.values), {static_cast<int64_t>(c.rows), static_cast<int64_t>(n)});
    if (!geno) return py::fetch_error();
    return std::optional<Chunk>(Chunk{std::move(geno), {sites_to_site_info(std::move(c.sites))}});
}

// A new list of the identifiers (converted here, where the frame's list converter is visible).
Result<py::PyRef> id_list(const std::vector<std::string>& ids) {
    py::PyRef o = py::PyRef::steal(py::to_py(ids));
    if (!o) return py::fetch_error();
    return o;
}

ChunkFilterArgs filter_args(std::optional<float> maf_threshold, std::optional<float> max_missing_rate,
                            std::optional<bool> fill_missing, std::optional<std::vector<std::string>> sample_ids,
                            std::optional<std::vector<uint64_t>> sample_indices, std::optional<std::string> model,
                            std::optional<float> het_threshold, std::optional<std::vector<SnpSiteArg>> snp_sites,
                            std::optional<BimRangeArg> bim_range, std::optional<std::vector<std::string>> chr_keys,
                            std::optional<int32_t> bp_min, std::optional<int32_t> bp_max,
                            std::optional<std::vector<BimRangeArg>> ranges) {
    ChunkFilterArgs a;
    a.maf_threshold = maf_threshold;
    a.max_missing_rate = max_missing_rate;
    a.fill_missing = fill_missing;
    a.sample_ids = std::move(sample_ids);
    a.sample_indices = std::move(sample_indices);
    a.model = std::move(model);
    a.het_threshold = het_threshold;
    a.snp_sites = std::move(snp_sites);
    a.bim_range = std::move(bim_range);
    a.chr_keys = std::move(chr_keys);
    a.bp_min = bp_min;
    a.bp_max = bp_max;
    a.ranges = std::move(ranges);
    return a;
}

// ---- HmpChunkReader and VcfChunkReader ------------------------------------------------------------------------

template <class State, TextGenoFormat Format>
Result<State> text_reader_new(std::string path, std::optional<float> maf_threshold,
                              std::optional<float> max_missing_rate, std::optional<bool> fill_missing,
                              std::optional<std::vector<std::string>> sample_ids,
                              std::optional<std::vector<uint64_t>> sample_indices, std::optional<std::string> model,
                              std::optional<float> het_threshold, std::optional<std::vector<SnpSiteArg>> snp_sites,
                              std::optional<BimRangeArg> bim_range, std::optional<std::vector<std::string>> chr_keys,
                              std::optional<int32_t> bp_min, std::optional<int32_t> bp_max,
                              std::optional<std::vector<BimRangeArg>> ranges) {
    const ChunkFilterArgs a =
        filter_args(maf_threshold, max_missing_rate, fill_missing, std::move(sample_ids), std::move(sample_indices),
                    std::move(model), het_threshold, std::move(snp_sites), std::move(bim_range), std::move(chr_keys),
                    bp_min, bp_max, std::move(ranges));
    TV_ASSIGN(TextChunkReaderState r, open_text_chunk_reader(Format, path, a));
    return State{std::move(r)};
}

template <class State>
Result<std::optional<Chunk>> text_reader_next(State& s, uint64_t chunk_size) {
    return chunk_tuple(text_chunk_next(s.r, chunk_size), s.r.sample_indices.size());
}

template <class State>
Result<py::PyRef> text_reader_sample_ids(const State& s) {
    return id_list(s.r.sample_ids);
}

#define TV_TEXT_READER_PARAMS                                                                                       \
    {"path", "maf_threshold=None", "max_missing_rate=None", "fill_missing=None", "sample_ids=None",                \
     "sample_indices=None", "model=None", "het_threshold=None", "snp_sites=None", "bim_range=None", "chr_keys=None", \
     "bp_min=None", "bp_max=None", "ranges=None"}

const auto& hmp_chunk_reader_class =
    py::PyClass<HmpChunkReaderState>::define("HmpChunkReader")
        .constructor<&text_reader_new<HmpChunkReaderState, TextGenoFormat::Hapmap>>(TV_TEXT_READER_PARAMS)
        .getter<&text_reader_sample_ids<HmpChunkReaderState>>("sample_ids")
        .method<&text_reader_next<HmpChunkReaderState>>("next_chunk", {"chunk_size"});

const auto& vcf_chunk_reader_class =
    py::PyClass<VcfChunkReaderState>::define("VcfChunkReader")
        .constructor<&text_reader_new<VcfChunkReaderState, TextGenoFormat::Vcf>>(TV_TEXT_READER_PARAMS)
        .getter<&text_reader_sample_ids<VcfChunkReaderState>>("sample_ids")
        .method<&text_reader_next<VcfChunkReaderState>>("next_chunk", {"chunk_size"});

#undef TV_TEXT_READER_PARAMS

// ---- TxtChunkReader ---------------------------------------------------------------------------------------------

Result<TxtChunkReaderState> txt_reader_new(
    std::string path, std::optional<std::string> delimiter, std::optional<SnpRangeArg> snp_range,
    std::optional<std::vector<uint64_t>> snp_indices, std::optional<BimRangeArg> bim_range,
    std::optional<std::vector<SnpSiteArg>> snp_sites, std::optional<std::vector<std::string>> sample_ids,
    std::optional<std::vector<uint64_t>> sample_indices, std::optional<float> maf_threshold,
    std::optional<float> max_missing_rate, std::optional<bool> fill_missing, std::optional<std::string> model,
    std::optional<float> het_threshold, std::optional<std::vector<std::string>> chr_keys,
    std::optional<int32_t> bp_min, std::optional<int32_t> bp_max, std::optional<std::vector<BimRangeArg>> ranges) {
    TxtChunkReaderArgs a;
    a.path = std::move(path);
    a.delimiter = std::move(delimiter);
    a.snp_range = snp_range;
    a.snp_indices = std::move(snp_indices);
    a.filter = filter_args(maf_threshold, max_missing_rate, fill_missing, std::move(sample_ids),
                           std::move(sample_indices), std::move(model), het_threshold, std::move(snp_sites),
                           std::move(bim_range), std::move(chr_keys), bp_min, bp_max, std::move(ranges));
    return open_txt_chunk_reader(a);
}

Result<std::optional<Chunk>> txt_reader_next(TxtChunkReaderState& r, uint64_t chunk_size) {
    return chunk_tuple(txt_chunk_next(r, chunk_size), r.n_samples());
}
uint64_t txt_reader_n_samples(const TxtChunkReaderState& r) { return r.n_samples(); }
uint64_t txt_reader_n_snps(const TxtChunkReaderState& r) { return r.n_snps(); }
Result<py::PyRef> txt_reader_sample_ids(const TxtChunkReaderState& r) { return id_list(r.sample_ids); }

const auto& txt_chunk_reader_class =
    py::PyClass<TxtChunkReaderState>::define("TxtChunkReader")
        .constructor<&txt_reader_new>({"path", "delimiter=None", "snp_range=None", "snp_indices=None",
                                       "bim_range=None", "snp_sites=None", "sample_ids=None", "sample_indices=None",
                                       "maf_threshold=None", "max_missing_rate=None", "fill_missing=None",
                                       "model=None", "het_threshold=None", "chr_keys=None", "bp_min=None",
                                       "bp_max=None", "ranges=None"})
        .getter<&txt_reader_n_samples>("n_samples")
        .getter<&txt_reader_n_snps>("n_snps")
        .getter<&txt_reader_sample_ids>("sample_ids")
        .method<&txt_reader_next>("next_chunk", {"chunk_size"});

// ---- functions --------------------------------------------------------------------------------------------------

Result<py::PyList<SiteInfo>> load_site_info(std::string path_or_prefix, std::optional<std::string> delimiter) {
    TV_ASSIGN(std::vector<BimSite> sites, load_sites_of(path_or_prefix, delimiter));
    return py::PyList<SiteInfo>{sites_to_site_info(std::move(sites))};
}

Result<uint64_t> count_vcf_snps(std::string path) { return count_vcf_lines(path); }
Result<uint64_t> count_hmp_snps(std::string path) { return count_hapmap_lines(path); }

const py::Function load_site_info_fn =
    py::function<&load_site_info>("load_site_info", {"path_or_prefix", "delimiter=None"});
const py::Function count_vcf_snps_fn = py::function<&count_vcf_snps>("count_vcf_snps", {"path"});
const py::Function count_hmp_snps_fn = py::function<&count_hmp_snps>("count_hmp_snps", {"path"});

}  // namespace

}  // namespace tavrel
