// The REML fit of the null model on rotated data: the bounded Brent search of x = log10 λ on the negated REML
// log-likelihood, then the ML log-likelihood at the optimum.
#pragma once

#include <cstdint>
#include <string_view>

#include "stats/lmm/column_space.hpp"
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

// The rotated null data of one call on the column space of its covariates (column_space.hpp): s borrowed, the
// basis of xcov and the residual of y_rot owned. Not copyable (data points into cs); moving keeps it valid.
struct SpectralNullData {
    SpectralNullData() = default;
    SpectralNullData(const SpectralNullData&) = delete;
    SpectralNullData& operator=(const SpectralNullData&) = delete;
    SpectralNullData(SpectralNullData&&) = default;
    SpectralNullData& operator=(SpectralNullData&&) = default;

    ColumnSpaceData cs;
    SpectralData data;  // s, the basis (n × rank) and the residual; p = rank
};

// The basis of xcov (n × p, row-major) and the residual of y_rot, once per call. ValueError for non-finite values,
// naming `x_name`, then `y_name`.
Result<SpectralNullData> spectral_null_data(const double* s, const double* xcov, const double* y_rot, size_t n,
                                            size_t p, std::string_view x_name = "xcov",
                                            std::string_view y_name = "y_rot");

// The null model's log-likelihoods (the kernels without a variant column) on one data set. When the covariates
// explain y to rounding (`explained`, the column space's test), every value is kLogLikeFailure, as for a residual
// sum of exactly 0: such a fit has no residual variance to split.
class NullLikelihood {
public:
    NullLikelihood(const SpectralData& data, bool explained);
    explicit NullLikelihood(const SpectralNullData& null) : NullLikelihood(null.data, null.cs.explained) {}
    double ml(double x);
    double reml(double x);

private:
    SpectralData data_;
    SpectralWorkspace ws_;
    bool exact_fit_;
};

// Searches from the midpoint of [low, high]; the caller has checked low < high. The REML value is that of the
// caller's X (the basis's plus the column space's offset). Safe without the interpreter lock.
NullFit fit_reml_null(const SpectralNullData& null, double low, double high, uint64_t max_iter, double tol);

}  // namespace tavrel
