// The least-squares design of a FarmCPU scan: the caller's fixed effects by their column space, the design matrix
// [X0 | pseudo-QTN columns], its X'X and the pseudo-inverse of X'X.
//
// API:
//   farmcpu_fixed_effects  an orthonormal basis of the caller's X and y's residual on it, both float64, in place of
//                          X and y for every later step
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

// The fixed effects of a FarmCPU fit (the scans, the REM likelihood) by their column space. Every test of a marker
// or pseudo-QTN given X, and the maximum likelihood of the REM score, depend only on the space X's columns span and
// on the part of y outside it; an orthonormal basis of that space in X's place and y's residual on it in y's place
// give those answers for a covariate in any unit, shifted beside an intercept, or repeated, and for y with a mean of
// many of its SDs, where X itself would leave the pseudo-inverse of X'X to drop the intercept or y'y to swallow
// y's variation.
struct FarmCpuFixedEffects {
    std::vector<double> basis;  // n × rank, row-major, orthonormal columns
    size_t rank = 0;
    std::vector<double> y;      // y − basis·basisᵀ·y; exactly 0 when X explains y to rounding
};

// From y (n values) and the n × p row-major x: the basis of x's columns (fixed_effects_basis: a column that the
// ones before it span is dropped) and y's residual, set to exactly 0 when fixed_effects_explain holds, so a trait
// that the covariates explain to rounding (a constant beside an intercept) is fitted perfectly, as an exactly
// constant one is. Errors: ValueError "<y_name> contains non-finite values", then "<x_name> contains non-finite
// values".
Result<FarmCpuFixedEffects> farmcpu_fixed_effects(std::span<const double> y, std::span<const double> x, size_t n,
                                                  size_t p, std::string_view y_name, std::string_view x_name);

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
