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

namespace {

// Adds the lower triangle of the Gram matrix of the first k columns of a row-major float32 matrix (rows × stride)
// into g (k × k, row-major), in double precision, rows in order (a fixed summation order).
Status accumulate_lower_gram(const float* m, size_t rows, size_t stride, size_t k, std::vector<double>& g,
                             const RowPoll& poll) {
    std::vector<double> row(k);
    for (size_t r = 0; r < rows; ++r) {
        if (poll && r % 1024 == 0) TV_TRY(poll());
        const float* x = m + r * stride;
        for (size_t a = 0; a < k; ++a) row[a] = static_cast<double>(x[a]);
        for (size_t a = 0; a < k; ++a) {
            double* ga = g.data() + a * k;
            const double xa = row[a];
            for (size_t b = 0; b <= a; ++b) ga[b] += row[b] * xa;
        }
    }
    return {};
}

// The second pass of the thin SVD, in the manner of CholeskyQR2. U = m·V·S⁻¹ loses orthogonality with the squared
// condition of the kept part of m (the Gram route), and its float32 columns are only near unit length. With R the
// Cholesky factor of UᵀU over the first `kept` columns, U·R⁻¹ is orthonormal to float32 rounding; R is upper
// triangular and near the identity, so every column keeps its direction and its singular value. A column that
// loses half or more of its squared length to the earlier ones is no direction of its own (the first pass leaves
// far less on a column above the rank rule): it and the later columns become 0 and `kept` is lowered to it.
Status reorthonormalize_columns(std::vector<float>& u, size_t rows, size_t cols, size_t& kept, const RowPoll& poll) {
    if (kept == 0) return {};
    const size_t k = kept;
    std::vector<double> g(k * k, 0.0);
    TV_TRY(accumulate_lower_gram(u.data(), rows, cols, k, g, poll));
    std::vector<double> row(k);
    // g holds the lower triangle; R (row-major, upper) is built row by row.
    std::vector<double> rf(k * k, 0.0);
    size_t good = 0;
    for (; good < k; ++good) {
        const size_t j = good;
        double d = g[j * k + j];
        for (size_t i = 0; i < j; ++i) d -= rf[i * k + j] * rf[i * k + j];
        if (!(d > 0.5 * g[j * k + j])) break;
        const double rjj = std::sqrt(d);
        rf[j * k + j] = rjj;
        for (size_t c = j + 1; c < k; ++c) {
            double e = g[c * k + j];
            for (size_t i = 0; i < j; ++i) e -= rf[i * k + j] * rf[i * k + c];
            rf[j * k + c] = e / rjj;
        }
    }
    for (size_t r = 0; r < rows; ++r) {
        float* x = u.data() + r * cols;
        for (size_t j = 0; j < good; ++j) row[j] = static_cast<double>(x[j]);
        // x·R = u, solved left to right.
        for (size_t j = 0; j < good; ++j) {
            double e = row[j];
            for (size_t i = 0; i < j; ++i) e -= row[i] * rf[i * k + j];
            row[j] = e / rf[j * k + j];
        }
        for (size_t j = 0; j < good; ++j) x[j] = static_cast<float>(row[j]);
        for (size_t j = good; j < k; ++j) x[j] = 0.0f;
    }
    kept = good;
    return {};
}

}  // namespace

Result<ThinSvd> thin_svd_gram(std::span<const float> m, size_t rows, size_t cols, bool want_u, const RowPoll& poll) {
    if (rows == 0 || cols == 0) return runtime_error(kThinSvdShapeText);
    const auto want = checked_mul(rows, cols);
    if (!want || m.size() != *want)
        return runtime_error("matrix buffer size mismatch in thin SVD: len=" + std::to_string(m.size()) +
                             ", expected=" + std::to_string(want.value_or(SIZE_MAX)));
    TV_ASSIGN(const size_t g_len, buffer_elems(cols, cols, "thin SVD Gram matrix"));
    TV_ASSIGN(std::vector<double> g, try_alloc_vector<double>(g_len, "thin SVD Gram matrix"));
    TV_TRY(accumulate_lower_gram(m.data(), rows, cols, cols, g, poll));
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
    // Rank rule. m is float32: its values carry rounding up to 2^-24 of themselves, an error matrix of spectral norm
    // up to 2^-24·‖m‖_F. A direction with a singular value no larger is at rounding level relative to m (a sketch
    // wider than the rank of the data has such columns) and counts as 0. Its Gram eigenvalue is at most
    // 2^-48·trace(G) ≤ 16·cols·2^-52 of the largest, about what the double Gram and its eigensolver resolve. Every
    // larger direction is kept, however small next to the largest: a floor far above rounding drops genuine
    // components inside the power iterations, where the Gram of a shifted product holds the squares of eigenvalue
    // ratios (a component at 1e-5 of the top eigenvalue sits at 1e-10 there).
    double trace = 0.0;
    for (size_t a = 0; a < cols; ++a) trace += g[a * cols + a];
    const double floor = kF32UnitRoundoff * kF32UnitRoundoff * trace;
    for (size_t j = 0; j < cols; ++j) {
        const size_t o = order[j];
        const bool kept = lam[o] > 0.0 && lam[o] > floor;
        out.s[j] = kept ? std::sqrt(static_cast<float>(std::max(lam[o], 1e-12))) : 0.0f;
        for (size_t a = 0; a < cols; ++a) out.v[a * cols + j] = static_cast<float>(vec[a * cols + o]);
    }
    if (!want_u) return out;
    TV_ASSIGN(out.u, try_alloc_vector<float>(*want, "thin SVD U"));
    size_t kept = 0;
    while (kept < cols && out.s[kept] > 0.0f) ++kept;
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
    TV_TRY(reorthonormalize_columns(out.u, rows, cols, kept, poll));
    for (size_t j = kept; j < cols; ++j) out.s[j] = 0.0f;
    return out;
}

}  // namespace tavrel::admx
