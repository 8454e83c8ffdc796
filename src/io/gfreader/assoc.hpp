// The association-table writer driven chunk by chunk from Python (the record of the class GwasAssocTsvWriter):
// one buffered file, the header written with the first non-empty chunk, with or without the plrt column as that
// chunk decides, and genotype labels in the allele columns for the non-additive models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/files.hpp"
#include "io/gfcore/qc.hpp"
#include "io/gfreader/siteinfo.hpp"
#include "io/gfreader/assoc_tsv.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgInconsistentColumns = "inconsistent results columns across chunks";

// The table is renamed into place by close, or, for a writer never closed, when the record is destroyed (what it
// buffers written out first); a table whose write failed is never published.
struct GwasAssocTsvWriterState {
    enum class Header { NotWritten, WithoutPlrt, WithPlrt };
    GeneticModel model = GeneticModel::Add;
    std::optional<BufferedFile> out;  // empty once closed
    uint64_t rows_written = 0;
    Header header = Header::NotWritten;

    GwasAssocTsvWriterState() = default;
    GwasAssocTsvWriterState(GwasAssocTsvWriterState&&) noexcept = default;
    GwasAssocTsvWriterState& operator=(GwasAssocTsvWriterState&&) noexcept = default;
    ~GwasAssocTsvWriterState();
};

// A results matrix read in place through its byte strides.
struct StridedResults {
    const char* base = nullptr;
    size_t rows = 0;
    size_t cols = 0;
    int64_t row_stride = 0;  // bytes
    int64_t col_stride = 0;  // bytes
    double at(size_t i, size_t j) const {
        return *reinterpret_cast<const double*>(base + static_cast<int64_t>(i) * row_stride +
                                                static_cast<int64_t>(j) * col_stride);
    }
};

// Validates the model (ValueError "genetic_model must be one of: add, dom, rec, het"), then creates the staged
// file (IOError "create <path>: <system text>").
Result<GwasAssocTsvWriterState> open_gwas_assoc_tsv_writer(const std::string& path, std::string_view genetic_model);

// The constructor of GwasAssocTsvWriter.
struct GwasAssocTsvWriterArgs {
    std::string path;
    std::string genetic_model = "add";
};
inline Result<GwasAssocTsvWriterState> run_gwas_assoc_tsv_writer_new(const GwasAssocTsvWriterArgs& a) {
    return open_gwas_assoc_tsv_writer(a.path, a.genetic_model);
}

// Writes one chunk: nothing at all for no sites; then "writer is closed", maf contiguous (TypeError), "maf length
// mismatch: maf=<len>, sites=<m>", "results row mismatch: results=<rows>, sites=<m>", "results must have at least 3
// columns, got <k>", a site text holding a tab or line break, and "inconsistent results columns across chunks",
// all before any byte is written. Returns the number of lines written (m).
Result<uint64_t> gwas_assoc_write_chunk(GwasAssocTsvWriterState& w, std::span<const SiteInfo> sites,
                                        const float* maf, size_t maf_len, bool maf_contiguous,
                                        const StridedResults& results);

// flush() of GwasAssocTsvWriter: "writer is closed" after close; otherwise the buffer is written out (IOError on
// failure).
Status run_gwas_assoc_tsv_writer_flush(GwasAssocTsvWriterState& w);
// close(): once (later calls do nothing), writes out the buffer and renames the table into place; the writer stays
// closed also when the write-out fails (IOError; also for an earlier failed write: the table is then discarded).
Status run_gwas_assoc_tsv_writer_close(GwasAssocTsvWriterState& w);

}  // namespace tavrel
