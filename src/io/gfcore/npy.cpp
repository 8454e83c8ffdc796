/*
 * Validates an in-memory .npy image and works out where its float32 values begin, and builds and
 * writes the version 1.0 header for a float32 C-order matrix. Parsing and building share the same
 * magic bytes. Parsing hands shape extraction to parse_npy_shape and uses checked arithmetic, so
 * an oversized shape fails rather than wrapping. Writing is header-only: the caller appends the
 * values after it.
 */
#include "io/gfcore/npy.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/checked.hpp"
#include "base/env.hpp"
#include "math/eigh/matrix_file.hpp"

namespace tavrel {

namespace {

constexpr uint8_t kNpyMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
// Values beyond this count could not be addressed in bytes on any platform the module runs on.
constexpr uint64_t kMaxNpyValues = (uint64_t{1} << 62) - 1;

// Reads bytes as a little-endian value, with bytes at most 4; {0x76, 0x00} gives 118.
uint32_t load_le(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

}  // namespace

Result<NpyF32Layout> parse_npy_f32_header(std::span<const uint8_t> file) {
    const uint64_t len = file.size();
    // A version 1 length field ends at byte 10, so anything shorter cannot hold it.
    if (len <= 9) return runtime_error("NPY file too small");
    if (std::memcmp(file.data(), kNpyMagic, 6) != 0) return runtime_error("invalid NPY magic");
    const unsigned major = file[6], minor = file[7];
    uint64_t header_start = 0, header_len = 0;
    if (major == 1) {
        header_len = load_le(file.data() + 8, 2);
        header_start = 10;
    } else if (major == 2 || major == 3) {
        if (len < 12) return runtime_error("NPY file too small for v2/v3 header");
        header_len = load_le(file.data() + 8, 4);
        header_start = 12;
    } else {
        return runtime_error("unsupported NPY version: " + std::to_string(major) + "." + std::to_string(minor));
    }
    // The sum cannot overflow, because header_len is at most 2^32 - 1.
    if (len < header_start + header_len) return runtime_error("NPY header exceeds file size");
    const std::string_view header(reinterpret_cast<const char*>(file.data()) + header_start, header_len);
    if (std::string err = utf8_error_text(header); !err.empty()) return runtime_error(std::move(err));
    // The element type is matched as a substring in single- or double-quoted form, and only for
    // little-endian or byte-order-free float32.
    if (!contains(header, "descr': '<f4'") && !contains(header, "descr': '|f4'") &&
        !contains(header, "descr\": \"<f4\"") && !contains(header, "descr\": \"|f4\""))
        return runtime_error("NPY dtype is not float32");
    if (contains(header, "fortran_order': True") || contains(header, "fortran_order\": true"))
        return runtime_error("fortran_order=True NPY is not supported");
    TV_ASSIGN(const auto shape, parse_npy_shape(header));
    NpyF32Layout out;
    out.rows = shape.first;
    out.cols = shape.second;
    out.data_offset = header_start + header_len;
    const auto count = checked_mul(out.rows, out.cols);
    // Capping count at 2^62 - 1 keeps count * 4 within 64 bits on the next line.
    if (!count || *count > kMaxNpyValues) return runtime_error("NPY data size overflow");
    const auto end = checked_add(out.data_offset, *count * 4);
    if (!end) return runtime_error("NPY file size overflow");
    if (len < *end) return runtime_error("NPY data truncated");
    return out;
}

// Example for 3 x 4: the dict is 59 bytes, so pad = (16 - 70 % 16) % 16 = 10 and h = 70. The
// values then start at 10 + 70 = 80, which is 5 x 16. The 11 covers the 10-byte preamble plus the
// newline.
Result<std::string> npy_f32_header_v1(uint64_t rows, uint64_t cols) {
    const std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                             std::to_string(cols) + "), }";
    // Spaces so that 10 + header length is a multiple of 16 (the newline counts).
    const size_t pad = (16 - (dict.size() + 11) % 16) % 16;
    // The header length h = dict + pad + 1 must fit the u16 length field.
    if (dict.size() + pad >= 65535) return runtime_error("NPY header too large for v1.0");
    const size_t h = dict.size() + pad + 1;
    std::string out(reinterpret_cast<const char*>(kNpyMagic), 6);
    out += '\x01';
    out += '\x00';
    // The length is stored low byte first.
    out += static_cast<char>(h & 0xFF);
    out += static_cast<char>(h >> 8);
    out += dict;
    out.append(pad, ' ');
    out += '\n';
    return out;
}

// The returned size equals the data offset only when fd was positioned at the start of the file.
Result<uint64_t> write_npy_f32(int fd, uint64_t rows, uint64_t cols) {
    TV_ASSIGN(const std::string bytes, npy_f32_header_v1(rows, cols));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return runtime_error(io_error_to_text(errno));
        }
        // A zero-byte write is treated as failure so the loop cannot spin forever.
        if (w == 0) return runtime_error("failed to write whole buffer");
        done += static_cast<size_t>(w);
    }
    return static_cast<uint64_t>(bytes.size());
}

}  // namespace tavrel
