// Univariate scores of binary feature rows against a response: |Pearson r|, |MCC|, |mean difference| and the
// Fisher score. They run on the calling thread, one pass over each row (two for the
// Fisher score's group variances); a degenerate case (constant y, an empty
// group, a zero MCC denominator) scores 0, so none of them fails.
//
// Every per-row sum runs over the samples in index order. Rows are taken a few at a time so that their sums form
// independent addition chains (the order within each row's sum is unchanged).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/cpu.hpp"
#include "ml/common.hpp"

namespace tavrel {

// |Pearson r| between the 0/1 feature and y, with population variances; 0 when y or the row is constant. y is
// centred on its mean first (its sums are taken about that origin), so a response far from 0 keeps its variance.
std::vector<double> correlation_scores(const FeatureRows& rows, std::span<const double> y);
// |MCC| of the feature against y > 0.5 (for both response kinds; 0.5 itself is negative).
std::vector<double> mcc_scores(const FeatureRows& rows, std::span<const double> y);
// |mean of y where the feature is 1 − mean where it is 0|; 0 when a group is empty.
std::vector<double> mean_diff_scores(const FeatureRows& rows, std::span<const double> y);
// Continuous: (M1 − M0)² / (V1 + V0 + 1e-12·s²) with population variances floored at 0, on y less an origin near
// its mean, each variance the mean square about its group's mean (a second pass over the row); s is the SD of y as
// the nearest power of two, so the floor is relative to y's scale (a score and its ranking do not change with
// y's units) and is exactly 1e-12 for an SD near 1. Binary: |M1 − M0|. 0 when a group is empty.
std::vector<double> fisher_scores(const FeatureRows& rows, std::span<const double> y, ResponseKind kind);

// The per-row sums of the correlation score, for p rows given by pointers to n feature bytes each: ones[i] = the
// present bytes of row i, sums[i] = Σ yc[k] over its present samples, added in sample order (each row's sum is
// one addition chain, so every variant gives the same bits).
using CorrRowSumsFn = void (*)(const uint8_t* const* rows, size_t p, size_t n, const double* yc, uint64_t* ones,
                               double* sums);
void corr_row_sums_scalar(const uint8_t* const* rows, size_t p, size_t n, const double* yc, uint64_t* ones,
                          double* sums);
// Blocks of 32 rows as eight 4-lane chains; call only when the processor has AVX2.
void corr_row_sums_avx2(const uint8_t* const* rows, size_t p, size_t n, const double* yc, uint64_t* ones,
                        double* sums);
// The family: the SSE2 pair kernel as the reference (baseline x86-64), then AVX2.
extern const KernelVariant<CorrRowSumsFn> kCorrRowSumsVariants[2];

}  // namespace tavrel
