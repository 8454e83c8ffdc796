// The compatibility-mode search: CAT site rates, optional minimum-evolution rounds, NNI rounds judged by quartet
// likelihoods with all-site checkpoints, optional SPR rounds made of NNI chains; and the budgeted selection of
// candidate edges it uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "stats/tree/distance.hpp"
#include "stats/tree/types.hpp"

namespace tavrel::tree {

// Up to k records from a window that starts at cursor mod N, spread over the list; advances the cursor.
std::vector<NniEdge> strided_pick(std::span<const NniEdge> records, size_t k, uint64_t& cursor);

// Up to k records by mode: 0 shortest child branches, 1 rotating window, 2 mixed (k = 0 or k >= N: all).
std::vector<NniEdge> select_move_subset(const MlTree& tree, std::span<const NniEdge> records, size_t k,
                                        uint64_t& cursor, int mode);

// (accepted NNI moves, final all-site log-likelihood); changes the tree in place.
Result<std::pair<uint64_t, double>> compat_ml_search(MlTree& tree, const AlignmentView& aln, const PoolRef& pool);

}  // namespace tavrel::tree
