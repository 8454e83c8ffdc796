#include "stats/top/prepare.hpp"

#include <algorithm>
#include <cmath>

#include "base/checked.hpp"
#include "math/linalg/linalg.hpp"

namespace tavrel::top {
namespace {

// Sums of dx = x − mx and dy = y − my over the used entries, in index order: Σdx, Σdy, Σdx², Σdx·dy.
struct CentredMoments {
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
};

template <class Used>
CentredMoments centred_moments(std::span<const double> x, std::span<const double> y, double mx, double my,
                               Used used) {
    CentredMoments m;
    for (size_t i = 0; i < x.size(); ++i) {
        if (!used(i)) continue;
        const double dx = x[i] - mx, dy = y[i] - my;
        m.sx += dx;
        m.sy += dy;
        m.sxx += dx * dx;
        m.sxy += dx * dy;
    }
    return m;
}

// The power of two nearest the largest |v| of the used entries (1 when there is none): sums of squares in units
// of it neither overflow nor underflow, and a division by it is exact, so every statistic scaled back is the one
// computed in the trait's own units, bit for bit, wherever those do not overflow or underflow.
template <class Used>
double magnitude_unit(std::span<const double> v, Used used) {
    double top = 0.0;
    for (size_t i = 0; i < v.size(); ++i)
        if (used(i)) top = std::max(top, std::fabs(v[i]));
    return nearest_power_of_two(top);
}

// Mean and population standard deviation of column j over the rows whose flat index `used` accepts (mean 0 and
// std 1 stay when there is none). Two passes: the mean, then the squares about it, with the mean of the
// deviations (rounding only) taken off; the one-pass Σv²/c − mean² cancels to noise for a trait far from 0
// (1e9 + 5·N(0, 1) gave std 11.3). fit and fit_masked both come here, so they agree bit for bit on the same rows.
// A trait constant up to rounding (sums_are_flat) keeps std 1, as an exactly constant one does; any other trait
// gets its own std however small or large its units (an absolute variance floor of 1e-12 set the std of a trait
// in units of 1e-6 to 1 and so changed the weights). The sums run in units of the column's magnitude.
template <class Used>
void column_stats(std::span<const double> values, size_t n, size_t k, size_t j, Used used, Standardizer& s) {
    double top = 0.0;
    for (size_t i = 0; i < n; ++i)
        if (used(i * k + j)) top = std::max(top, std::fabs(values[i * k + j]));
    const double unit = nearest_power_of_two(top);
    size_t c = 0;
    double sum = 0.0, sumsq = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if (!used(i * k + j)) continue;
        ++c;
        const double v = values[i * k + j] / unit;
        sum += v;
        sumsq += v * v;
    }
    if (c == 0) return;
    const double cn = static_cast<double>(c);
    const double mean = sum / cn;
    double sd = 0.0, sq = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if (!used(i * k + j)) continue;
        const double d = values[i * k + j] / unit - mean;
        sd += d;
        sq += d * d;
    }
    s.mean[j] = mean * unit;
    const double var = sq / cn - (sd / cn) * (sd / cn);
    s.std[j] = (std::isfinite(var) && var > 0.0 && !sums_are_flat(sd, sq, sumsq, c)) ? std::sqrt(var) * unit : 1.0;
}

}  // namespace

Result<LinearCalibration> LinearCalibration::fit(std::span<const double> x, std::span<const double> y) {
    if (x.size() != y.size()) return value_error("LinearCalibration::fit length mismatch.");
    auto usable = [&](size_t i) { return std::isfinite(x[i]) && std::isfinite(y[i]); };
    // x and y in units of their magnitudes (exact, see magnitude_unit): the line scales back exactly.
    const double ux = magnitude_unit(x, usable), uy = magnitude_unit(y, usable);
    std::vector<double> xs(x.size()), ys(y.size());
    for (size_t i = 0; i < x.size(); ++i) {
        xs[i] = x[i] / ux;
        ys[i] = y[i] / uy;
    }
    size_t c = 0;
    double sx = 0.0, sy = 0.0, xtx = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        if (!usable(i)) continue;
        ++c;
        sx += xs[i];
        sy += ys[i];
        xtx += xs[i] * xs[i];
    }
    if (c == 0) return value_error("LinearCalibration::fit found no finite samples.");
    const double cn = static_cast<double>(c);
    const double mx = sx / cn, my = sy / cn;
    // Second pass about the means: the moments about 0 (Σx²/c − mx²) lose every digit for predictions far from 0.
    const CentredMoments m = centred_moments(xs, ys, mx, my, usable);
    const double vx = m.sxx / cn - (m.sx / cn) * (m.sx / cn);
    // Predictions constant up to rounding get no slope, whatever their units (not an absolute floor on vx).
    LinearCalibration out;
    if (std::isfinite(vx) && vx > 0.0 && !sums_are_flat(m.sx, m.sxx, xtx, c)) {
        const double slope = (m.sxy / cn - (m.sy / cn) * (m.sx / cn)) / vx;
        out.slope = slope * uy / ux;
        out.intercept = (my - slope * mx) * uy;
    } else {
        out.slope = 0.0;
        out.intercept = my * uy;
    }
    return out;
}

Result<Standardizer> standardizer_fit(std::span<const double> values, size_t n, size_t k) {
    if (values.size() != n * k) return value_error(length_mismatch("standardizer input", values.size(), n * k));
    for (size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i])) return value_error(not_finite("standardizer input", i));
    Standardizer s;
    s.mean.assign(k, 0.0);
    s.std.assign(k, 1.0);
    for (size_t j = 0; j < k; ++j) column_stats(values, n, k, j, [](size_t) { return true; }, s);
    return s;
}

Result<Standardizer> standardizer_fit_masked(std::span<const double> values, std::span<const uint8_t> mask,
                                             size_t n, size_t k) {
    if (mask.size() != n * k) return value_error("standardizer observed_mask length mismatch.");
    Standardizer s;
    s.mean.assign(k, 0.0);
    s.std.assign(k, 1.0);
    for (size_t j = 0; j < k; ++j)
        column_stats(values, n, k, j, [&](size_t at) { return mask[at] == 1 && std::isfinite(values[at]); }, s);
    return s;
}

Status transform_inplace(const Standardizer& s, std::span<double> values, size_t n, size_t k) {
    if (values.size() != n * k) return value_error(length_mismatch("transform_inplace input", values.size(), n * k));
    if (s.mean.size() != k || s.std.size() != k) return value_error("Standardizer dimension mismatch.");
    std::vector<double> div(k);
    for (size_t j = 0; j < k; ++j) div[j] = std_divisor(s.std[j]);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < k; ++j) {
            double& v = values[i * k + j];
            if (std::isfinite(v)) v = (v - s.mean[j]) / div[j];
        }
    return ok_status();
}

std::vector<LinearCalibration> fit_trait_calibrations(CalibrationMode mode, std::span<const double> y_true_raw,
                                                      std::span<const double> y_pred_oof_raw,
                                                      std::span<const uint8_t> mask, const Standardizer& s,
                                                      size_t n, size_t k) {
    std::vector<LinearCalibration> out(k);
    std::vector<double> xs, ys;
    for (size_t j = 0; j < k; ++j) {
        const LinearCalibration addmean{s.mean[j], 1.0};
        if (mode == CalibrationMode::None) continue;  // intercept 0, slope 1
        if (mode == CalibrationMode::AddMean) {
            out[j] = addmean;
            continue;
        }
        xs.clear();
        ys.clear();
        for (size_t i = 0; i < n; ++i) {
            const double x = y_pred_oof_raw[i * k + j], y = y_true_raw[i * k + j];
            if (mask[i * k + j] != 1 || !std::isfinite(x) || !std::isfinite(y)) continue;
            xs.push_back(x);
            ys.push_back(y);
        }
        if (xs.size() < 3) {
            out[j] = addmean;
            continue;
        }
        auto fitted = LinearCalibration::fit(xs, ys);
        out[j] = fitted.ok() ? *fitted : addmean;
    }
    return out;
}

Status calibrate_matrix_by_trait_inplace(std::span<double> values, size_t n, size_t k,
                                         std::span<const LinearCalibration> calibrations) {
    if (values.size() != n * k)
        return value_error(length_mismatch("calibrate_matrix_by_trait_inplace", values.size(), n * k));
    if (calibrations.size() != k) return value_error("calibration length mismatch.");
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < k; ++j) {
            double& v = values[i * k + j];
            v = v * calibrations[j].slope + calibrations[j].intercept;
        }
    return ok_status();
}

Result<PreparedTop> prepare_top(const TopData& data, CalibrationMode mode) {
    PreparedTop p;
    p.n = data.n;
    p.k = data.k;
    const size_t nk = data.y_true_raw.size();
    TV_ASSIGN(p.observed_mask, try_alloc_vector<uint8_t>(nk, "observed_mask"));
    for (size_t i = 0; i < p.n; ++i) {
        bool any = false;
        for (size_t j = 0; j < p.k; ++j) {
            const bool obs = std::isfinite(data.y_true_raw[i * p.k + j]);
            p.observed_mask[i * p.k + j] = obs ? 1 : 0;
            any = any || obs;
            p.any_missing = p.any_missing || !obs;
        }
        if (any) p.observed_rows.push_back(i);
    }
    if (p.any_missing) {
        TV_ASSIGN(p.standardizer, standardizer_fit_masked(data.y_true_raw, p.observed_mask, p.n, p.k));
    } else {
        TV_ASSIGN(p.standardizer, standardizer_fit(data.y_true_raw, p.n, p.k));
    }
    p.calibrations =
        fit_trait_calibrations(mode, data.y_true_raw, data.y_pred_oof_raw, p.observed_mask, p.standardizer, p.n, p.k);
    TV_ASSIGN(p.y_true_std, try_alloc_vector<double>(nk, "y_true_std"));
    TV_ASSIGN(p.y_pred_std, try_alloc_vector<double>(nk, "y_pred_std"));
    std::copy(data.y_true_raw.begin(), data.y_true_raw.end(), p.y_true_std.begin());
    std::copy(data.y_pred_oof_raw.begin(), data.y_pred_oof_raw.end(), p.y_pred_std.begin());
    TV_TRY(calibrate_matrix_by_trait_inplace(p.y_pred_std, p.n, p.k, p.calibrations));
    TV_TRY(transform_inplace(p.standardizer, p.y_true_std, p.n, p.k));
    TV_TRY(transform_inplace(p.standardizer, p.y_pred_std, p.n, p.k));
    return p;
}

}  // namespace tavrel::top
