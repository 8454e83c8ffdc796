// The fixed effects of a regression by their column space, in float64.
//
// Every fit that adjusts for covariates (the linear-model scans, the mixed-model null fits and scans, FarmCPU, the
// Bayes samplers' fixed effects) depends in exact arithmetic only on the space the columns of X span and on the part
// of y outside it: rescaling or shifting a covariate (beside an intercept), adding a redundant column or shifting y
// by X·b changes nothing. In floating point it does, unless X is first replaced by an orthonormal basis of that space
// and y by its residual on it. This stage does both once per call, before any float32 work, so that a trait with a
// mean of 10^6 of its SDs, a covariate in other units or a dummy column beside the intercept give the answers of the
// plain design.
//
// Matrices are row-major, 64-bit: element (i, j) of an r×c matrix is at i·c + j. Every sum runs over its index in
// ascending order, so equal inputs give equal results on every thread and machine.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrel {

// A column of X is redundant when the part of it outside the span of the columns before it is at most this fraction
// of its own length. The test is relative to each column, so no rescaling of a covariate changes the rank; it keeps
// a covariate shifted by up to about 10^6 of its spread beside an intercept, and drops a column that repeats another
// or adds others up to float64 rounding.
inline constexpr double kFixedEffectsRankTol = 1e-7;

// "<argument> contains non-finite values": NaN or inf in a phenotype or covariate that the fit cannot drop.
inline constexpr std::string_view kMsgNonFiniteArgument = "{} contains non-finite values";
// "<argument> has <p> columns for <n> samples: a fit needs more samples than covariate columns"
inline constexpr std::string_view kMsgTooManyCovariateColumns =
    "{} has {} columns for {} samples: a fit needs more samples than covariate columns";

// ValueError kMsgNonFiniteArgument naming `what` when a value of v is NaN or infinite.
Status check_finite_argument(std::span<const double> v, std::string_view what);
// ValueError kMsgTooManyCovariateColumns naming `what` unless n > p.
Status check_covariate_columns(size_t n, size_t p, std::string_view what);

// The column space of an n×p design X.
//
// The columns are taken in their order and each one is kept unless it is redundant (kFixedEffectsRankTol) given the
// columns kept before it, as a least-squares fit that reports the later of two aliased columns as not estimable.
// X's kept columns are Q·R with Q orthonormal (n × rank) and R upper triangular with a positive diagonal.
struct FixedEffects {
    size_t n = 0, p = 0, rank = 0;
    std::vector<size_t> kept;  // the indices of the kept columns of X, ascending (rank values)
    std::vector<double> q;     // n × rank
    std::vector<double> r;     // rank × rank, strict lower part 0

    bool full_rank() const { return rank == p; }
    // log det(X_kᵀX_k) = 2·Σ log R_kk for the kept columns X_k: the term by which a restricted likelihood on X
    // differs from the same likelihood on Q.
    double log_det_xtx() const;
};

// Householder QR of X with the in-order column test above. Errors: ValueError kMsgNonFiniteArgument naming `what`
// for NaN or inf in X. Needs x.size() == n·p; p = 0 and a zero X give rank 0 (an empty Q).
Result<FixedEffects> fixed_effects_basis(std::span<const double> x, size_t n, size_t p, std::string_view what);

// Qᵀv into out (rank values).
void fixed_effects_project(const FixedEffects& fe, std::span<const double> v, std::span<double> out);

// v − Q·Qᵀv, the part of v outside the column space, with a second projection pass so that it is orthogonal to Q
// to float64 rounding of its own size (not of v's: a y with a mean of 10^6 SDs keeps its variation to 1e-16 of its
// SD, not of its mean).
std::vector<double> fixed_effects_residual(const FixedEffects& fe, std::span<const double> v);

// Whether X explains v to rounding: the residual of v (fixed_effects_residual) is at the rounding level of vᵀv, the
// same test as least_squares_residual_vanishes (residual_is_rounding_zero with the rank as the column count). A
// constant v beside an intercept, exactly constant or not (0.1, 1/3, 2e4 + 0.1), is explained; so is v = 0.
bool fixed_effects_explain(const FixedEffects& fe, std::span<const double> v);

// The coefficients of X's columns from coefficients c on Q (rank values): R⁻¹·c for the kept columns, NaN for the
// others (a redundant column has no coefficient of its own). p values.
std::vector<double> fixed_effects_coefficients(const FixedEffects& fe, std::span<const double> c);

// The covariance of X's coefficients from a covariance c on Q (rank × rank): R⁻¹·c·R⁻ᵀ for the kept columns, NaN in
// the rows and columns of the others. p × p values, exactly symmetric when c is.
std::vector<double> fixed_effects_covariance(const FixedEffects& fe, std::span<const double> c);

}  // namespace tavrel
