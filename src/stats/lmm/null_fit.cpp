/*
 * Builds the rotated null data on the column space of the covariates and runs the null model's
 * REML search through NullLikelihood, whose one workspace is reused for every Brent step and for
 * the final ML evaluation.
 */
#include "stats/lmm/null_fit.hpp"

#include <cmath>
#include <optional>
#include <span>

#include "stats/lmm/brent.hpp"

namespace tavrel {

Result<SpectralNullData> spectral_null_data(const double* s, const double* xcov, const double* y_rot, size_t n,
                                            size_t p, std::string_view x_name, std::string_view y_name) {
    SpectralNullData null;
    // data points into the vectors of null.cs, whose buffers stay in place when the record is
    // moved into the Result.
    TV_ASSIGN(null.cs, column_space_data({xcov, n * p}, n, p, {y_rot, n}, n, x_name, y_name));
    null.data = SpectralData{s, null.cs.x.data(), null.cs.y.data(), n, null.cs.rank};
    return null;
}

NullLikelihood::NullLikelihood(const SpectralData& data, bool explained) : data_(data), exact_fit_(explained) {}

double NullLikelihood::ml(double x) {
    return exact_fit_ ? kLogLikeFailure : ml_loglike_rotated(x, data_, std::nullopt, ws_);
}

double NullLikelihood::reml(double x) {
    return exact_fit_ ? kLogLikeFailure : reml_loglike_rotated(x, data_, std::nullopt, ws_);
}

NullFit fit_reml_null(const SpectralNullData& data, double low, double high, uint64_t max_iter, double tol) {
    NullLikelihood null(data);
    // A failed REML becomes +1e8 once negated, so the minimiser sees a large finite value instead
    // of NaN.
    const BrentResult best = brent_minimize_log10_lbd([&](double x) { return -null.reml(x); }, low, high,
                                                      std::nullopt, tol, max_iter);
    const double ml = null.ml(best.x);
    return {std::pow(10.0, best.x), ml, reml_on_design(-best.fx, data.cs.reml_offset, kLogLikeFailure)};
}

}  // namespace tavrel
