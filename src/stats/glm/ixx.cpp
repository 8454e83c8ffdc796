#include <string>

#include "math/linalg/qr.hpp"
#include "stats/glm/glm.hpp"

namespace tavrel {

Result<std::vector<double>> ixx_from_x_qr(std::span<const double> x, size_t n, size_t q0) {
    if (q0 == 0) return runtime_error(std::string(kMsgXZeroColumns));
    if (n > x.size() / q0 || x.size() != n * q0) return runtime_error(std::string(kMsgXShapeMismatch));
    if (n <= q0)
        return runtime_error("n too small for LM design: n=" + std::to_string(n) + ", q0=" + std::to_string(q0));
    const std::vector<double> r = householder_qr_r(x, n, q0);
    std::vector<double> z = upper_triangular_inverse(r, q0);
    if (z.empty()) z = pseudo_inverse_from_svd(svd_jacobi_square(r, q0), q0);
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
