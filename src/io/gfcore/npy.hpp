// The subset of the NumPy .npy format that the module reads and writes: float32 matrices in C order with one or
// two dimensions (a one-dimensional array of length n reads as n rows of 1 column).
//
// Layout (integers little-endian): the magic 0x93 "NUMPY", the major and minor version bytes, the header length H
// (u16 in version 1, u32 in versions 2 and 3), the header text (a Python dictionary literal, space-padded, ending
// in a newline), then rows x cols float32 values row by row. Bytes after the values are ignored. The header is never
// parsed as a dictionary: it is searched for fixed substrings (element type, Fortran order, the shape tuple).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrel {

struct NpyF32Layout {
    uint64_t rows = 0;
    uint64_t cols = 0;         // 1 for a one-dimensional array
    uint64_t data_offset = 0;  // bytes from the start of the file to the first value
};

// Validates a whole .npy file held in memory and locates its values. Checks run in a fixed order (size, magic,
// version, header bounds, UTF-8, element type, order, shape, sizes, truncation); the first failure is the error.
Result<NpyF32Layout> parse_npy_f32_header(std::span<const uint8_t> file);

// The version 1.0 preamble and header of a rows x cols float32 C-order matrix, padded so that the values start at
// a multiple of 16 bytes.
Result<std::string> npy_f32_header_v1(uint64_t rows, uint64_t cols);

// Writes that preamble and header at the current position of an open, writable file descriptor (short writes are
// continued, interrupted ones retried) and returns the data offset. Writes nothing when the header is too large;
// a failed write leaves what was written.
Result<uint64_t> write_npy_f32(int fd, uint64_t rows, uint64_t cols);

}  // namespace tavrel
