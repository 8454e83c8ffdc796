#include "io/gfcore/bin.hpp"

#include <cstring>
#include <string>

#include "base/checked.hpp"

namespace tavrel {

namespace {
uint64_t load_u64_le(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}
void store_u64_le(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

Result<BinHeader> read_bin_header(std::span<const uint8_t> file) {
    if (file.size() < kBinHeaderBytes) return runtime_error(std::string(kMsgBinTooSmall));
    if (std::memcmp(file.data(), kBinMagic, 8) != 0) return runtime_error(std::string(kMsgBinBadMagic));
    BinHeader h;
    h.n_rows = load_u64_le(file.data() + 8);
    h.n_samples = load_u64_le(file.data() + 16);
    if (h.n_samples == 0) return runtime_error(std::string(kMsgBinZeroSamples));
    const auto data = checked_mul(h.n_rows, bin_row_bytes(h.n_samples));
    if (!data) return runtime_error(std::string(kMsgBinDataOverflow));
    const auto total = checked_add(*data, kBinHeaderBytes);
    if (!total) return runtime_error(std::string(kMsgBinFileOverflow));
    if (file.size() < *total) return runtime_error(std::string(kMsgBinTruncated));
    return h;
}

std::array<uint8_t, kBinHeaderBytes> encode_bin_header(uint64_t n_rows, uint64_t n_samples) {
    std::array<uint8_t, kBinHeaderBytes> h{};
    std::memcpy(h.data(), kBinMagic, 8);
    store_u64_le(h.data() + 8, n_rows);
    store_u64_le(h.data() + 16, n_samples);
    return h;
}

}  // namespace tavrel
