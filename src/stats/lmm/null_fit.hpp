// The REML fit of the null model on rotated data: the bounded Brent search of x = log10 λ on the negated REML
// log-likelihood, then the ML log-likelihood at the optimum.
#pragma once

#include <cstdint>
#include <string_view>

#include "stats/lmm/kernels.hpp"

namespace tavrel {

// Messages of the checks shared by the entries on rotated data.
inline constexpr std::string_view kXcovRowsMessage = "Xcov.n_rows must equal len(y_rot)";
inline constexpr std::string_view kEigenLengthMessage = "len(S) must equal len(y_rot)";
inline constexpr std::string_view kBoundsMessage = "low must be < high";

struct NullFit {
    double lbd;   // 10^x at the optimum
    double ml;    // the ML log-likelihood there, kLogLikeFailure when it cannot be evaluated
    double reml;  // the REML log-likelihood there, kLogLikeFailure when it cannot be evaluated
};

// The null model's log-likelihoods (the kernels without a variant column) on one data set. When y_rot lies in the
// span of xcov up to rounding, every value is kLogLikeFailure, as for a residual sum of exactly 0: such an exact
// fit leaves a residual of rounding noise and of the ridge's bias, whose logarithm would pass for an enormous
// likelihood. The test is made once, on the unweighted least-squares fit (an exact fit is exact for every λ).
class NullLikelihood {
public:
    explicit NullLikelihood(const SpectralData& data);
    double ml(double x);
    double reml(double x);

private:
    SpectralData data_;
    SpectralWorkspace ws_;
    bool exact_fit_;
};

// Searches from the midpoint of [low, high]; the caller has checked low < high. Safe without the interpreter lock.
NullFit fit_reml_null(const SpectralData& data, double low, double high, uint64_t max_iter, double tol);

}  // namespace tavrel
