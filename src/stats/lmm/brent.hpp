// The bounded one-dimensional minimiser of every variance-ratio search: Brent's method (golden-section steps
// combined with parabolic interpolation) over x = log10 λ. The null fits, the low-rank null fit and every
// per-variant REML search run this one routine with their own objective, bounds and start.
//
// Its details are fixed because callers compare results across runs and machines: a taken parabolic step leaves
// e (the step remembered for the acceptance test) unchanged; ties (fu = fx) move the best point; each pass makes
// exactly one evaluation; the golden fraction is 0.381966 as written; the tolerance is relative to |x|, so a
// minimum near x = 0 normally uses the whole step budget.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

namespace tavrel {

struct BrentResult {
    double x;   // the best point found
    double fx;  // the objective there
};

inline constexpr double kBrentEpsilon = 2.220446049250313e-16;
inline constexpr double kBrentGolden = 0.381966;
inline constexpr double kBrentMinTolerance = 1e-12;

// Minimises f over [min(lo, hi), max(lo, hi)] from x0 (when given, finite and inside) or the midpoint, with at
// most max_iter further evaluations after the first; max_iter = 0 evaluates the start point only. f is called
// on the calling thread, one evaluation at a time.
template <class F>
BrentResult brent_minimize_log10_lbd(F&& f, double lo, double hi, std::optional<double> x0, double tol,
                                     uint64_t max_iter) {
    double a = std::min(lo, hi), b = std::max(lo, hi);
    double x = (x0 && std::isfinite(*x0) && a <= *x0 && *x0 <= b) ? *x0 : (a + b) * 0.5;
    double fx = f(x);
    double v = x, w = x, fv = fx, fw = fx, e = 0.0;
    if (max_iter == 0) return {x, fx};
    const double t = std::abs(tol) > kBrentMinTolerance ? std::abs(tol) : kBrentMinTolerance;
    for (uint64_t iter = 0; iter < max_iter; ++iter) {
        const double xm = (a + b) * 0.5;
        const double tol1 = std::abs(x) * t + kBrentEpsilon;
        const double tol2 = 2.0 * tol1;
        if (std::abs(x - xm) <= tol2 - (b - a) * 0.5) break;
        double d = 0.0;
        bool parabolic = false;
        if (std::abs(e) > tol1) {
            const double r = (x - w) * (fx - fv);
            const double q = (x - v) * (fx - fw);
            const double qq = 2.0 * (q - r);
            const double pp = (x - v) * q - (x - w) * r;
            if (!(std::abs(qq) <= kBrentEpsilon)) {
                const double step = qq > 0.0 ? -pp / std::abs(qq) : pp / std::abs(qq);
                const double u = x + step;
                if (u - a >= tol2 && b - u >= tol2 && std::abs(step) < 0.5 * std::abs(e)) {
                    d = step;
                    parabolic = true;
                }
            }
        }
        if (!parabolic) {
            e = (x < xm ? b : a) - x;
            d = kBrentGolden * e;
        }
        if (std::abs(d) < tol1) d = d >= 0.0 ? tol1 : -tol1;
        const double u = x + d;
        const double fu = f(u);
        if (fu <= fx) {
            if (u >= x) a = x;
            else b = x;
            v = w, fv = fw;
            w = x, fw = fx;
            x = u, fx = fu;
        } else {
            if (u >= x) b = u;
            else a = u;
            if (fu <= fw || w == x) {
                v = w, fv = fw;
                w = u, fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u, fv = fu;
            }
        }
    }
    return {x, fx};
}

}  // namespace tavrel
