// Univariate scores of binary feature rows against a response: |Pearson r|, |MCC|, |mean difference| and the
// Fisher score. They run on the calling thread, one pass over each row; a degenerate case (constant y, an empty
// group, a zero MCC denominator) scores 0, so none of them fails.
//
// Every per-row sum runs over the samples in index order. Rows are taken a few at a time so that their sums form
// independent addition chains (the order within each row's sum is unchanged).
#pragma once

#include <span>
#include <vector>

#include "ml/common.hpp"

namespace tavrel {

// |Pearson r| between the 0/1 feature and y, with population variances; 0 when y or the row is constant.
std::vector<double> correlation_scores(const FeatureRows& rows, std::span<const double> y);
// |MCC| of the feature against y > 0.5 (for both response kinds; 0.5 itself is negative).
std::vector<double> mcc_scores(const FeatureRows& rows, std::span<const double> y);
// |mean of y where the feature is 1 − mean where it is 0|; 0 when a group is empty.
std::vector<double> mean_diff_scores(const FeatureRows& rows, std::span<const double> y);
// Continuous: (M1 − M0)² / (V1 + V0 + 1e-12) with population variances floored at 0; binary: |M1 − M0|. 0 when a
// group is empty.
std::vector<double> fisher_scores(const FeatureRows& rows, std::span<const double> y, ResponseKind kind);

}  // namespace tavrel
