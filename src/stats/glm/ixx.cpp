#include <algorithm>
#include <cmath>
#include <string>

#include "math/linalg/qr.hpp"
#include "stats/glm/glm.hpp"

namespace tavrel {

namespace {

// R⁺ = V·S⁺·Uᵀ, where S⁺ inverts the singular values above 1e-12·max(1, s_max) and drops the others.
std::vector<double> pseudo_inverse_of_r(std::span<const double> r, size_t q) {
    const SvdResult svd = svd_jacobi_square(r, q);
    double s_max = 0.0;
    for (const double s : svd.s)
        if (!std::isnan(s) && s > s_max) s_max = s;
    const double tol = 1e-12 * std::max(1.0, s_max);
    std::vector<double> inv_s(q, 0.0);
    for (size_t k = 0; k < q; ++k)
        if (svd.s[k] > tol && std::isfinite(svd.s[k])) inv_s[k] = 1.0 / svd.s[k];
    // (V·S⁺)[i][k] = Vᵀ[k][i]·inv_s[k]; then times Uᵀ.
    std::vector<double> out(q * q, 0.0);
    for (size_t i = 0; i < q; ++i)
        for (size_t j = 0; j < q; ++j) {
            double acc = 0.0;
            for (size_t k = 0; k < q; ++k) acc += svd.vt[k * q + i] * inv_s[k] * svd.u[j * q + k];
            out[i * q + j] = acc;
        }
    return out;
}

}  // namespace

Result<std::vector<double>> ixx_from_x_qr(std::span<const double> x, size_t n, size_t q0) {
    if (q0 == 0) return runtime_error(std::string(kMsgXZeroColumns));
    if (n > x.size() / q0 || x.size() != n * q0) return runtime_error(std::string(kMsgXShapeMismatch));
    if (n <= q0)
        return runtime_error("n too small for LM design: n=" + std::to_string(n) + ", q0=" + std::to_string(q0));
    const std::vector<double> r = householder_qr_r(x, n, q0);
    std::vector<double> z = upper_triangular_inverse(r, q0);
    if (z.empty()) z = pseudo_inverse_of_r(r, q0);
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
