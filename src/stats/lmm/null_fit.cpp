#include "stats/lmm/null_fit.hpp"

#include <cmath>
#include <optional>
#include <span>

#include "math/linalg/qr.hpp"
#include "stats/lmm/brent.hpp"

namespace tavrel {

NullLikelihood::NullLikelihood(const SpectralData& data)
    : data_(data),
      exact_fit_(least_squares_residual_vanishes(std::span<const double>(data.xcov, data.n * data.p),
                                                 std::span<const double>(data.y_rot, data.n), data.n, data.p)) {}

double NullLikelihood::ml(double x) {
    return exact_fit_ ? kLogLikeFailure : ml_loglike_rotated(x, data_, std::nullopt, ws_);
}

double NullLikelihood::reml(double x) {
    return exact_fit_ ? kLogLikeFailure : reml_loglike_rotated(x, data_, std::nullopt, ws_);
}

NullFit fit_reml_null(const SpectralData& data, double low, double high, uint64_t max_iter, double tol) {
    NullLikelihood null(data);
    const BrentResult best = brent_minimize_log10_lbd([&](double x) { return -null.reml(x); }, low, high,
                                                      std::nullopt, tol, max_iter);
    const double ml = null.ml(best.x);
    return {std::pow(10.0, best.x), ml, -best.fx};
}

}  // namespace tavrel
