// The least-squares design of a FarmCPU scan: the design matrix [X0 | pseudo-QTN columns], its X'X and the
// pseudo-inverse of X'X.
//
// API:
//   build_design_matrix  n × (q0 + k) row-major: X0 (intercept and covariates) then the k pseudo-QTN dosages
//   design_xtx           X'X (q × q, both triangles), summed over the rows in row order
//   xtx_pseudo_inverse   V·diag(s⁺)·Uᵀ from an SVD of X'X, singular values at or below 1e-12·max(1, s_max) dropped
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "math/farmcpu/decode.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgBaseXShape = "base X shape mismatch";
inline constexpr std::string_view kMsgPinvNoU = "SVD failed to produce U for X'X pseudo-inverse";
inline constexpr std::string_view kMsgPinvNoVt = "SVD failed to produce V^T for X'X pseudo-inverse";

// The n × (q0 + k) design: row r holds row r of the n × q0 row-major x0, then the raw dosages of the k markers of
// pseudo_qtns (marker positions of `markers`, decoded by decode_packed_columns_f64 with its missing-value rule).
// Errors: "base X shape mismatch" when x0 does not hold n·q0 values; the decoder's texts unchanged.
Result<std::vector<double>> build_design_matrix(std::span<const double> x0, size_t n, size_t q0,
                                                std::span<const uint64_t> pseudo_qtns,
                                                const PackedMarkerSource& markers);

// X'X of the n × q row-major x: x_r·x_rᵀ added for r = 0 .. n − 1 in order, every entry of both triangles formed
// by the same products in the same order (so the result is exactly symmetric and independent of threads).
std::vector<double> design_xtx(std::span<const double> x, size_t n, size_t q);

// The q × q pseudo-inverse of the q × q row-major a (X'X). q = 0 gives an empty result. Singular values that are
// NaN are ignored for s_max; those not finite or not above the cut-off count as 0. The SVD is the one-sided Jacobi
// of linalg/qr (no LAPACK), so a NaN in a only propagates into the result.
Result<std::vector<double>> xtx_pseudo_inverse(std::span<const double> a, size_t q);

}  // namespace tavrel
