// The pieces every randomized SVD shares: settings, checkpoint lines, the test matrix and the thin SVD.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "base/checked.hpp"
#include "base/env.hpp"
#include "base/rng.hpp"
#include "io/gfreader/bed_load.hpp"
#include "math/eigh/eigh.hpp"
#include "math/linalg/linalg.hpp"
#include "stats/adamixture/rsvd.hpp"

namespace tavrel::admx {

size_t rsvd_tile_width() {
    const auto v = env_get_utf8(kRsvdTileEnv);
    if (!v) return kRsvdDefaultTile;
    const auto parsed = parse_u64(trim_unicode_ws(*v));
    if (!parsed || *parsed > SIZE_MAX) return kRsvdDefaultTile;
    return *parsed == 0 ? 1 : static_cast<size_t>(*parsed);
}

bool rsvd_switch_on(const char* name) {
    const auto v = env_get_utf8(name);
    if (!v) return false;
    const std::string t = ascii_lower(trim_unicode_ws(*v));
    return !(t.empty() || t == "0" || t == "no" || t == "off" || t == "false");
}

void rsvd_debug_line(const std::string& label, const std::string& detail) {
    if (!rsvd_switch_on(kRsvdDebugEnv) && !rsvd_switch_on(kPcaDebugEnv)) return;
    const std::string line = "[RSVD-DEBUG] " + label + " rss=NA rss_kind=unavailable " + detail + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    (void)std::fflush(stderr);
}

std::string format_f32_buffer_size(uint64_t n) { return format_byte_size(saturating_mul(n, 4)); }

Result<std::vector<float>> gaussian_test_matrix(size_t rows, size_t cols, uint64_t seed) {
    TV_ASSIGN(const size_t len, buffer_elems(rows, cols, "test matrix"));
    TV_ASSIGN(std::vector<float> out, try_alloc_vector<float>(len, "test matrix"));
    SeededRng rng = SeededRng::seed(seed);
    for (float& x : out) x = static_cast<float>(standard_normal(rng));
    return out;
}

Result<ThinSvd> thin_svd_gram(std::span<const float> m, size_t rows, size_t cols, bool want_u, const RowPoll& poll) {
    if (rows == 0 || cols == 0) return runtime_error(kThinSvdShapeText);
    const auto want = checked_mul(rows, cols);
    if (!want || m.size() != *want)
        return runtime_error("matrix buffer size mismatch in thin SVD: len=" + std::to_string(m.size()) +
                             ", expected=" + std::to_string(want.value_or(SIZE_MAX)));
    TV_ASSIGN(const size_t g_len, buffer_elems(cols, cols, "thin SVD Gram matrix"));
    TV_ASSIGN(std::vector<double> g, try_alloc_vector<double>(g_len, "thin SVD Gram matrix"));
    std::vector<double> row(cols);
    for (size_t r = 0; r < rows; ++r) {
        if (poll && r % 1024 == 0) TV_TRY(poll());
        const float* x = m.data() + r * cols;
        for (size_t a = 0; a < cols; ++a) row[a] = static_cast<double>(x[a]);
        for (size_t a = 0; a < cols; ++a) {
            double* ga = g.data() + a * cols;
            const double xa = row[a];
            for (size_t b = 0; b <= a; ++b) ga[b] += row[b] * xa;
        }
    }
    for (size_t a = 0; a < cols; ++a)
        for (size_t b = 0; b < a; ++b) g[b * cols + a] = g[a * cols + b];
    TV_TRY(require_finite_lapack_input(g, cols, cols, MatrixPart::Whole, "dsyevd"));
    TV_ASSIGN(SymmetricEigh eig, symmetric_eigh_f64_row_major(g, cols, EighDriver::Dsyevd, true));
    const std::vector<double>& lam = eig.eigenvalues;
    const std::vector<double>& vec = *eig.eigenvectors;
    // Largest first; equal eigenvalues keep the solver's order.
    std::vector<size_t> order(cols);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) {
        return std::strong_order(lam[i], lam[j]) > 0;
    });
    ThinSvd out;
    out.s.resize(cols);
    TV_ASSIGN(out.v, try_alloc_vector<float>(g_len, "thin SVD V"));
    // An eigenvalue at the rounding level of the largest one is no direction of the data (a sketch wider than the
    // rank of the matrix has such columns): its singular value is 0 and its U column stays 0, so U keeps only
    // orthonormal columns. Dividing by a floored singular value would blow rounding noise up to unit size and
    // beyond.
    const double lam_max = lam[order[0]];
    for (size_t j = 0; j < cols; ++j) {
        const size_t o = order[j];
        const bool kept = lam[o] > 0.0 && lam[o] > lam_max * kThinSvdRelativeFloor;
        out.s[j] = kept ? std::sqrt(static_cast<float>(std::max(lam[o], 1e-12))) : 0.0f;
        for (size_t a = 0; a < cols; ++a) out.v[a * cols + j] = static_cast<float>(vec[a * cols + o]);
    }
    if (!want_u) return out;
    TV_ASSIGN(out.u, try_alloc_vector<float>(*want, "thin SVD U"));
    std::vector<double> inv(cols);
    for (size_t j = 0; j < cols; ++j) inv[j] = out.s[j] > 1e-12f ? 1.0 / static_cast<double>(out.s[j]) : 0.0;
    std::vector<double> acc(cols);
    for (size_t r = 0; r < rows; ++r) {
        const float* x = m.data() + r * cols;
        std::fill(acc.begin(), acc.end(), 0.0);
        for (size_t a = 0; a < cols; ++a) {
            const double xa = static_cast<double>(x[a]);
            const float* va = out.v.data() + a * cols;
            for (size_t j = 0; j < cols; ++j) acc[j] += static_cast<double>(va[j]) * xa;
        }
        float* u = out.u.data() + r * cols;
        for (size_t j = 0; j < cols; ++j) u[j] = static_cast<float>(acc[j] * inv[j]);
    }
    return out;
}

}  // namespace tavrel::admx
