#include <string>

#include "math/linalg/fixed_effects.hpp"
#include "math/linalg/qr.hpp"
#include "stats/glm/glm.hpp"

namespace tavrel {

namespace {

// The pseudo-inverse of X'X for a design of rank r < q0 from its column space: X = Q·B with B = QᵀX (r × q0, of full
// row rank), so X'X = BᵀB = U·S²·Uᵀ for the thin SVD Bᵀ = U·S·Vᵀ (U q0 × r), and its pseudo-inverse is U·S⁻²·Uᵀ.
// Every singular value of B is kept: the rank decision is the basis's, relative to each column's own length.
std::vector<double> pseudo_inverse_of_normal_matrix(const FixedEffects& fe, std::span<const double> x) {
    const size_t n = fe.n, q0 = fe.p, r = fe.rank;
    std::vector<double> bt(q0 * r, 0.0);  // Bᵀ, q0 × r: bt[j·r + k] = Σᵢ Q[i][k]·X[i][j]
    for (size_t i = 0; i < n; ++i) {
        const double* qi = fe.q.data() + i * r;
        const double* xi = x.data() + i * q0;
        for (size_t j = 0; j < q0; ++j)
            for (size_t k = 0; k < r; ++k) bt[j * r + k] += qi[k] * xi[j];
    }
    std::vector<double> ixx(q0 * q0, 0.0);
    if (r == 0) return ixx;
    const SvdResult svd = svd_jacobi_thin(bt, q0, r);
    std::vector<double> inv_s2(r);
    for (size_t k = 0; k < r; ++k) inv_s2[k] = 1.0 / (svd.s[k] * svd.s[k]);
    // Entry (i, j) and (j, i) are the same products in the same order: the result is exactly symmetric.
    for (size_t i = 0; i < q0; ++i)
        for (size_t j = 0; j < q0; ++j) {
            double acc = 0.0;
            for (size_t k = 0; k < r; ++k) acc += svd.u[i * r + k] * svd.u[j * r + k] * inv_s2[k];
            ixx[i * q0 + j] = acc;
        }
    return ixx;
}

}  // namespace

Status check_ixx_design(std::span<const double> x, size_t n, size_t q0) {
    if (q0 == 0) return runtime_error(std::string(kMsgXZeroColumns));
    if (n > x.size() / q0 || x.size() != n * q0) return runtime_error(std::string(kMsgXShapeMismatch));
    if (n <= q0)
        return runtime_error("n too small for LM design: n=" + std::to_string(n) + ", q0=" + std::to_string(q0));
    return {};
}

Result<std::vector<double>> ixx_from_x_qr(std::span<const double> x, size_t n, size_t q0, std::string_view x_name) {
    TV_TRY(check_ixx_design(x, n, q0));
    TV_ASSIGN(const FixedEffects fe, fixed_effects_basis(x, n, q0, x_name));
    if (!fe.full_rank()) return pseudo_inverse_of_normal_matrix(fe, x);
    const std::vector<double> r = householder_qr_r(x, n, q0);
    const std::vector<double> z = upper_triangular_inverse(r, q0);
    if (z.empty()) return pseudo_inverse_of_normal_matrix(fe, x);  // a zero pivot the column test let through
    // Z·Zᵀ: entry (i, j) and (j, i) are the same products in the same order, so the result is exactly symmetric.
    std::vector<double> ixx(q0 * q0);
    for (size_t i = 0; i < q0; ++i)
        for (size_t j = 0; j < q0; ++j) {
            double acc = 0.0;
            for (size_t k = 0; k < q0; ++k) acc += z[i * q0 + k] * z[j * q0 + k];
            ixx[i * q0 + j] = acc;
        }
    return ixx;
}

}  // namespace tavrel
