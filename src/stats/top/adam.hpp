// Minibatch Adam solvers of model stacking: every row of a batch is an anchor matched against the true vectors of
// the rows of the same batch. The missing-aware variant trains on rows with at least one observed trait and
// measures each distance as a weighted mean over the traits observed in the candidate row.
//
// Batches come from a SeededRng seeded once per fit: sample_without_replacement (partial Fisher–Yates over
// uniform_below), positions in the order drawn. Stored seeds reproduce fits only with this sampling.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/rng.hpp"
#include "stats/top/objective.hpp"

namespace tavrel::top {

struct AdamState {
    std::vector<double> m, v;
    uint64_t t = 0;
};

struct MinibatchWorkspace {
    std::vector<double> scores;         // B
    std::vector<double> own, cur, e;    // k each
    std::vector<double> batch_p, batch_t;  // B × k: the batch's rows gathered for the exact kernel
    ExactObjectiveWorkspace exact;
    static Result<MinibatchWorkspace> make(size_t b, size_t k);
};

struct BatchEvaluation {
    std::vector<double> gradient;
    double loss = 0.0;
};

Result<BatchEvaluation> minibatch_objective(std::span<const double> P, std::span<const double> T, size_t n, size_t k,
                                            std::span<const uint64_t> batch, std::span<const double> w, double l2,
                                            MinibatchWorkspace& ws);
Result<BatchEvaluation> missing_aware_minibatch_objective(std::span<const double> P, std::span<const double> T,
                                                          std::span<const uint8_t> mask, size_t n, size_t k,
                                                          std::span<const uint64_t> batch,
                                                          std::span<const double> w, double l2,
                                                          MinibatchWorkspace& ws);
Result<double> missing_distance_and_grad(std::span<const double> a, std::span<const double> b,
                                         std::span<const uint8_t> mask, std::span<const double> w,
                                         std::span<double> grad);
void adam_step(AdamState& st, std::span<double> w, std::span<const double> g, double learning_rate, double beta1,
               double beta2, double eps, bool normalize);

// The batch sequence of a fit: cap ≥ N gives all N positions in order without drawing.
std::vector<uint64_t> draw_batch_positions(SeededRng& rng, uint64_t n_rows, uint64_t cap);

Result<SolverResult> solve_minibatch_adam(const PreparedTop& p, const TopFitConfig& cfg);
Result<SolverResult> solve_missing_aware_adam(const PreparedTop& p, const TopFitConfig& cfg);

}  // namespace tavrel::top
