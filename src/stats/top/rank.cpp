/*
 * Ranks candidate samples by how close their calibrated predictions come to the observed traits of
 * one target sample. rank_candidates_to_target checks every dimension against k and standardizes
 * the target once. For each candidate it then calibrates the raw row, standardizes it with the
 * same means and spreads, and sums weighted absolute gaps over the target's observed traits only.
 * find_target_sample finds the target row by id and passes it on.
 */
#include "stats/top/rank.hpp"

#include <algorithm>
#include <cmath>

#include "stats/top/prepare.hpp"

namespace tavrel::top {
namespace {

double floor_scale(double x) { return x > 1e-12 ? x : 1e-12; }  // the weight divisor; NaN gives 1e-12

}  // namespace

Result<std::vector<TopRankRecord>> rank_candidates_to_target(const TopModel& model,
                                                             const std::vector<std::string>& candidate_ids,
                                                             std::span<const double> values, size_t m, size_t k,
                                                             std::span<const double> target) {
    if (candidate_ids.size() != m) return value_error("candidate_ids length mismatch.");
    if (values.size() != m * k)
        return value_error(length_mismatch("candidate raw predictions", values.size(), m * k));
    if (model.weights.size() != k) return value_error("TopModel weight dimension mismatch.");
    if (model.calibrations.size() != k) return value_error("TopModel calibration dimension mismatch.");
    if (model.standardizer.mean.size() != k || model.standardizer.std.size() != k)
        return value_error("TopModel standardizer dimension mismatch.");
    if (target.size() != k) return value_error("Standardizer row dimension mismatch.");
    const auto& mean = model.standardizer.mean;
    const auto& sd = model.standardizer.std;
    // z starts as the raw target. A non-finite entry stays non-finite, and that marks the trait as
    // missing.
    std::vector<double> z(target.begin(), target.end());
    std::vector<uint8_t> observed(k, 0);
    // W starts at 1e-12 and then gains the weight of each observed trait, so it normalizes the
    // weighted sum. Example: k = 2, weights 0.5 and 0.5, second target value NaN: W = 0.5 + 1e-12.
    double W = 1e-12;
    bool any = false;
    for (size_t j = 0; j < k; ++j) {
        if (std::isfinite(z[j])) z[j] = (z[j] - mean[j]) / std_divisor(sd[j]);
        // This is checked again after standardizing, because a finite raw value can still give a
        // non-finite z.
        if (std::isfinite(z[j])) {
            observed[j] = 1;
            W += model.weights[j];
            any = true;
        }
    }
    if (!any) return value_error("target values are all missing/non-finite after standardization.");
    const double D = floor_scale(W);
    std::vector<TopRankRecord> records;
    records.reserve(m);
    // Scratch space reused for every candidate; only the entries of observed traits are read.
    std::vector<double> u(k);
    for (size_t i = 0; i < m; ++i) {
        TopRankRecord r;
        r.sample_id = candidate_ids[i];
        r.pred_traits_raw.assign(values.begin() + static_cast<std::ptrdiff_t>(i * k),
                                 values.begin() + static_cast<std::ptrdiff_t>((i + 1) * k));
        r.pred_traits_calibrated.resize(k);
        double S = 0.0;
        for (size_t j = 0; j < k; ++j) {
            const double prod = r.pred_traits_raw[j] * model.calibrations[j].slope;
            r.pred_traits_calibrated[j] = prod + model.calibrations[j].intercept;
            u[j] = (r.pred_traits_calibrated[j] - mean[j]) / std_divisor(sd[j]);
            if (observed[j]) S += std::fabs(u[j] - z[j]) * model.weights[j];
        }
        // Continuing the example: a candidate whose first standardized prediction lies 2 from z[0]
        // gets S = 1, distance ≈ 2 and similarity e^-2 ≈ 0.135. The unobserved second trait adds
        // nothing.
        r.distance = S / D;
        r.similarity = std::exp(-r.distance);
        records.push_back(std::move(r));
    }
    // A NaN distance is ordered after every number so that the comparison is a strict weak ordering.
    std::stable_sort(records.begin(), records.end(), [](const TopRankRecord& a, const TopRankRecord& b) {
        const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
        if (an || bn) return !an && bn;
        return a.distance < b.distance;
    });
    // Ranks are 1-based positions in the sorted order.
    for (size_t p = 0; p < records.size(); ++p) records[p].rank = p + 1;
    return records;
}

Result<std::vector<TopRankRecord>> find_target_sample(const TopModel& model,
                                                      const std::vector<std::string>& candidate_ids,
                                                      std::span<const double> values, size_t m, size_t k,
                                                      const TopData& data, const std::string& target_id) {
    for (size_t i = 0; i < data.sample_ids.size(); ++i) {
        if (data.sample_ids[i] != target_id) continue;
        // The row is cut with data.k entries, and rank_candidates_to_target rejects it unless that
        // equals k.
        const std::span<const double> row(data.y_true_raw.data() + i * data.k, data.k);
        return rank_candidates_to_target(model, candidate_ids, values, m, k, row);
    }
    // Reached only when no sample id matches. With duplicate ids the first match wins.
    return value_error("target sample not found: " + target_id);
}

}  // namespace tavrel::top
