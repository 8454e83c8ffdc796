// Ranking candidates against a target with a fitted stacking model: a weighted mean absolute distance between the
// candidate's calibrated, standardized predictions and the standardized target, over the traits the target has
// observed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "stats/top/records.hpp"

namespace tavrel::top {

struct TopRankRecord {
    std::string sample_id;
    std::vector<double> pred_traits_raw;
    std::vector<double> pred_traits_calibrated;
    double distance = 0.0;
    double similarity = 0.0;
    uint64_t rank = 0;
};

// Records in ranked order: a stable sort on distance with every NaN distance after every number, ties (NaN
// included) in candidate order.
Result<std::vector<TopRankRecord>> rank_candidates_to_target(const TopModel& model,
                                                             const std::vector<std::string>& candidate_ids,
                                                             std::span<const double> values, size_t m, size_t k,
                                                             std::span<const double> target);
Result<std::vector<TopRankRecord>> find_target_sample(const TopModel& model,
                                                      const std::vector<std::string>& candidate_ids,
                                                      std::span<const double> values, size_t m, size_t k,
                                                      const TopData& data, const std::string& target_id);

}  // namespace tavrel::top
