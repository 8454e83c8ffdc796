/*
 * Builds the column-space form of the fixed effects: an orthogonal basis of X's columns scaled by
 * √samples, the phenotype's residual on that basis, and the REML offset that restores the
 * likelihood on X. The low-rank entry stacks its two blocks, runs the same routine over the stack
 * and splits the results back.
 */
#include "stats/lmm/column_space.hpp"

#include <algorithm>
#include <cmath>

#include "math/linalg/fixed_effects.hpp"

namespace tavrel {

Result<ColumnSpaceData> column_space_data(std::span<const double> x, size_t rows, size_t p, std::span<const double> y,
                                          size_t samples, std::string_view x_name, std::string_view y_name) {
    TV_ASSIGN(const FixedEffects fe, fixed_effects_basis(x, rows, p, x_name));
    TV_TRY(check_finite_argument(y, y_name));
    ColumnSpaceData cs;
    cs.rows = rows;
    cs.p = p;
    cs.rank = fe.rank;
    // With Q orthonormal, each scaled column has squared length samples, as an intercept column
    // would; samples = 100 scales by 10.
    const double scale = std::sqrt(static_cast<double>(samples));
    cs.x.resize(fe.q.size());
    for (size_t i = 0; i < fe.q.size(); ++i) cs.x[i] = fe.q[i] * scale;
    cs.explained = fixed_effects_explain(fe, y);
    // When X explains y, the residual is set to exact zeros instead of rounding noise.
    if (cs.explained) {
        cs.y.assign(rows, 0.0);
    } else {
        cs.y = fixed_effects_residual(fe, y);
    }
    // X_k = (√n·Q)·(R/√n): log det((R/√n)ᵀ(R/√n)) = log det(X_kᵀX_k) − rank·ln n.
    const double log_det_t = fe.rank == 0 ? 0.0
                                          : fe.log_det_xtx() - static_cast<double>(fe.rank) *
                                                                   std::log(static_cast<double>(samples));
    // Example: rank 2, samples 100 and log det XᵀX = 12 give −½·(12 − 2·ln 100) ≈ −1.40.
    cs.reml_offset = -0.5 * log_det_t;
    return cs;
}

Result<LowRankColumnSpace> low_rank_column_space(const double* u1x, const double* u2x, const double* u1y,
                                                 const double* u2y, size_t k, size_t n, size_t p) {
    TV_TRY(check_finite_argument({u1x, k * p}, "u1tx"));
    TV_TRY(check_finite_argument({u2x, n * p}, "u2tx"));
    TV_TRY(check_finite_argument({u1y, k}, "u1ty"));
    TV_TRY(check_finite_argument({u2y, n}, "u2ty"));
    const size_t rows = k + n;
    std::vector<double> x(rows * p), y(rows);
    std::copy_n(u1x, k * p, x.begin());
    std::copy_n(u2x, n * p, x.begin() + static_cast<ptrdiff_t>(k * p));
    std::copy_n(u1y, k, y.begin());
    std::copy_n(u2y, n, y.begin() + static_cast<ptrdiff_t>(k));
    // The scale uses n, the sample count, not the k + n stacked rows.
    TV_ASSIGN(ColumnSpaceData cs, column_space_data(x, rows, p, y, n, "u1tx", "u1ty"));
    LowRankColumnSpace out;
    out.k = k;
    out.n = n;
    out.rank = cs.rank;
    const size_t r = cs.rank;
    // The basis is row-major rows × rank, so its first k·rank values are the k rows of the U1
    // block.
    out.u1x.assign(cs.x.begin(), cs.x.begin() + static_cast<ptrdiff_t>(k * r));
    out.u2x.assign(cs.x.begin() + static_cast<ptrdiff_t>(k * r), cs.x.end());
    out.u1y.assign(cs.y.begin(), cs.y.begin() + static_cast<ptrdiff_t>(k));
    out.u2y.assign(cs.y.begin() + static_cast<ptrdiff_t>(k), cs.y.end());
    out.explained = cs.explained;
    out.reml_offset = cs.reml_offset;
    return out;
}

}  // namespace tavrel
