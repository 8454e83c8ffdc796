// The stacking fit: validation, preparation, solver choice, and the fitted model with its report.
#pragma once

#include <utility>

#include "base/error.hpp"
#include "stats/top/records.hpp"

namespace tavrel::top {

enum class SolverKind : uint8_t { ExactNewton, ExactBfgs, MinibatchAdam, MissingAwareAdam };

SolverKind select_top_solver(TopSolver mode, uint64_t exact_threshold, uint64_t n, bool any_missing);

Result<std::pair<TopModel, TopFitReport>> fit_top_model(const TopData& data, const TopFitConfig& cfg);

}  // namespace tavrel::top
