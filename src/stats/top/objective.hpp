// The weight-fitting objective of model stacking over all n training samples, the rules every solver applies to
// weights, and the two exact solvers (damped Newton and BFGS with an Armijo line search).
//
// For anchor a the score of sample j is −Σ_t w_t·|P[a,t] − T[j,t]|; the loss is the sum over anchors of minus the
// log softmax probability of the anchor's own sample, plus 0.5·l2·‖w‖² when l2 > 0. Every sum runs in a fixed
// order (Z, E and each EE entry over j; a score over t), so results depend on nothing but the inputs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "stats/top/prepare.hpp"
#include "stats/top/records.hpp"

namespace tavrel::top {

inline constexpr double kMinWeight = 1e-12;
inline constexpr std::string_view kExactInvalidPartition = "exact objective produced invalid partition function.";

struct SolverResult {
    std::vector<double> weights;
    double loss = 0.0;
    double grad_norm = 0.0;
    uint64_t iterations = 0;
    bool converged = false;
    std::string optimizer;
    TopSolver solver = TopSolver::Auto;
    uint64_t n_train = 0;
};

// Anchors are processed kExactLanes at a time; the workspace holds one block's lanes.
inline constexpr size_t kExactLanes = 4;

struct ExactObjectiveWorkspace {
    std::vector<double> scores;         // n × lanes
    std::vector<double> lanes_pa, lanes_e, lanes_d;  // k × lanes each
    std::vector<double> lanes_ee;       // k·k × lanes
    static Result<ExactObjectiveWorkspace> make(size_t n, size_t k);
};

// One block of anchors: anchor[l] is the anchor of lane l (a short last block repeats its last anchor). Outputs:
// z and loss_term per lane, the softmax means in lanes_e and, with want_hessian, the second moments in lanes_ee.
struct ExactBlockArgs {
    const double* P = nullptr;
    const double* T = nullptr;
    size_t n = 0, k = 0;
    const double* w = nullptr;
    size_t anchor[kExactLanes] = {};
    bool want_hessian = false;
    double* scores = nullptr;
    double* lanes_pa = nullptr;
    double* lanes_e = nullptr;
    double* lanes_ee = nullptr;
    double* lanes_d = nullptr;
    double z[kExactLanes] = {};
    double loss_term[kExactLanes] = {};
};

using ExactBlockFn = void (*)(ExactBlockArgs&);
void exact_anchor_block_scalar(ExactBlockArgs& b);
void exact_anchor_block_avx2(ExactBlockArgs& b);
ExactBlockFn exact_anchor_block_kernel();

struct ExactEvaluation {
    std::vector<double> gradient;  // k
    std::vector<double> hessian;   // k·k row-major; empty when not asked for
    double loss = 0.0;
};

// want_hessian false skips EE and the Hessian (the gradient and loss are the same numbers).
Result<ExactEvaluation> top_exact_objective(std::span<const double> y_pred_std, std::span<const double> y_true_std,
                                            size_t n, size_t k, std::span<const double> weights, double l2,
                                            ExactObjectiveWorkspace& ws, bool want_hessian = true,
                                            ExactBlockFn kernel = nullptr);

Result<std::vector<double>> solve_damped_linear_system(std::span<const double> hessian,
                                                       std::span<const double> gradient, double lambda);

double project_weight(double v);
void normalize_weights_inplace(std::span<double> w);
double euclidean_norm(std::span<const double> v);

Result<SolverResult> solve_exact_newton(const PreparedTop& p, const TopFitConfig& cfg);
Result<SolverResult> solve_exact_bfgs(const PreparedTop& p, const TopFitConfig& cfg);

}  // namespace tavrel::top
