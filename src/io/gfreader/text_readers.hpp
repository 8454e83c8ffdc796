// The records and operations behind the Python chunk readers of text and numeric genotype inputs (HmpChunkReader,
// VcfChunkReader, TxtChunkReader) and the module functions load_site_info, count_vcf_snps and count_hmp_snps.
//
// A chunk is up to chunk_size accepted variants: their float32 dosages for the selected samples (row-major) and
// their sites, after the region filter and the row quality control. The HapMap and VCF readers stream their file
// once from front to back; the text-matrix reader reads rows by index from its memory-mapped matrix.
//
// Failures are error values whose kind is the exception the Python entry raises. A failed read of the input (an
// input error, corrupt or truncated gzip data) is a RuntimeError from next_chunk, never an early end of the data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/uninit.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfcore/numeric.hpp"
#include "io/gfcore/qc.hpp"
#include "io/gfcore/text.hpp"
#include "io/gfreader/select.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgEmptyPath = "path_or_prefix must not be empty";
inline constexpr std::string_view kMsgNoHapmapHeaderInFile = "No HapMap header found in file";

// The settings shared by the three chunk readers' constructors, absent when None. Absent site filter settings:
// maf 0, missing rate 1, missing values imputed, model "add", het_threshold 0.02.
struct ChunkFilterArgs : SiteQcArgs, SiteModelArgs, RegionArgs {
    std::optional<std::vector<std::string>> sample_ids;
    std::optional<std::vector<uint64_t>> sample_indices;
    std::optional<std::vector<SnpSiteArg>> snp_sites;
    std::optional<BimRangeArg> bim_range;
};

// One chunk: rows x n_samples values (the buffer may hold more elements than that) and one site per row.
struct TextChunk {
    UninitVector<float> values;
    uint64_t rows = 0;
    std::vector<BimSite> sites;
};

// ---- HmpChunkReader and VcfChunkReader ------------------------------------------------------------------------

enum class TextGenoFormat { Hapmap, Vcf };

struct TextChunkReaderState {
    TextGenoFormat format = TextGenoFormat::Vcf;
    TextGenoStream stream;
    std::vector<uint64_t> sample_indices;
    std::vector<std::string> sample_ids;
    bool full_selection = true;  // sample_indices is 0 .. n_file_samples - 1
    RegionFilter region_filter;
    RowQcSettings qc;
    // Scratch: the HapMap row, and all file samples of a VCF row before a sample subset is gathered.
    GenoRow row;
    std::vector<float> file_values;
};

// The two readers are one record behind two Python classes.
struct HmpChunkReaderState {
    TextChunkReaderState r;
};
struct VcfChunkReaderState {
    TextChunkReaderState r;
};

Result<TextChunkReaderState> open_text_chunk_reader(TextGenoFormat format, const std::string& path,
                                                    const ChunkFilterArgs& args);
// The constructors of HmpChunkReader and VcfChunkReader.
struct TextChunkReaderArgs : ChunkFilterArgs {
    std::string path;
};
Result<HmpChunkReaderState> run_hmp_chunk_reader_new(const TextChunkReaderArgs& a);
Result<VcfChunkReaderState> run_vcf_chunk_reader_new(const TextChunkReaderArgs& a);
Result<std::optional<TextChunk>> text_chunk_next(TextChunkReaderState& r, uint64_t chunk_size);

// ---- TxtChunkReader ---------------------------------------------------------------------------------------------

// snp_sites and bim_range select rows here; they are not region-filter parts.
struct TxtChunkReaderArgs : ChunkFilterArgs {
    std::string path;
    std::optional<std::string> delimiter;
    std::optional<SnpRangeArg> snp_range;
    std::optional<std::vector<uint64_t>> snp_indices;
};

struct TxtChunkReaderState {
    NumericMatrixSource source;
    std::vector<uint64_t> sample_indices;
    std::vector<std::string> sample_ids;
    bool full_selection = true;
    std::optional<std::vector<uint64_t>> snp_selection;
    uint64_t selection_cursor = 0;
    RegionFilter region_filter;
    RowQcSettings qc;
    // No quality filter is active: rows are taken as stored (missing values imputed when fill_missing).
    bool raw_mode = true;
    std::vector<float> file_values;  // scratch for gathering a sample subset

    uint64_t n_snps() const { return snp_selection ? snp_selection->size() : source.n_rows; }
    uint64_t n_samples() const { return sample_indices.size(); }
};

Result<TxtChunkReaderState> run_txt_chunk_reader_new(const TxtChunkReaderArgs& args);
Result<std::optional<TextChunk>> txt_chunk_next(TxtChunkReaderState& r, uint64_t chunk_size);

// ---- module functions -------------------------------------------------------------------------------------------

struct LoadSiteInfoArgs {
    std::string path_or_prefix;
    std::optional<std::string> delimiter;
};
// The sites of a PLINK fileset (its BIM file) or of a numeric matrix (through its site sidecars).
Result<std::vector<BimSite>> run_load_site_info(const LoadSiteInfoArgs& a);

// count_vcf_snps and count_hmp_snps.
struct TextPathArgs {
    std::string path;
};
// Data lines of a VCF file: lines whose first byte is not '#' and that are not blank. After the "#CHROM" line, a
// line that vcf_line_is_readable refuses is skipped, as the VCF reader skips it. Open failures are RuntimeErrors,
// read failures (a line that is not UTF-8 before the "#CHROM" line included) IOErrors.
Result<uint64_t> run_count_vcf_snps(const TextPathArgs& a);
// Data lines of a HapMap file: lines whose first byte is not '#' and that are not blank, the first such line being
// the header and not counted. After the header a line that hapmap_line_is_readable refuses is skipped, as the
// HapMap reader skips it. Open failures are RuntimeErrors, read failures (a line that is not UTF-8 before the header
// included) IOErrors.
Result<uint64_t> run_count_hmp_snps(const TextPathArgs& a);

}  // namespace tavrel
