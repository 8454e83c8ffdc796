// Bin files (io/gfcore/bin.hpp) as in-memory bit-row matrices for the rule searches, and the row gathers and index
// maps around them.
//
// Word w of a loaded row holds the row's bytes 8w .. 8w+7 as one little-endian value (bytes past the row's end read
// as 0), so sample i is bit i % 64 of word i / 64; the bits of the last word at positions n_samples % 64 and above
// are cleared. Every loader names itself at the start of its messages; all failures are RuntimeError and leave
// nothing behind.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrel {

// The rows of a bin file as 64-bit words: row r is bits[r * row_words, (r + 1) * row_words).
struct BitRowMatrix {
    std::vector<uint64_t> bits;
    uint64_t row_words = 0;
    uint64_t n_rows = 0;
    uint64_t n_samples = 0;
};

struct BinHeaderFacts {
    uint64_t n_rows = 0;
    uint64_t n_samples = 0;
    uint64_t bytes_per_row = 0;
    uint64_t data_offset = 0;
};

// The header tests of gfcore's decoder, worded with `name` first: "{name}: BIN file too small", "{name}: invalid
// BIN magic (expected TQBIN001)", "{name}: n_samples is zero", "{name}: BIN payload size overflow", "{name}: BIN
// file size overflow", "{name}: BIN payload truncated (have {file_size}, need at least {32 + payload})". `head` is
// the file's first bytes.
Result<BinHeaderFacts> check_bin_header(std::string_view name, uint64_t file_size, std::span<const uint8_t> head);

// Every row, read through a read-only map of the whole file.
Result<BitRowMatrix> load_bin01_as_u64_words(const std::string& path);
// The listed rows in list order (neither sorted nor deduplicated), through a map of the whole file.
Result<BitRowMatrix> load_bin01_selected_rows_as_u64_words(const std::string& path,
                                                           std::span<const uint64_t> row_indices);

namespace rivuredo {
// Every row, from the whole file read into memory at once (messages "rivuredo::load_bin01_as_u64_words: ...").
Result<BitRowMatrix> load_bin01_as_u64_words(const std::string& path);
}  // namespace rivuredo

// The listed rows of a word matrix of row_words words per row, one after another (an empty list gives no words).
Result<std::vector<uint64_t>> gather_rows_by_indices(std::span<const uint64_t> bits, uint64_t row_words,
                                                     std::span<const uint64_t> row_indices);

// lookup[p] for every position p, in order; a position past the lookup is an internal failure.
std::vector<uint64_t> map_local_to_global(std::span<const uint64_t> positions, std::span<const uint64_t> lookup);

}  // namespace tavrel
