/*
 * Fits the stacking model. It checks that the sample ids, trait names, true values and out-of-fold
 * predictions of TopData agree with n and k, and that every prediction is finite. It then prepares
 * the data with prepare_top and runs the solver picked by select_top_solver. Finally it packs the
 * weights, the standardizer and the per-trait calibrations into a TopModel, returned with a report
 * of the run.
 */
#include "stats/top/fit.hpp"

#include "stats/top/adam.hpp"
#include "stats/top/objective.hpp"
#include "stats/top/prepare.hpp"

namespace tavrel::top {

// Any missing value overrides the configured mode, because only the missing-aware solver handles
// masks. Under Auto the cut is inclusive: with exact_threshold 5000, n = 5000 takes ExactNewton
// and n = 5001 takes MinibatchAdam.
SolverKind select_top_solver(TopSolver mode, uint64_t exact_threshold, uint64_t n, bool any_missing) {
    if (any_missing) return SolverKind::MissingAwareAdam;
    switch (mode) {
        case TopSolver::ExactNewton: return SolverKind::ExactNewton;
        case TopSolver::ExactBfgs: return SolverKind::ExactBfgs;
        case TopSolver::MinibatchAdam: return SolverKind::MinibatchAdam;
        case TopSolver::Auto: break;
    }
    return n <= exact_threshold ? SolverKind::ExactNewton : SolverKind::MinibatchAdam;
}

Result<std::pair<TopModel, TopFitReport>> fit_top_model(const TopData& data, const TopFitConfig& cfg) {
    if (data.sample_ids.size() != data.n)
        return value_error("TopData sample_ids length mismatch: " + std::to_string(data.sample_ids.size()) +
                           " vs n=" + std::to_string(data.n));
    if (data.trait_names.size() != data.k)
        return value_error("TopData trait_names length mismatch: " + std::to_string(data.trait_names.size()) +
                           " vs k=" + std::to_string(data.k));
    const size_t nk = data.n * data.k;
    if (data.y_true_raw.size() != nk) return value_error(length_mismatch("y_true_raw", data.y_true_raw.size(), nk));
    if (data.y_pred_oof_raw.size() != nk)
        return value_error(length_mismatch("y_pred_oof_raw", data.y_pred_oof_raw.size(), nk));
    // An index equal to nk means no non-finite prediction was found. Only the predictions are
    // screened here.
    const size_t bad = first_non_finite(data.y_pred_oof_raw);
    if (bad != nk) return value_error(not_finite("y_pred_oof_raw", bad));

    TV_ASSIGN(PreparedTop p, prepare_top(data, cfg.calibration_mode));
    // The placeholder error never survives, because the switch below covers all four SolverKind
    // values and each case assigns a result.
    Result<SolverResult> solved = value_error("");
    switch (select_top_solver(cfg.mode, cfg.exact_threshold, data.n, p.any_missing)) {
        case SolverKind::ExactNewton: solved = solve_exact_newton(p, cfg); break;
        case SolverKind::ExactBfgs: solved = solve_exact_bfgs(p, cfg); break;
        case SolverKind::MinibatchAdam: solved = solve_minibatch_adam(p, cfg); break;
        case SolverKind::MissingAwareAdam: solved = solve_missing_aware_adam(p, cfg); break;
    }
    TV_ASSIGN(SolverResult r, std::move(solved));

    // Each trait keeps the intercept and slope that prepare_top fitted, tagged as a raw
    // out-of-fold prediction type.
    std::vector<TraitCalibration> cals(data.k);
    for (size_t j = 0; j < data.k; ++j) {
        cals[j].trait_name = data.trait_names[j];
        cals[j].prediction_type = std::string(kPredictionTypeRawOof);
        cals[j].intercept = p.calibrations[j].intercept;
        cals[j].slope = p.calibrations[j].slope;
    }
    // The standardizer is moved out of p here, so p's standardizer is empty after this call.
    TV_ASSIGN(TopModel model, TopModel::make(data.trait_names, r.weights, std::move(p.standardizer), std::move(cals),
                                             r.loss, r.n_train, r.solver));
    // For the exact solvers, converged is false when the loop ran out of iterations or the line
    // search found no acceptable step.
    TopFitReport report;
    report.optimizer = r.optimizer;
    report.loss = r.loss;
    report.grad_norm = r.grad_norm;
    report.iterations = r.iterations;
    report.converged = r.converged;
    report.mode = r.solver;
    return std::make_pair(std::move(model), std::move(report));
}

}  // namespace tavrel::top
