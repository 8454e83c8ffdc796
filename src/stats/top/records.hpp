// The records of model stacking: the validated training input, the fit settings, the fitted model with its
// per-trait calibrations and standardizer, the fit report, and the parsers of the two mode texts.
//
// Matrices are row-major n × k buffers of f64 (row = sample, column = trait). Every error is a message; the
// Python entries raise it as ValueError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrel::top {

inline constexpr std::string_view kTopDataEmpty = "TopData requires non-empty sample_ids and trait_names.";
inline constexpr std::string_view kTopModelNoTrait = "TopModel requires at least one trait.";
inline constexpr std::string_view kTopModelDimension = "TopModel dimension mismatch.";
inline constexpr std::string_view kPredictionTypeRawOof = "raw_oof";

// "{name} length mismatch: len={len} expected={expected}"
std::string length_mismatch(std::string_view name, size_t len, size_t expected);
// "{name}[{index}] is not finite."
std::string not_finite(std::string_view name, size_t index);

enum class TopSolver : uint8_t { Auto = 0, ExactNewton = 1, ExactBfgs = 2, MinibatchAdam = 3 };
enum class CalibrationMode : uint8_t { None = 0, AddMean = 1, Linear = 2 };

std::string_view top_solver_name(TopSolver s);

struct TopData {
    std::vector<std::string> sample_ids;
    std::vector<std::string> trait_names;
    std::vector<double> y_true_raw;      // n·k; a non-finite value is a missing observation
    std::vector<double> y_pred_oof_raw;  // n·k; every value finite
    uint64_t n = 0, k = 0;

    static Result<TopData> make(std::vector<std::string> sample_ids, std::vector<std::string> trait_names,
                                std::vector<double> y_true_raw, std::vector<double> y_pred_oof_raw);
};

// The index of the first NaN or infinity, or values.size() when there is none.
size_t first_non_finite(const std::vector<double>& values);

struct Standardizer {
    std::vector<double> mean, std;
};

struct TopFitConfig {
    uint64_t exact_threshold = 20000;
    uint64_t max_iter = 50;
    double tol = 1e-6;
    double l2 = 1e-4;
    double damping = 1e-6;
    uint64_t max_backtracking = 12;
    double line_search_shrink = 0.5;
    double line_search_c1 = 1e-4;
    uint64_t batch_size = 1024;
    uint64_t epochs = 20;
    double learning_rate = 1e-2;
    double beta1 = 0.9;
    double beta2 = 0.999;
    double eps = 1e-8;
    uint64_t seed = 2026;
    TopSolver mode = TopSolver::Auto;
    CalibrationMode calibration_mode = CalibrationMode::Linear;
    bool normalize_weights = true;
};

struct TraitCalibration {
    std::string trait_name;
    std::string selected_gs_model;
    std::string prediction_type;
    double intercept = 0.0, slope = 1.0;
};

struct TopModel {
    std::vector<std::string> trait_names;
    std::vector<double> weights;
    Standardizer standardizer;
    std::vector<TraitCalibration> calibrations;
    std::vector<std::string> selected_gs_model;
    double train_loss = 0.0;
    uint64_t n_train = 0;
    TopSolver mode = TopSolver::Auto;

    static Result<TopModel> make(std::vector<std::string> trait_names, std::vector<double> weights,
                                 Standardizer standardizer, std::vector<TraitCalibration> calibrations,
                                 double train_loss, uint64_t n_train, TopSolver mode);
};

struct TopFitReport {
    std::string optimizer;
    double loss = 0.0;
    double grad_norm = 0.0;
    uint64_t iterations = 0;
    bool converged = false;
    TopSolver mode = TopSolver::Auto;
};

Result<TopSolver> parse_top_mode(std::string_view text);
Result<CalibrationMode> parse_calibration_mode(std::string_view text);

}  // namespace tavrel::top
