// NpyMmapReader: rows of a float32 .npy matrix copied out of a read-only map of the whole file.
#include <cstring>
#include <limits>

#include "base/checked.hpp"
#include "io/gfcore/npy.hpp"
#include "io/gfreader/readers.hpp"

namespace tavrel {

namespace {

// Saturation value: an overflowing start_row + max_rows becomes this, so the clamp to n_rows still
// applies, and an overflowing cursor advance stops here.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// The values of `rows` rows from byte `offset` of the map (the caller checked the bounds), or the error of a file
// that shrank under the map. Values are stored little-endian, the byte order of every platform the module builds
// for.
Result<NpyRowsCopy> copy_values(const NpyMmapReaderState& r, uint64_t offset, uint64_t rows, uint64_t count) {
    // read_intact_below takes a position in the file, so the map's own start in the file is added
    // to the map-relative offset. The product stays in range because every caller has already
    // bounded offset plus this byte count by the map length.
    const uint64_t end = r.map.file_offset() + offset + count * sizeof(float);
    return read_intact_below(r.map, end, [&]() -> Result<NpyRowsCopy> {
        NpyRowsCopy out;
        out.values.resize(count);
        // When there are no values the copy is skipped, so the empty read (offset 0, count 0)
        // never touches the map's data.
        if (count > 0) std::memcpy(out.values.data(), r.map.data() + offset, count * sizeof(float));
        // rows is kept apart from the value count because a matrix with zero columns yields zero
        // values for any number of rows, and npy_next_rows advances the cursor by this field.
        out.rows = rows;
        return out;
    });
}

}  // namespace

// Maps the whole file and closes the handle right after, so the state keeps only the map. The
// header is parsed through read_intact, and the cursor starts at row 0. Example: a 10 x 4 matrix
// whose data starts at byte 128 gives row_bytes 16, with row r at byte 128 + 16r.
Result<NpyMmapReaderState> open_npy_mmap_reader(const std::string& path) {
    NpyMmapReaderState r;
    r.path = path;
    auto file = ReadOnlyFile::open(path);
    if (!file.ok()) return runtime_error("failed to open " + path + ": " + file.error().display_text());
    auto map = map_whole_file(*file, MapAccess::Normal);
    if (!map.ok()) return runtime_error("failed to mmap " + path + ": " + map.error().display_text());
    r.map = std::move(*map);
    file->close();
    TV_ASSIGN(const NpyF32Layout layout, read_intact(r.map, [&] { return parse_npy_f32_header(r.map.bytes()); }));
    // Reachable only with zero rows: any other shape of this width fails the data size check.
    if (layout.cols >= (uint64_t{1} << 62)) return runtime_error("NPY row byte size overflow");
    r.n_rows = layout.rows;
    r.n_cols = layout.cols;
    r.data_offset = layout.data_offset;
    // 4 is sizeof(float); the product cannot overflow because cols was checked above.
    r.row_bytes = 4 * layout.cols;
    r.cursor = 0;
    return r;
}

void npy_reset(NpyMmapReaderState& r) { r.cursor = 0; }

// A row_index equal to n_rows is accepted and parks the cursor at the end, where next_rows returns
// zero rows.
Status npy_seek(NpyMmapReaderState& r, uint64_t row_index) {
    if (row_index > r.n_rows)
        return index_error("row_index out of range: " + std::to_string(row_index) + " > n_rows=" +
                           std::to_string(r.n_rows));
    r.cursor = row_index;
    return ok_status();
}

// Copies one row and leaves the cursor alone. With data_offset 128, row_bytes 16 and row_index 2,
// start is 160 and end is 176, and end must not pass the map length.
Result<NpyRowsCopy> npy_get_row(const NpyMmapReaderState& r, uint64_t row_index) {
    if (row_index >= r.n_rows)
        return index_error("row_index out of range: " + std::to_string(row_index) + " >= n_rows=" +
                           std::to_string(r.n_rows));
    const auto rel = checked_mul(row_index, r.row_bytes);
    const auto start = rel ? checked_add(*rel, r.data_offset) : std::nullopt;
    if (!start) return index_error("NPY row offset overflow");
    const auto end = checked_add(*start, r.row_bytes);
    if (!end) return index_error("NPY row end overflow");
    if (*end > r.map.size())
        return index_error("NPY row exceeds mmap length: end=" + std::to_string(*end) +
                           ", mmap_len=" + std::to_string(r.map.size()));
    return copy_values(r, *start, 1, r.n_cols);
}

// Returns at most max_rows rows from start_row, clamped at n_rows, and leaves the cursor alone.
// Example: n_rows 10, start_row 8 and max_rows 5 give end_row 10 and k = 2.
Result<NpyRowsCopy> read_npy_row_range(const NpyMmapReaderState& r, uint64_t start_row, uint64_t max_rows) {
    if (start_row > r.n_rows)
        return runtime_error("start_row out of range: " + std::to_string(start_row) + " > n_rows=" +
                             std::to_string(r.n_rows));
    if (max_rows == 0 || start_row == r.n_rows) return copy_values(r, 0, 0, 0);
    const auto rel = checked_mul(start_row, r.row_bytes);
    const auto offset = rel ? checked_add(*rel, r.data_offset) : std::nullopt;
    if (!offset) return runtime_error("NPY byte offset overflow");
    const auto sum = checked_add(start_row, max_rows);
    const uint64_t end_row = std::min(sum ? *sum : kU64Max, r.n_rows);
    const uint64_t k = end_row - start_row;
    const auto span = checked_mul(k, r.row_bytes);
    if (!span) return runtime_error("NPY row span overflow");
    const auto end_byte = checked_add(*offset, *span);
    if (!end_byte) return runtime_error("NPY end byte overflow");
    if (*end_byte > r.map.size())
        return runtime_error("NPY slice exceeds mmap length: end_byte=" + std::to_string(*end_byte) +
                             ", mmap_len=" + std::to_string(r.map.size()));
    const auto count = checked_mul(k, r.n_cols);
    if (!count) return runtime_error("NPY output size overflow");
    return copy_values(r, *offset, k, *count);
}

// The cursor moves only after a read succeeds, and only by the rows actually returned, so a reader
// at the end stays at n_rows.
Result<NpyRowsCopy> npy_next_rows(NpyMmapReaderState& r, uint64_t max_rows) {
    TV_ASSIGN(NpyRowsCopy out, read_npy_row_range(r, r.cursor, max_rows));
    const auto next = checked_add(r.cursor, out.rows);
    r.cursor = next ? *next : kU64Max;
    return out;
}

}  // namespace tavrel
