// Per-trait calibration and standardization of the stacking inputs: predictions are mapped onto the scale of
// their trait's true values, then both matrices are standardized with the statistics of the observed true values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "stats/top/records.hpp"

namespace tavrel::top {

struct LinearCalibration {
    double intercept = 0.0, slope = 1.0;
    // Ordinary least squares of y on x over the pairs where both are finite.
    static Result<LinearCalibration> fit(std::span<const double> x, std::span<const double> y);
};

// The divisor of a trait's standardization: its std when positive, else 1e-12 (0, negative or NaN, as a model
// dict may hold). A positive std is never floored: a trait in small units has a small std, and flooring it at an
// absolute 1e-12 would change the fit and the ranking with the trait's units.
inline double std_divisor(double sd) { return sd > 0.0 ? sd : 1e-12; }

// Population statistics per trait (divisor n, two passes); std is 1.0 for a trait constant up to rounding.
Result<Standardizer> standardizer_fit(std::span<const double> values, size_t n, size_t k);
Result<Standardizer> standardizer_fit_masked(std::span<const double> values, std::span<const uint8_t> mask,
                                             size_t n, size_t k);
// (x − mean) / std_divisor(std) on every finite entry; non-finite entries stay.
Status transform_inplace(const Standardizer& s, std::span<double> values, size_t n, size_t k);

std::vector<LinearCalibration> fit_trait_calibrations(CalibrationMode mode, std::span<const double> y_true_raw,
                                                      std::span<const double> y_pred_oof_raw,
                                                      std::span<const uint8_t> mask, const Standardizer& s,
                                                      size_t n, size_t k);
Status calibrate_matrix_by_trait_inplace(std::span<double> values, size_t n, size_t k,
                                         std::span<const LinearCalibration> calibrations);

struct PreparedTop {
    std::vector<uint8_t> observed_mask;   // n·k, 1 where y_true_raw is finite
    std::vector<uint64_t> observed_rows;  // ascending rows with at least one observed trait
    bool any_missing = false;
    Standardizer standardizer;
    std::vector<LinearCalibration> calibrations;
    std::vector<double> y_true_std, y_pred_std;
    size_t n = 0, k = 0;
};

Result<PreparedTop> prepare_top(const TopData& data, CalibrationMode mode);

}  // namespace tavrel::top
