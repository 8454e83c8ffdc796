// AI-REML fit of the two variance components of y = Xb + g + e, Var(y) = σg²·K + σe²·I, on data rotated into the
// eigenbasis of K = U·diag(s)·Uᵀ: `s` the n eigenvalues, `xcov` = UᵀX (n×p, row-major), `y_rot` = Uᵀy. In that
// basis V = diag(s_i·σg² + σe²) is diagonal, so every step costs O(n·p²) and no n×n matrix is formed.
//
// Every value is summed in sample (index) order and every small matrix product in column order, so a fit is
// reproducible bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgAiRemlNotMoreSamples = "ai_reml_null_from_spectral: n must be > p_cov";
inline constexpr std::string_view kMsgAiRemlMaxIterZero = "ai_reml_null_from_spectral: max_iter must be > 0";
inline constexpr std::string_view kMsgAiRemlYNonFinite = "ai_reml_null_from_spectral: y contains non-finite values";
inline constexpr std::string_view kMsgAiRemlSNonFinite = "ai_reml_null_from_spectral: s contains non-finite values";
inline constexpr std::string_view kMsgAiRemlInitFailed = "AIREML init failed";

// Replacements of a `tol` or `min_var` that is not finite and > 0.
inline constexpr double kAiRemlDefaultTol = 1e-6;
inline constexpr double kAiRemlDefaultMinVar = 1e-12;

// One evaluation of the model at θ = (σg², σe²). It keeps a view of the xcov it was made from, which must outlive
// it.
struct AiRemlState {
    size_t n = 0, p = 0;
    std::span<const double> x;  // xcov, n×p row-major
    std::vector<double> w;      // n: 1 / (s_i·σg² + σe²)
    std::vector<double> c_inv;  // p×p row-major: (XᵀWX)⁻¹, column j solved with the unit vector e_j
    std::vector<double> beta;   // p
    std::vector<double> py;     // n: P·y = w_i·r_i with r = y − X·β̂
    double ypy = 0.0;
    double reml = 0.0, ml = 0.0;
};

// The state at (sigma_g, sigma_e), or none when a component is not finite and > 0, p >= n, some s_i·σg² + σe² is
// not finite and > 0, the normal matrix XᵀWX is not positive definite, or yᵀPy is not finite and > 0. s and
// y_rot hold at least n values, xcov at least n·p.
std::optional<AiRemlState> aireml_state_eval(std::span<const double> s, std::span<const double> xcov,
                                             std::span<const double> y_rot, size_t n, size_t p, double sigma_g,
                                             double sigma_e);

// P·z with P = W − W·X·C·XᵀW (W·z when p = 0); z holds n values.
std::vector<double> aireml_apply_p(const AiRemlState& state, std::span<const double> z);

// trace(P·D) for D = diag(d): Σ d_i·w_i − trace(C·M), M = Σ d_i·w_i²·x_i·x_iᵀ; d holds n values (d = s gives
// trace(P·K), d = 1 gives trace(P)).
double aireml_trace_pd(const AiRemlState& state, std::span<const double> d);

// The result of ai_reml_null_f64: lbd = σe²/σg² (as (c·ρ)/c), the profile ML and REML log-likelihoods of the
// reported state, c = yᵀPy/(n − p), c·ρ, the iteration count and whether the relative change fell below tol.
struct AiRemlNullFit {
    double lbd = 0.0, ml = 0.0, reml = 0.0, c = 0.0, c_rho = 0.0;
    uint64_t iterations = 0;
    bool converged = false;
};

// The AI iteration on an orthonormal basis of xcov's column space (a redundant column dropped; n − p counts the
// rank) and on y_rot's residual on it, in units of the residual's root mean square σ; the likelihoods come back in
// the caller's units and on xcov itself (REML with −½·log det(xcovᵀxcov) of the kept columns). The start is
// σg² = σe² = max(min_var, var(r)/2) for the residual r in those units (0.5 when its sample variance is not finite
// and > 0), with step halving and the floor min_var on both components in those units (min_var·σ² in the
// caller's). Errors, in this order: RuntimeError for p >= n, max_iter = 0, a non-finite y_rot value, a non-finite s
// value; ValueError "xcov contains non-finite values"; RuntimeError kMsgAiRemlInitFailed for a y_rot that xcov
// explains to rounding or a start state that cannot be evaluated. A numeric failure after the start ends the fit,
// not converged, at the last accepted state.
Result<AiRemlNullFit> ai_reml_null_from_spectral(std::span<const double> s, std::span<const double> xcov,
                                                 std::span<const double> y_rot, size_t n, size_t p,
                                                 uint64_t max_iter, double tol, double min_var);

}  // namespace tavrel
