// Symmetric matrix files (.npy or numeric text) read into a row-major 64-bit matrix for the eigensolver, and the
// NPY header parsers that the genotype NPY readers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "math/eigh/eigh.hpp"

namespace tavrel {

// A square matrix of order n, n·n values in row-major order. Not tested for symmetry.
struct SquareMatrixF64 {
    std::vector<double> values;
    size_t n = 0;
};

// The dimensions of an NPY shape tuple's text (between the parentheses): split at commas, pieces trimmed, empty
// pieces skipped; each an optional "+" and decimal digits fitting 64 bits. Fails with "invalid NPY shape
// dimension: <piece>" at the first bad piece.
Result<std::vector<uint64_t>> parse_npy_shape_tokens(std::string_view text);

// (rows, columns) from the header's shape; one dimension d reads as (d, 1).
Result<std::pair<uint64_t, uint64_t>> parse_npy_shape(std::string_view header);

// The value width in bytes (4 or 8) from the header's descr: little-endian or byte-order-free floats only.
Result<int> parse_npy_descr(std::string_view header);

// Reads an .npy matrix (versions 1 to 3, "<f4" widened or "<f8", C order, square, finite). The file is read,
// not memory-mapped, so a file that shrinks while it is read is reported as truncated.
Result<SquareMatrixF64> read_npy_matrix_f64(const std::string& path);

// Reads a numeric text matrix: one row per non-blank line, separated by tabs, else commas, else white space.
Result<SquareMatrixF64> read_text_matrix_f64(const std::string& path);

// The path trimmed ("path must not be empty"), then read as NPY when its extension is "npy" in any case and as
// text otherwise.
Result<SquareMatrixF64> read_matrix_file_f64(std::string_view path);

// The body of rust_eigh_from_matrix_file_f64: reads the matrix (a reading failure leaves the BLAS thread count
// untouched), then decomposes it in the calling frame of the eigendecomposition entries.
Result<EighCall> load_matrix_file_f64(std::string_view path, uint64_t threads,
                                      const std::optional<std::string>& driver, std::string_view jobz,
                                      bool require_lapack);

// rust_eigh_from_matrix_file_f64.
struct EighMatrixFileArgs : EighOptions {
    std::string path;
};
inline Result<EighCall> run_eigh_from_matrix_file_f64(const EighMatrixFileArgs& a) {
    return load_matrix_file_f64(a.path, a.threads, a.driver, a.jobz, a.require_lapack);
}

// Rust-style description of the first invalid UTF-8 sequence of `bytes` ("invalid utf-8 sequence of <k> bytes
// from index <i>" or "incomplete utf-8 byte sequence from index <i>"), or an empty string when it is valid.
std::string utf8_error_text(std::string_view bytes);

}  // namespace tavrel
