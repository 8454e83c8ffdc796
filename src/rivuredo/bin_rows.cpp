/*
 * Loads bin files into a BitRowMatrix of ceil(n_samples / 64) little-endian words per row, holding
 * either every row or a listed subset. The mapped loaders map the file, check its header through
 * check_bin_header, build the matrix, and then check that the mapping stayed intact. The rivuredo
 * loader reads the whole file into a buffer instead. build_matrix checks the word-count overflow
 * and every index before it allocates, and assemble_row copies each row with the bits past the
 * last sample cleared. gather_rows_by_indices and map_local_to_global work on data that is already
 * loaded.
 */
#include "rivuredo/bin_rows.hpp"

#include <bit>
#include <cstring>

#include "base/checked.hpp"
#include "base/mmap.hpp"
#include "io/gfcore/bin.hpp"

namespace tavrel {

namespace {

// These names prefix every message, so a failure shows which entry produced it.
constexpr std::string_view kLoadAll = "load_bin01_as_u64_words";
constexpr std::string_view kLoadSelected = "load_bin01_selected_rows_as_u64_words";
constexpr std::string_view kLoadRead = "rivuredo::load_bin01_as_u64_words";
constexpr std::string_view kGather = "gather_rows_by_indices";

constexpr std::string_view kMsgTooSmall = ": BIN file too small";
constexpr std::string_view kMsgBadMagic = ": invalid BIN magic (expected TQBIN001)";
constexpr std::string_view kMsgZeroSamples = ": n_samples is zero";
constexpr std::string_view kMsgPayloadOverflow = ": BIN payload size overflow";
constexpr std::string_view kMsgFileOverflow = ": BIN file size overflow";
constexpr std::string_view kMsgTruncated = ": BIN payload truncated (have ";
constexpr std::string_view kMsgNeedAtLeast = ", need at least ";
constexpr std::string_view kMsgOpenFailed = ": failed to open ";
constexpr std::string_view kMsgMapFailed = ": failed to mmap ";
constexpr std::string_view kMsgReadFailed = ": failed to read ";
constexpr std::string_view kMsgWordsOverflow = ": n_rows * row_words overflow";
constexpr std::string_view kMsgIndicesEmpty = ": row_indices is empty";
constexpr std::string_view kMsgIndexOutOfRange = ": row index out of range: ";
constexpr std::string_view kMsgRowWordsZero = ": row_words must be > 0";
constexpr std::string_view kMsgOutputOverflow = ": output size overflow";

Error named(std::string_view name, std::string_view rest) {
    return runtime_error(std::string(name) + std::string(rest));
}

Error index_out_of_range(std::string_view name, uint64_t index, uint64_t n_rows) {
    return named(name, std::string(kMsgIndexOutOfRange) + std::to_string(index) + " (n_rows=" +
                           std::to_string(n_rows) + ")");
}

// Ceiling division: 130 samples give 2 + 1 = 3 words, and 128 give 2.
uint64_t words_for(uint64_t n_samples) { return n_samples / 64 + (n_samples % 64 != 0 ? 1 : 0); }

// Row `file_row` of the payload into `out` (row_words words): little-endian words, missing bytes zero, the tail
// past n_samples cleared.
void assemble_row(const uint8_t* payload, const BinHeaderFacts& h, uint64_t row_words, uint64_t file_row,
                  uint64_t* out) {
    // file_row has already been checked against n_rows; bytes_per_row comes from
    // bin_row_bytes(n_samples).
    const uint8_t* src = payload + file_row * h.bytes_per_row;
    // Whole words are copied as a block. With a bytes_per_row of 17, two words are copied and the
    // last byte lands in the low bits of out[2].
    const uint64_t full = h.bytes_per_row / 8;
    // Whole words are the file's little-endian bytes as they stand (the module runs on x86-64).
    static_assert(std::endian::native == std::endian::little);
    std::memcpy(out, src, full * sizeof(uint64_t));
    // The partial last word is built byte by byte in little-endian order, so its bytes past
    // bytes_per_row are zero.
    if (full < row_words) {
        uint64_t v = 0;
        for (uint64_t b = 0; 8 * full + b < h.bytes_per_row; ++b)
            v |= static_cast<uint64_t>(src[8 * full + b]) << (8 * b);
        out[full] = v;
    }
    // With 130 samples, r = 2 and the last word keeps only its low two bits, so bits past the last
    // sample are always zero.
    if (const uint64_t r = h.n_samples % 64; r != 0) out[row_words - 1] &= (uint64_t{1} << r) - 1;
}

// The matrix of the listed file rows (all rows when `rows` is null) from the file's bytes.
Result<BitRowMatrix> build_matrix(std::string_view name, std::span<const uint8_t> file, const BinHeaderFacts& h,
                                  const std::span<const uint64_t>* rows) {
    BitRowMatrix m;
    m.n_samples = h.n_samples;
    m.row_words = words_for(h.n_samples);
    m.n_rows = rows ? rows->size() : h.n_rows;
    // The overflow test comes first, then the index test, so neither failure allocates anything.
    const auto total = checked_mul(m.n_rows, m.row_words);
    if (!total) return named(name, kMsgWordsOverflow);
    // Indices may repeat and come in any order; each one must be below the header's n_rows.
    if (rows)
        for (uint64_t idx : *rows)
            if (idx >= h.n_rows) return index_out_of_range(name, idx, h.n_rows);
    // Allocation failure comes back as an error result tagged with the entry name, not as an
    // exception.
    TV_ASSIGN(m.bits, try_alloc_vector<uint64_t>(*total, std::string(name).c_str()));
    const uint8_t* payload = file.data() + h.data_offset;
    for (uint64_t k = 0; k < m.n_rows; ++k)
        assemble_row(payload, h, m.row_words, rows ? (*rows)[k] : k, m.bits.data() + k * m.row_words);
    return m;
}

// The two mapped loaders: open, map, check, build.
Result<BitRowMatrix> load_mapped(std::string_view name, const std::string& path,
                                 const std::span<const uint64_t>* rows) {
    auto file = ReadOnlyFile::open(path);
    if (!file) return named(name, std::string(kMsgOpenFailed) + path + ": " + file.error().display_text());
    auto view = map_whole_file(*file);
    if (!view) return named(name, std::string(kMsgMapFailed) + path + ": " + view.error().display_text());
    const MappedView& v = *view;
    // The header check and the build run in a lambda so that the intact test below runs whatever
    // their outcome.
    Result<BitRowMatrix> built = [&]() -> Result<BitRowMatrix> {
        TV_ASSIGN(const BinHeaderFacts h, check_bin_header(name, v.size(), v.bytes()));
        return build_matrix(name, v.bytes(), h, rows);
    }();
    // A file that shrank while it was read gave zeros instead of its bytes: that outranks whatever was built.
    if (Status intact = v.check_intact(); !intact) return intact.error().with_prefix(std::string(name) + ": ");
    return built;
}

}  // namespace

// Maps each decoder fault to its message; a truncated file reports its size and the size needed.
// bytes_per_row is recomputed from n_samples, not read from the header.
Result<BinHeaderFacts> check_bin_header(std::string_view name, uint64_t file_size, std::span<const uint8_t> head) {
    const BinHeaderDecode d = decode_bin_header(file_size, head);
    switch (d.fault) {
        case BinHeaderFault::None: break;
        case BinHeaderFault::TooSmall: return named(name, kMsgTooSmall);
        case BinHeaderFault::BadMagic: return named(name, kMsgBadMagic);
        case BinHeaderFault::ZeroSamples: return named(name, kMsgZeroSamples);
        case BinHeaderFault::DataOverflow: return named(name, kMsgPayloadOverflow);
        case BinHeaderFault::FileOverflow: return named(name, kMsgFileOverflow);
        case BinHeaderFault::Truncated:
            return named(name, std::string(kMsgTruncated) + std::to_string(file_size) + std::string(kMsgNeedAtLeast) +
                                   std::to_string(d.needed_bytes) + ")");
    }
    return BinHeaderFacts{d.header.n_rows, d.header.n_samples, bin_row_bytes(d.header.n_samples),
                          d.header.payload_offset};
}

Result<BitRowMatrix> load_bin01_as_u64_words(const std::string& path) {
    return load_mapped(kLoadAll, path, nullptr);
}

Result<BitRowMatrix> load_bin01_selected_rows_as_u64_words(const std::string& path,
                                                           std::span<const uint64_t> row_indices) {
    // An empty list is refused before the file is opened.
    if (row_indices.empty()) return named(kLoadSelected, kMsgIndicesEmpty);
    return load_mapped(kLoadSelected, path, &row_indices);
}

namespace rivuredo {

// Reads the file into a buffer of its reported length with one exact read instead of mapping it,
// so the header check and build work on that copy.
Result<BitRowMatrix> load_bin01_as_u64_words(const std::string& path) {
    auto read_failed = [&](const Error& e) {
        return named(kLoadRead, std::string(kMsgReadFailed) + path + ": " + e.display_text());
    };
    auto file = ReadOnlyFile::open(path);
    if (!file) return read_failed(file.error());
    auto len = file->length();
    if (!len) return read_failed(len.error());
    auto buffer = try_alloc_vector<uint8_t>(*len, std::string(kLoadRead).c_str());
    // An allocation failure is returned as it is, without the read-failed wrapping.
    if (!buffer) return buffer.error();
    if (Status st = file->read_exact_at(0, buffer->data(), buffer->size()); !st) return read_failed(st.error());
    TV_ASSIGN(const BinHeaderFacts h, check_bin_header(kLoadRead, buffer->size(), *buffer));
    return build_matrix(kLoadRead, *buffer, h, nullptr);
}

}  // namespace rivuredo

Result<std::vector<uint64_t>> gather_rows_by_indices(std::span<const uint64_t> bits, uint64_t row_words,
                                                     std::span<const uint64_t> row_indices) {
    // A zero row_words would divide by zero below.
    if (row_words == 0) return named(kGather, kMsgRowWordsZero);
    // Rows are counted by whole division, so trailing words that do not fill a row are never
    // addressable.
    const uint64_t n_rows = bits.size() / row_words;
    const auto total = checked_mul(row_indices.size(), row_words);
    if (!total) return named(kGather, kMsgOutputOverflow);
    for (uint64_t idx : row_indices)
        if (idx >= n_rows) return index_out_of_range(kGather, idx, n_rows);
    TV_ASSIGN(std::vector<uint64_t> out, try_alloc_vector<uint64_t>(*total, std::string(kGather).c_str()));
    // Output rows follow row_indices in order, repeats included.
    for (size_t k = 0; k < row_indices.size(); ++k)
        std::memcpy(out.data() + k * row_words, bits.data() + row_indices[k] * row_words,
                    row_words * sizeof(uint64_t));
    return out;
}

// Translates local positions through lookup: positions {2, 0} with lookup {10, 20, 30} give {30,
// 10}. An out-of-range position goes to internal_failure rather than an error result, so callers
// must pass positions below lookup.size().
std::vector<uint64_t> map_local_to_global(std::span<const uint64_t> positions, std::span<const uint64_t> lookup) {
    std::vector<uint64_t> out;
    out.reserve(positions.size());
    for (uint64_t p : positions) {
        if (p >= lookup.size())
            internal_failure("map_local_to_global: position " + std::to_string(p) +
                             " out of range (lookup length " + std::to_string(lookup.size()) + ")");
        out.push_back(lookup[p]);
    }
    return out;
}

}  // namespace tavrel
