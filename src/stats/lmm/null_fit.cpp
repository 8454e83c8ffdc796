#include "stats/lmm/null_fit.hpp"

#include <cmath>
#include <optional>

#include "stats/lmm/brent.hpp"

namespace tavrel {

NullFit fit_reml_null(const SpectralData& data, double low, double high, uint64_t max_iter, double tol) {
    SpectralWorkspace ws;
    const BrentResult best = brent_minimize_log10_lbd(
        [&](double x) { return -reml_loglike_rotated(x, data, std::nullopt, ws); }, low, high, std::nullopt, tol,
        max_iter);
    const double ml = ml_loglike_rotated(best.x, data, std::nullopt, ws);
    return {std::pow(10.0, best.x), ml, -best.fx};
}

}  // namespace tavrel
