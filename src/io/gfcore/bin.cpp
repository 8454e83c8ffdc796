/*
 * Reads and writes the bin format's 32-byte header. decode_bin_header runs the header and length
 * tests in a fixed order and stops at the first that fails, keeping the fields read so far.
 * read_bin_header applies it to a whole file and turns each fault into its error message.
 * encode_bin_header builds the header bytes for writers.
 */
#include "io/gfcore/bin.hpp"

#include <cstring>
#include <string>

#include "base/checked.hpp"

namespace tavrel {

namespace {
// Assembles the eight bytes least significant first, so the result does not depend on the host's
// byte order.
uint64_t load_u64_le(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}
void store_u64_le(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

BinHeaderDecode decode_bin_header(uint64_t file_size, std::span<const uint8_t> head) {
    BinHeaderDecode d;
    // Both lengths are tested because head may be shorter than the file; the reads below reach
    // byte 24.
    if (file_size < kBinHeaderBytes || head.size() < kBinHeaderBytes) {
        d.fault = BinHeaderFault::TooSmall;
        return d;
    }
    if (std::memcmp(head.data(), kBinMagic, 8) != 0) {
        d.fault = BinHeaderFault::BadMagic;
        return d;
    }
    d.header.n_rows = load_u64_le(head.data() + 8);
    d.header.n_samples = load_u64_le(head.data() + 16);
    if (d.header.n_samples == 0) {
        d.fault = BinHeaderFault::ZeroSamples;
        return d;
    }
    // Worked case: 10 samples give 2 bytes per row, so 1000 rows need 2000 bytes and a file of at
    // least 2032.
    const auto data = checked_mul(d.header.n_rows, bin_row_bytes(d.header.n_samples));
    if (!data) {
        d.fault = BinHeaderFault::DataOverflow;
        return d;
    }
    const auto total = checked_add(*data, kBinHeaderBytes);
    if (!total) {
        d.fault = BinHeaderFault::FileOverflow;
        return d;
    }
    d.needed_bytes = *total;
    // A Truncated result still carries the header and needed_bytes, so callers can report how much
    // is missing.
    if (file_size < *total) d.fault = BinHeaderFault::Truncated;
    return d;
}

Result<BinHeader> read_bin_header(std::span<const uint8_t> file) {
    const BinHeaderDecode d = decode_bin_header(file.size(), file);
    switch (d.fault) {
        case BinHeaderFault::None: return d.header;
        case BinHeaderFault::TooSmall: return runtime_error(std::string(kMsgBinTooSmall));
        case BinHeaderFault::BadMagic: return runtime_error(std::string(kMsgBinBadMagic));
        case BinHeaderFault::ZeroSamples: return runtime_error(std::string(kMsgBinZeroSamples));
        case BinHeaderFault::DataOverflow: return runtime_error(std::string(kMsgBinDataOverflow));
        case BinHeaderFault::FileOverflow: return runtime_error(std::string(kMsgBinFileOverflow));
        case BinHeaderFault::Truncated: return runtime_error(std::string(kMsgBinTruncated));
    }
    // Reached only by a fault value outside the listed enumerators.
    return runtime_error(std::string(kMsgBinTruncated));
}

std::array<uint8_t, kBinHeaderBytes> encode_bin_header(uint64_t n_rows, uint64_t n_samples) {
    // Value-initialised, so the reserved word at bytes 24 to 31 stays 0.
    std::array<uint8_t, kBinHeaderBytes> h{};
    std::memcpy(h.data(), kBinMagic, 8);
    store_u64_le(h.data() + 8, n_rows);
    store_u64_le(h.data() + 16, n_samples);
    return h;
}

}  // namespace tavrel
