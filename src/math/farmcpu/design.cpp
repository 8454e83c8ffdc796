/*
 * Prepares the least-squares pieces of a FarmCPU scan. farmcpu_fixed_effects replaces the caller's
 * X and y with an orthonormal basis and y's residual on it. build_design_matrix lays X0 and the
 * decoded pseudo-QTN dosages side by side. design_xtx and xtx_pseudo_inverse then turn that design
 * into X'X and its pseudo-inverse.
 */
#include "math/farmcpu/design.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/checked.hpp"
#include "math/linalg/fixed_effects.hpp"
#include "math/linalg/qr.hpp"

namespace tavrel {

Result<FarmCpuFixedEffects> farmcpu_fixed_effects(std::span<const double> y, std::span<const double> x, size_t n,
                                                  size_t p, std::string_view y_name, std::string_view x_name) {
    // y is checked before x, so a trait with non-finite values reports its own name even when x is
    // also bad.
    TV_TRY(check_finite_argument(y, y_name));
    TV_ASSIGN(FixedEffects fe, fixed_effects_basis(x, n, p, x_name));
    FarmCpuFixedEffects out;
    // An exact zero residual, instead of rounding noise, makes a fully explained trait fit
    // perfectly downstream.
    if (fixed_effects_explain(fe, y)) out.y.assign(n, 0.0);
    else out.y = fixed_effects_residual(fe, y);
    out.rank = fe.rank;
    // fe is not read after this, so its basis buffer is moved into the result.
    out.basis = std::move(fe.q);
    return out;
}

Result<std::vector<double>> build_design_matrix(std::span<const double> x0, size_t n, size_t q0,
                                                std::span<const uint64_t> pseudo_qtns,
                                                const PackedMarkerSource& markers) {
    const std::optional<size_t> x0_len = checked_mul(n, q0);
    // checked_mul keeps an overflowing n·q0 from matching a short x0 by wrap-around.
    if (!x0_len || x0.size() != *x0_len) return runtime_error(std::string(kMsgBaseXShape));
    const size_t k = pseudo_qtns.size();
    // Overflow of q0 + k is reported as a memory error, like an allocation that cannot be held.
    const std::optional<size_t> q = checked_add(q0, k);
    if (!q) return memory_error("design matrix: buffer size overflows");
    TV_ASSIGN(const size_t elems, buffer_elems(n, *q, "design matrix"));
    TV_ASSIGN(std::vector<double> x, try_alloc_vector<double>(elems, "design matrix"));
    // Each X0 row is copied into the start of its design row of stride q; columns q0 onward are
    // filled next from the decoded dosages.
    for (size_t r = 0; r < n; ++r) std::copy_n(x0.data() + r * q0, q0, x.data() + r * *q);
    if (k > 0) {
        TV_ASSIGN(const std::vector<double> g, decode_packed_columns_f64(markers, pseudo_qtns));
        // The decoder's rows follow its sample list; the design has one row per sample of the same list.
        const size_t rows = std::min(n, markers.sample_idx.size());
        for (size_t r = 0; r < rows; ++r) std::copy_n(g.data() + r * k, k, x.data() + r * *q + q0);
    }
    return x;
}

std::vector<double> design_xtx(std::span<const double> x, size_t n, size_t q) {
    // Starts from zeros and adds one outer product per row. Entries (i, j) and (j, i) get the same
    // products in the same order, so the result is exactly symmetric.
    std::vector<double> a(q * q, 0.0);
    for (size_t r = 0; r < n; ++r) {
        const double* xr = x.data() + r * q;
        for (size_t i = 0; i < q; ++i) {
            const double xi = xr[i];
            double* ai = a.data() + i * q;
            for (size_t j = 0; j < q; ++j) ai[j] += xi * xr[j];
        }
    }
    return a;
}

Result<std::vector<double>> xtx_pseudo_inverse(std::span<const double> a, size_t q) {
    // q = 0 returns before the SVD is run.
    if (q == 0) return std::vector<double>{};
    const SvdResult svd = svd_jacobi_square(a, q);
    // The factors' shapes are checked before pseudo_inverse_from_svd reads them as q × q and
    // length-q arrays.
    if (svd.u.size() != q * q) return runtime_error(std::string(kMsgPinvNoU));
    if (svd.vt.size() != q * q || svd.s.size() != q) return runtime_error(std::string(kMsgPinvNoVt));
    return pseudo_inverse_from_svd(svd, q);
}

}  // namespace tavrel
