// The fixed effects of the mixed models by their column space: every null fit and scan replaces its covariate
// matrix by an orthogonal basis of the space the columns span and its phenotype by the phenotype's residual on that
// space, both in float64 and once per call, before any likelihood is evaluated or any variant is tested.
//
// REML, ML, the Wald and the likelihood-ratio tests of a variant given X depend in exact arithmetic only on X's
// column space and on y's part outside it; on the basis they also do in floating point, so a phenotype with a mean
// of 10^6 of its SDs, a covariate in other units, shifted beside an intercept, or repeated, gives the answers of the
// plain design. Rotation by U (an orthogonal eigenbasis) keeps column spaces and residuals, so the basis can be
// taken of the rotated X (UᵀX, Uᵀy) as well as of the raw one; the low-rank form stacks U1ᵀX on the complement
// part X − U1·U1ᵀX, whose Gram matrix is XᵀX, and takes the basis of the stack.
//
// The basis columns are scaled to the squared length n of an intercept column (√n·Q): the kernels' ridge on XᵀWX
// then weighs on every basis column as it weighs on an intercept, and a design that is just an intercept keeps its
// own column.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrel {

struct ColumnSpaceData {
    size_t rows = 0;  // rows of the design (n, or k + n for the stacked low-rank form)
    size_t p = 0;     // columns of the caller's X
    size_t rank = 0;  // columns of the basis: what every degree of freedom and REML constant counts
    std::vector<double> x;  // rows × rank, row-major: √n·Q
    std::vector<double> y;  // rows: y − Q·Qᵀy, exactly 0 when X explains y to rounding
    bool explained = false;  // fixed_effects_explain: y lies in X's column space up to rounding
    // A REML log-likelihood on X equals the one on the basis plus this: −½·log det(TᵀT) for X's kept columns
    // written as basis·T (T = R/√n), the term the kernels' log det(XᵀWX) carries besides the basis's.
    double reml_offset = 0.0;
};

// The basis and residual of x (rows × p, row-major) and y (rows values) for `samples` samples (the scale of the
// basis). Errors: ValueError "<x_name> contains non-finite values", then "<y_name> contains non-finite values".
Result<ColumnSpaceData> column_space_data(std::span<const double> x, size_t rows, size_t p, std::span<const double> y,
                                          size_t samples, std::string_view x_name, std::string_view y_name);

// The REML log-likelihood on X from the one on the basis (`offset`: the column space's reml_offset), leaving a
// failure value (`failure`) as it is.
inline double reml_on_design(double reml, double offset, double failure) {
    return reml == failure ? reml : reml + offset;
}

// The low-rank form: the basis of the stack [U1ᵀX; X − U1·U1ᵀX] and the residual of [U1ᵀy; y − U1·U1ᵀy], split back
// into its two blocks. u1x is k × p, u2x n × p (row-major), u1y k values, u2y n. Every argument is checked for
// non-finite values first, in the order u1tx, u2tx, u1ty, u2ty (ValueError naming it).
struct LowRankColumnSpace {
    size_t k = 0, n = 0, rank = 0;
    std::vector<double> u1x;  // k × rank
    std::vector<double> u2x;  // n × rank
    std::vector<double> u1y;  // k
    std::vector<double> u2y;  // n
    bool explained = false;
    double reml_offset = 0.0;
};
Result<LowRankColumnSpace> low_rank_column_space(const double* u1x, const double* u2x, const double* u1y,
                                                 const double* u2y, size_t k, size_t n, size_t p);

}  // namespace tavrel
