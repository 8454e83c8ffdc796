// The bin format: the module's bit-packed genotype matrix, one bit per sample per row.
//
// Layout (integers unsigned little-endian): a 32-byte header (magic "TQBIN001", n_rows:u64, n_samples:u64 (>= 1),
// a reserved u64 written as 0 and never read), then n_rows rows of ceil(n_samples / 8) bytes from offset 32. Sample
// i of a row is bit (i % 8) of byte (i / 8); the bits after the last sample are written as 0 and ignored. Bytes
// after the last row are ignored. Writers put 0 rows in the header first and the final count at the end, so a file
// whose writing stopped early reads as having no rows.
//
// Sidecars, named from the path without its ".bin": ".bin.id" (one sample identifier per line, in column order)
// and ".bin.site" (one line "chrom\tpos\tallele0\tallele1\n" per row, no header; a text site table).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace tavrel {

inline constexpr char kBinMagic[8] = {'T', 'Q', 'B', 'I', 'N', '0', '0', '1'};
inline constexpr uint64_t kBinHeaderBytes = 32;

inline constexpr std::string_view kMsgBinTooSmall = "BIN file too small";
inline constexpr std::string_view kMsgBinBadMagic = "invalid BIN magic";
inline constexpr std::string_view kMsgBinZeroSamples = "BIN n_samples is zero";
inline constexpr std::string_view kMsgBinDataOverflow = "BIN data size overflow";
inline constexpr std::string_view kMsgBinFileOverflow = "BIN file size overflow";
inline constexpr std::string_view kMsgBinTruncated = "BIN payload truncated";

struct BinHeader {
    uint64_t n_rows = 0;
    uint64_t n_samples = 0;
    uint64_t payload_offset = kBinHeaderBytes;
};

// Bytes per row: ceil(n_samples / 8).
inline uint64_t bin_row_bytes(uint64_t n_samples) { return n_samples / 8 + (n_samples % 8 != 0 ? 1 : 0); }

// The tests of a bin file's header and length, in the order they are made; None when all pass.
enum class BinHeaderFault : unsigned char {
    None, TooSmall, BadMagic, ZeroSamples, DataOverflow, FileOverflow, Truncated
};

// What decode_bin_header found: the first failed test (or None), the header fields read so far, and the file
// length that every row needs (32 + n_rows * bytes per row; set from the Truncated test on).
struct BinHeaderDecode {
    BinHeaderFault fault = BinHeaderFault::None;
    BinHeader header;
    uint64_t needed_bytes = 0;
};

// The one header decoder: file_size is the file's length in bytes, head its first bytes (at least the 32 header
// bytes when file_size allows). Callers word the fault themselves.
BinHeaderDecode decode_bin_header(uint64_t file_size, std::span<const uint8_t> head);

// Checks the header of a whole bin file (its bytes) and that the file holds every row. Errors, in this order:
// "BIN file too small", "invalid BIN magic", "BIN n_samples is zero", "BIN data size overflow",
// "BIN file size overflow", "BIN payload truncated".
Result<BinHeader> read_bin_header(std::span<const uint8_t> file);

// The 32 header bytes of a bin file (reserved word 0), for writers.
std::array<uint8_t, kBinHeaderBytes> encode_bin_header(uint64_t n_rows, uint64_t n_samples);

}  // namespace tavrel
