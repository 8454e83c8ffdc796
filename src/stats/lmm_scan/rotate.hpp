// Rotation of the covariates and the phenotype into the eigenbasis of a kinship matrix: U'X and U'y in one pass
// over U' (the transposed eigenvector matrix, kept in float32), products and sums in float64.
//
// Each output element is the sum over j = 0, 1, ..., n - 1 of (double)U'[i, j] times X[j, c] (or y[j]), started
// from 0.0, each product rounded to double before it is added (the build forbids FMA contraction). A row of U' is
// handled by one task, so the values do not depend on the pool or the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace tavrel {

inline constexpr const char* kMsgRotateYEmpty = "y must not be empty";
// Followed by the rows of x and len(y): "x rows must equal len(y): rows={}, len(y)={}".
inline constexpr const char* kMsgRotateXRowsPrefix = "x rows must equal len(y): rows=";
inline constexpr const char* kMsgRotateUtShape = "u_t must be shape (n, n) and row-major U^T";

// lmm_rotate_x_y_with_ut_f64 once its arrays are views: u_t (ut_rows × ut_cols) and x (x_rows × p) in row-major
// order, y contiguous (its length is n).
struct LmmRotateXYWithUtF64Args {
    std::span<const float> u_t;
    size_t ut_rows = 0, ut_cols = 0;
    std::span<const double> x;
    size_t x_rows = 0, p = 0;
    std::span<const double> y;
    uint64_t threads = 0;
};

// U'X (n × p, row-major) and U'y (n values).
struct RotatedXY {
    size_t n = 0, p = 0;
    std::vector<double> utx;
    std::vector<double> uty;
};

// The shape checks, in order: y not empty, rows of x = n, u_t of shape (n, n).
Status check_lmm_rotate_shapes(size_t n, size_t x_rows, size_t ut_rows, size_t ut_cols);

// Rows [begin, end) of the joint n × (p + 1) buffer: columns 0..p-1 of row i get (U'X)[i, ·], column p gets
// (U'y)[i]. The rows must start at zero.
void rotate_x_y_rows(const float* u_t, const double* x, const double* y, size_t n, size_t p, size_t begin,
                     size_t end, double* joint);

// The checks, the pool of `threads` (0: the default pool), the parallel row loop and the split of the joint buffer.
Result<RotatedXY> run_lmm_rotate_x_y_with_ut_f64(const LmmRotateXYWithUtF64Args& a);

}  // namespace tavrel
