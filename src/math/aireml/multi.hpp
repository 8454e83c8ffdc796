// Average-information REML with several dense kernels: the variance components θ_1 … θ_q of the kernels K_k and
// θ_e of an independent residual in Var(y) = θ_1·K_1 + … + θ_q·K_q + θ_e·I, on the unrotated data.
//
// Every evaluation of a θ factorises the full n×n matrix V (LAPACK through math/linalg/lapack.hpp). The traces of
// the REML score are exact up to kAiRemlExactTraceMaxN samples (or always, with no probes) and estimated with
// random ±1 probes above. The residual kernel I is never formed: θ_e goes onto V's diagonal, its trace term is
// trace(V⁻¹) and I·Py = Py.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace tavrel {

inline constexpr const char* kMsgKStackShape = "k_stack must be (q, n, n)";
inline constexpr const char* kMsgKStackEmpty = "k_stack requires at least one kernel";
inline constexpr const char* kMsgYLength = "len(y) must equal n in k_stack";
inline constexpr const char* kMsgXcovRows = "xcov.n_rows must equal n in k_stack";
inline constexpr const char* kMsgXcovNoColumn = "xcov must have at least one column";
inline constexpr const char* kMsgXcovTooWide = "n must be > p in xcov";

// Up to this many samples the traces are exact whatever the number of probes.
inline constexpr size_t kAiRemlExactTraceMaxN = 768;

// The options of ai_reml_multi_f64, defaults as member initialisers. tol and min_var that are not finite and > 0
// are replaced by 1e-6 and 1e-12. min_var is the floor of every component in the fit's working units: in the
// caller's units the residual's floor is min_var·σ² and a kernel's min_var·σ²/d_k, with σ² the mean square of y's
// residual on X and d_k the kernel's mean diagonal (so the default is the old absolute 1e-12 for a trait of unit
// variance and a relationship matrix of unit diagonal, and scales with both).
struct AiRemlMultiOptions {
    uint64_t max_iter = 100;
    double tol = 1e-6;
    double min_var = 1e-12;
    uint64_t trace_probes = 8;
    uint64_t trace_seed = 42;
};

// The data of one fit: q kernels of n×n, the xcov_rows×p design X (row-major, row j = sample j) and y.
struct AiRemlMultiData {
    size_t q = 0, n = 0, p = 0, xcov_rows = 0;
    // Writes kernel k (0-based) in logical row-major order into dst (n·n values).
    std::function<void(size_t k, double* dst)> copy_kernel;
    std::span<const double> xcov;
    std::span<const double> y;
};

struct AiRemlMultiFit {
    std::vector<double> theta;  // q + 1: the kernels' components in order, the residual last
    double ml = 0.0;
    double reml = 0.0;
    uint64_t iterations = 0;
    bool converged = false;
};

// The first two input checks (a stack of shape (q, rows, cols)): kMsgKStackShape, then kMsgKStackEmpty.
Status check_ai_reml_multi_kernels(size_t q, size_t rows, size_t cols);
// The remaining checks, in order: kMsgYLength, kMsgXcovRows, kMsgXcovNoColumn, kMsgXcovTooWide.
Status check_ai_reml_multi_design(size_t n, size_t y_len, size_t x_rows, size_t x_cols);

// The fit. Runs every check first (RuntimeError with the messages above, then ValueError "y contains non-finite
// values" and "xcov contains non-finite values"); sizes that cannot be allocated give MemoryError. Numeric trouble
// never fails: it ends the fit with converged false. The fit sees X only through its column space (a redundant
// column is dropped and the degrees of freedom count the rank) and y only through its residual on it; a y that X
// explains to rounding ends at the start values, as an exact fit does. Kernels enter in units of their mean
// diagonal, so θ_k scales as 1/c and nothing else changes when kernel k is multiplied by c; y·c scales θ by c².
Result<AiRemlMultiFit> run_ai_reml_multi_f64(const AiRemlMultiData& data, const AiRemlMultiOptions& options);

// Fills `out` with the probe entries ±1 of a stochastic-trace fit (m vectors of n, probe j at j·n), drawn from SeededRng seeded with `seed`, one 64-bit output per entry in order: −1 when (x >> 11)·2⁻⁵³ < 0.5,
// else +1.
void fill_ai_reml_trace_probes(uint64_t seed, std::span<double> out);

}  // namespace tavrel
