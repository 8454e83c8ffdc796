// The packed multi-covariate scan of FarmCPU: every selected marker tested by least squares against a design
// matrix (intercept, covariates, pseudo-QTN columns), and the likelihood-ratio p-value of the tables.
//
// API:
//   packed_assoc_scan  m × (q + 3) scan matrix: beta, se of the marker, then the two-sided p-value of each design
//                      column c (column 2 + c) and of the marker (column q + 2)
//   chi2_1df_sf        upper tail of χ²(1): 1 for x not a positive finite number, else erfc(√(x/2)) clamped
//
// A marker's row does not depend on the pool or its size: each marker is fitted alone by the linear-model kernel of
// stats/glm (fixed summation orders, no FMA).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "math/farmcpu/decode.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgScanEmptyY = "empty y";
inline constexpr std::string_view kMsgScanSampleIdxLength = "sample_idx length mismatch";
inline constexpr std::string_view kMsgScanNSamplesZero = "n_samples must be > 0";
inline constexpr std::string_view kMsgScanInvalidPackedShape = "invalid packed shape";
inline constexpr std::string_view kMsgScanPackedNotDivisible = "packed length is not divisible by bytes_per_snp";
inline constexpr std::string_view kMsgScanRowArraysLength = "row_flip/row_maf length mismatch";
inline constexpr std::string_view kMsgScanXShape = "X shape mismatch";
inline constexpr std::string_view kMsgScanIxxShape = "ixx shape mismatch";

// "n too small for LM core: n=<n>, q=<q>": a marker test needs n > q + 1 for q design columns.
std::string lm_core_too_small_text(size_t n, size_t q);

// The scan result: rows × cols values, row-major.
struct ScanMatrix {
    std::vector<double> values;
    size_t rows = 0, cols = 0;
    double at(size_t r, size_t c) const { return values[r * cols + c]; }
};

// Tests the markers of `markers` (m = the length of the lookup when there is one, else of the packed rows) against
// the n × q design x with ixx = pinv(X'X) (q × q). A marker's dosages are 0, 1, 2 (mirrored when flipped) with a
// missing call at max(0, 2·row_maf) (0 for NaN); they are not centred. A marker whose residual sum of squares on
// X is below 1e-8 is singular: NaN beta, se and marker p-value, the covariate p-values of the model without it on
// n − q degrees of freedom. A row with fewer than one degree of freedom stays NaN.
// threads: 0 = the pool the call runs in, k > 0 = the cached pool of k threads (its failure is returned).
// Checks, in order: "empty y", "sample_idx length mismatch", "n_samples must be > 0", "invalid packed shape"
// (bytes_per_snp = 0), "packed length is not divisible by bytes_per_snp", "row_flip/row_maf length mismatch",
// "X shape mismatch", "ixx shape mismatch", "n too small for LM core: n=<n>, q=<q>". Sample positions and lookup
// entries are trusted (validated by the entry).
Result<ScanMatrix> packed_assoc_scan(std::span<const double> y, std::span<const double> x,
                                     std::span<const double> ixx, const PackedMarkerSource& markers,
                                     uint64_t n_samples, uint64_t threads);

// P(χ²₁ ≥ x).
double chi2_1df_sf(double x);

}  // namespace tavrel
