// Numeric genotype matrices: float32 rows of one value per sample, one row per site, held in a delimited text file
// (read through a float32 .npy cache beside it), a float32 .npy file, or a bin file (one bit per sample), with
// sample-identifier and site sidecars.
//
// Files beside a matrix of base path B (the path without its extension, and without a leading "~" in its file
// name): the text cache C.npy and the cached BIM C.bim, where C is B with "~" put before its file name. Only files
// whose names start with "~" are ever removed or rewritten as caches: a file the caller named, such as x.npy beside
// x.txt, is read as the text's cache while it is fresh and valid, and otherwise left untouched while the cache
// ~x.npy is built. Caches and cached BIM files are written to a unique temporary file in the same directory and
// renamed over their target, so a reader never sees a half-written cache.
//
// Failures are RuntimeError texts; file-system failures carry the system's text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/mmap.hpp"
#include "io/gfcore/plink.hpp"

namespace tavrel {

// An open numeric matrix: a read-only map of its data file and everything needed to decode any row.
struct NumericMatrixSource {
    MappedView map;  // the whole data file
    std::string name;       // the base path B
    std::string data_path;  // the mapped file: the .npy file, the text cache or the bin file
    std::vector<std::string> sample_ids;  // column order, distinct, at least one
    std::vector<BimSite> sites;           // one per row
    uint64_t data_offset = 0;
    uint64_t n_cols = 0;
    uint64_t n_rows = 0;
    uint64_t row_bytes = 0;  // 4 * n_cols for float32 rows, ceil(n_cols / 8) for bit rows
    uint64_t cursor = 0;     // the next row of a sequential read
    bool bit_rows = false;
};

// Where the data and sidecars of a matrix are.
struct MatrixPathPlan {
    std::string name;  // B
    std::string npy_path;
    std::string sample_id_path;
    std::string cached_bim_path;
    std::optional<std::string> text_path, bin_path, site_path, bim_path;
};

// Resolves a path or path stem into its plan (messages "text matrix file not found: {}", "NPY file not found: {}",
// "BIN file not found: {}", "text matrix not found: {}").
Result<MatrixPathPlan> resolve_matrix_paths(const std::string& path);

// The site list of a matrix, read only: the site table that resolve_matrix_paths finds, else its BIM, else an
// existing cached BIM; an empty list when there is none. Unlike open_numeric_matrix nothing is checked against the
// samples or the row count and nothing is written, so it serves callers that need only the sites (a bin file whose
// sample sidecar repeats IDs, a read-only directory). A malformed table fails with its reader's message.
Result<std::vector<BimSite>> read_matrix_site_list(const std::string& path);

// The delimiter argument: absent or blank gives "" (automatic splitting); "\t" typed as backslash and t, or one
// character, gives that character's UTF-8 text; anything else fails.
Result<std::string> parse_matrix_delimiter(const std::optional<std::string>& delimiter);

// Opens a matrix: resolves its paths, reads its sample identifiers, refreshes a stale text cache (with a warning on
// standard error), reads or builds the data header, loads or makes up the sites (writing the cached BIM) and maps
// the data file.
Result<NumericMatrixSource> open_numeric_matrix(const std::string& path, const std::optional<std::string>& delimiter);

// Row `index` as n_cols values into out; false for an index at or past the end or a row outside the map.
bool read_matrix_row_f32(const NumericMatrixSource& src, uint64_t index, float* out);
// Row `index` with a copy of its site; nothing for an index at or past the end or a row outside the map. The cursor
// is not used.
std::optional<GenoRow> next_matrix_row_f32(const NumericMatrixSource& src, uint64_t index);

// Makes sure the text cache of a text matrix exists and is valid: reuses a cache not older than the text whose
// header is valid, else parses the text (expected_cols values per non-blank line) into a new cache. Returns (rows,
// cols) of the cache. The cache path must carry the "~" prefix.
Result<std::pair<uint64_t, uint64_t>> ensure_text_matrix_cache(const std::string& text_path,
                                                               const std::string& cache_path,
                                                               std::string_view delimiter, uint64_t expected_cols);

// Writes sites as BIM lines ("chrom\tchrom_pos\t0\tpos\tallele0\tallele1\n"), replacing the file atomically.
Status write_bim_lines(const std::string& path, std::span<const BimSite> sites);

// Path helpers: one leading "~" removed from the file name; "~" put before the file name unless it has one.
std::string strip_cache_prefix(std::string_view path);
std::string cache_stem(std::string_view path);
// True when the file name starts with "~".
bool has_cache_prefix(std::string_view path);

}  // namespace tavrel
