// The low-rank (FaST-LMM) chunk scans: every variant of a chunk tested under y = Xb + g + e with the kinship
// represented by its k leading eigenpairs, K ≈ U1·diag(s)·U1ᵀ. Inside the span of U1 component i has variance
// proportional to s_i + λ; every direction of the complement has variance proportional to λ, so the complement
// enters only through sums over its n sample coordinates (X − U1·U1ᵀX, y − U1·U1ᵀy, g − U1·U1ᵀg).
//
// Two scans: the fixed-ratio scan (λ given; one GLS fit per variant with its own (p+1)² normal matrix) and the
// REML scan (raw dosages coded and projected here, λ searched per variant by the bounded Brent search).
// Both take the covariates by their column space once per call (stats/lmm/column_space.hpp: the basis of the stack
// [U1ᵀX; U2X] and the residual of y, NaN or inf in u1tx, u2tx, u1ty or u2ty a ValueError naming it, after the
// shape checks). Variants are independent and every sum runs in a fixed order, so results do not depend on
// `threads`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "io/gfcore/qc.hpp"
#include "stats/lmm/fastlmm.hpp"

namespace tavrel {

// Messages of the two scans' own checks; those shared with the low-rank null fit are in stats/lmm/fastlmm.hpp,
// those shared with the fixed-ratio test on rotated data in variant_tests.hpp.
inline constexpr std::string_view kFlmAssocColumns = "u1tx/u2tx must have same column count";
inline constexpr std::string_view kFlmAssocU2tyLen = "u2ty len must equal u2tx rows";
inline constexpr std::string_view kFlmU1snpShape = "u1tsnp_chunk must be (m, k)";
inline constexpr std::string_view kFlmU2snpShape = "u2tsnp_chunk must be (m, n)";
inline constexpr std::string_view kFlmSnpRows = "u1tsnp_chunk and u2tsnp_chunk must have same row count";
inline constexpr std::string_view kFlmNTooSmall = "n must be > p+1";
inline constexpr std::string_view kFlmU1tShape = "u1t must have shape (k, n) where k=len(s), n=len(u2ty)";
inline constexpr std::string_view kFlmSnpShape = "snp_chunk must have shape (m, n) where n=len(u2ty)";

// A borrowed two-dimensional argument: its first element, its shape, and whether its elements lie in row-major
// order at `data` (the fixed-ratio scan refuses other layouts; the REML scan is handed row-major copies).
template <class T>
struct MatrixArg {
    const T* data = nullptr;
    size_t rows = 0;
    size_t cols = 0;
    bool c_order = true;
};

// The result of a scan: m rows of beta, se, p_wald and, with `nullml`, p_lrt (row-major).
struct FastLmmChunkTable {
    std::vector<double> values;
    size_t rows = 0;
    size_t cols = 0;
};

// ---- fixed-ratio scan -----------------------------------------------------------------------------------------

struct FastlmmAssocChunkArgs {
    std::span<const double> s, u1ty, u2ty;
    MatrixArg<double> u1tx, u2tx;
    double log10_lbd = 0.0;
    MatrixArg<float> u1tsnp_chunk, u2tsnp_chunk;
    uint64_t threads = 0;
    std::optional<double> nullml;
};

// What every variant of a fixed-ratio call shares: the borrowed inputs (row-major) and the per-call quantities.
struct FastLmmAssocFixed {
    const double* u1x = nullptr;  // k × p
    const double* u2x = nullptr;  // n × p
    const double* u1y = nullptr;  // k
    const double* u2y = nullptr;  // n
    size_t k = 0, n = 0, p = 0;
    double q = 0.0;         // 1/λ: every division by λ is a multiplication by it
    std::vector<double> w;  // 1/(s_i + λ), k values
    std::vector<double> b;  // XᵀWX without ridge, p × p (both triangles)
    std::vector<double> c;  // XᵀWy, p values
    double lv = 0.0;        // ln det(K + λI) in the low-rank form
    double c_ml = 0.0;      // the ML constant of n samples
    double df = 0.0;        // n − p − 1
};

// The per-task buffers of the fixed-ratio test, zero-filled when made (p covariates, p + 1 design columns).
struct FastLmmAssocScratch {
    explicit FastLmmAssocScratch(size_t p)
        : a((p + 1) * (p + 1), 0.0), rhs(p + 1, 0.0), beta(p + 1, 0.0), unit(p + 1, 0.0), inv_col(p + 1, 0.0),
          e1(p, 0.0), e2(p, 0.0) {}
    std::vector<double> a, rhs, beta, unit, inv_col, e1, e2;
};

// One variant (a = U1ᵀg, k values; r = g − U1·a, n values) fitted at the call's λ; writes beta, se, p_wald and,
// with nullml, p_lrt into `row`. Allocates nothing.
void fastlmm_fixed_ratio_variant_test(const float* a, const float* r, const FastLmmAssocFixed& f,
                                      FastLmmAssocScratch& scratch, std::optional<double> nullml, double* row);

// The whole call: checks, per-call quantities, then the parallel scan. Needs no interpreter lock.
Result<FastLmmChunkTable> run_fastlmm_assoc_chunk_f32(const FastlmmAssocChunkArgs& a);

// ---- REML scan ------------------------------------------------------------------------------------------------

// Every array row-major (the adapter hands over copies of other layouts); `snp_chunk` holds raw dosages (m × n)
// and `u1t` = U1ᵀ (k × n).
struct FastlmmRemlChunkArgs {
    std::span<const double> s, u1ty, u2ty;
    MatrixArg<double> u1tx, u2tx;
    MatrixArg<float> snp_chunk, u1t;
    double low = 0.0;
    double high = 0.0;
    uint64_t max_iter = 50;
    double tol = 1e-2;
    uint64_t threads = 0;
    std::optional<double> nullml;
    std::string model = "add";
};

// What every variant of a REML call shares, read-only.
struct FastLmmRemlShared {
    FastLmmNullData data;
    GeneticModel model = GeneticModel::Add;
    const float* snp = nullptr;  // m × n
    const float* u1t = nullptr;  // k × n
    double low = 0.0, high = 0.0, tol = 0.0;
    uint64_t max_iter = 0;
    std::optional<double> nullml;
    double nu = 0.0, c_reml = 0.0, n_f = 0.0, c_ml = 0.0;
};

// The per-task scratch of the REML test: the kernels' workspace for p + 1 design columns, U2Xᵀr (p), the coded
// variant g (n), a = U1ᵀg (k) and r = g − U1·a (n). Every test overwrites all of it.
struct FastLmmChunkScratch {
    FastLmmWorkspace ws;
    std::vector<double> u2xtr;
    std::vector<float> g, a, r;
};
Result<FastLmmChunkScratch> fastlmm_chunk_scratch_new(size_t k, size_t p, size_t n);

struct FastLmmRemlRow {
    double beta, se, p_wald;
    double p_lrt;  // 0 without nullml
};

// Variant i: coded, projected, its λ searched, refitted at the optimum. Allocates nothing.
FastLmmRemlRow fastlmm_reml_variant_test(size_t i, const FastLmmRemlShared& shared, FastLmmChunkScratch& scratch);

// The whole call: checks, shared data, a pool of exactly `threads` for the call, then the parallel scan. Needs no
// interpreter lock.
Result<FastLmmChunkTable> run_fastlmm_reml_chunk_f32(const FastlmmRemlChunkArgs& a);

}  // namespace tavrel
