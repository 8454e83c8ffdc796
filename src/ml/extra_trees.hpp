// Tree-ensemble feature importance: an ensemble of seeded decision trees whose splits test one binary feature for
// zero against non-zero; every chosen split adds its impurity decrease (Gini for a binary response, squared error
// for a continuous one, both weighted by the node's size) to its feature. The totals, scaled to sum to 1, are the
// scores. The trees themselves are never kept.
//
// Reproducibility: tree t draws from SeededRng::seed(seed XOR t·0x9e3779b97f4a7c15): first n bootstrap draws
// uniform_below(n) (multiply-shift with rejection), then, per node that may split, the candidate features
// sample_without_replacement(p, m_try) (partial Fisher–Yates), examined in the order drawn; nodes are visited
// depth first, left child before right. A stored seed reproduces the scores for this algorithm.
//
// The trees run on the pool the caller runs in, in fixed blocks of consecutive trees: each block sums its trees
// in tree order starting from zeros, and the blocks are added in block order, so the scores are bit-identical for
// every pool size. Memory: the feature rows, a copy of them as bits (p·n/8 bytes), one p-vector per block and, per
// running block, O(n + p) working space.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "ml/common.hpp"

namespace tavrel {

// Blocks: as many as the block sums fit in kTreeBlockBudget bytes, but at least kMinTreeBlocks (more blocks balance
// the pool better, fewer keep memory down when p is large) and at most kMaxTreeBlocks.
inline constexpr uint64_t kTreeBlockBudget = uint64_t{64} << 20;
inline constexpr uint64_t kMinTreeBlocks = 32;
inline constexpr uint64_t kMaxTreeBlocks = 256;

// Candidate features per node: 1 for p = 1; otherwise v = feature_subsample, replaced by √p when it is not a finite
// positive number and by v·p when below 1 (a fraction); rounded half away from zero, capped at p, at least 1.
uint64_t candidate_feature_count(uint64_t p, double feature_subsample);

// Consecutive trees per block for p features: ceil(n_estimators / blocks), at least 1, with blocks as above
// (independent of the pool).
uint64_t trees_per_block(uint64_t n_estimators, uint64_t p);

// The scores of the p rows (zeros, unscaled, when no tree split anything). y is finite; for a binary response it
// holds 0 and 1. Runs its trees on the current pool (run_in_pool).
Result<std::vector<double>> ensemble_importance(const FeatureRows& rows, std::span<const double> y, ResponseKind kind,
                                                TreeEnsembleConfig config);

// One tree's importance vector (p entries), for tests of the per-tree algorithm.
std::vector<double> fit_importance_tree(const FeatureRows& rows, std::span<const double> y, ResponseKind kind,
                                        const TreeEnsembleConfig& config, uint64_t m_try, uint64_t tree);

}  // namespace tavrel
