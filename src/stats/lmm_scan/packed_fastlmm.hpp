// The FaST-LMM scans of the packed genotype matrix: one variance ratio λ for every variant, fitted once by REML on
// the null model (or given), then every selected variant decoded, centred, rotated by U' and tested at λ by the
// fixed-ratio test. To an array (fastlmm_assoc_packed_f32) or to an association table through the writer thread
// (fastlmm_assoc_packed_f32_to_tsv; also the fastlmm route of the GWAS driver).
//
// The caller hands in unrotated y and X and the eigenvectors u (n_samples × k) of the kinship over all packed
// samples. U' is read from the first n columns of u at the selected rows: with a sample subset, those columns must
// be an orthonormal eigenbasis of the selected samples' kinship.
//
// A call: the checks in their order (the first failure ends it; NaN or inf in y or x is a ValueError naming it), X
// = [1 | x] and y by their column space in float64 (stats/lmm/column_space.hpp), U' gathered, U' times the basis and
// y's residual, the null fit; then the
// scan on the block pipeline (decode on the default pool, rotation on the default pool, tests on the chosen pool),
// with Ctrl+C polled after every block (spaced by time) and progress reported after every progress_every rows; the table is
// written under a temporary name and renamed over out_tsv only when complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/interact.hpp"
#include "math/bedmath/bedmath.hpp"
#include "stats/glm/scan.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgTolPositive = "tol must be positive and finite";
inline constexpr std::string_view kMsgTauFinite = "tau must be finite and >= 0";
inline constexpr std::string_view kMsgYEmpty = "y must not be empty";
inline constexpr std::string_view kMsgUNoComponent = "u must have at least 1 component";
inline constexpr std::string_view kMsgSTauNonFinite = "invalid s/tau produced non-finite values";
inline constexpr std::string_view kMsgUOrder = "u must be contiguous (C-order)";
inline constexpr std::string_view kMsgXOrder = "x must be contiguous (C-order)";
inline constexpr std::string_view kMsgFixedLbd = "fixed_lbd must be finite and > 0 when provided";
inline constexpr std::string_view kMsgFixedMl0 = "fixed_ml0 must be finite when provided";
inline constexpr std::string_view kMsgInvalidLambda = "invalid fixed lambda in packed fastlmm";
inline constexpr std::string_view kMsgPackedNonPositive = "non-positive s[i] + lbd in packed fastlmm";
inline constexpr std::string_view kMsgPackedNotSpd = "X'WX not SPD in packed fastlmm";
inline constexpr std::string_view kMsgPackedDf = "invalid df <= 0 in packed fastlmm";
inline constexpr std::string_view kFastlmmTimingSwitch = "TQ_FASTLMM_PACKED_STAGE_TIMING";

// A two-dimensional argument as the checks see it: its row-major data when C-contiguous.
template <class T>
struct CMatrixArg {
    const T* data = nullptr;
    size_t rows = 0, cols = 0;
    bool c_contiguous = true;
};

// fastlmm_assoc_packed_f32 (packed, n_samples, row_flip, row_maf and sample_indices in the PackedMatrixArgs base).
struct FastlmmAssocPackedF32Args : PackedMatrixArgs {
    CMatrixArg<float> u;
    ArrayArg<float> s;
    ArrayArg<double> y;
    std::optional<CMatrixArg<double>> x;
    std::optional<ArrayArg<int64_t>> row_indices;
    double low = -5.0;
    double high = 5.0;
    uint64_t max_iter = 50;
    double tol = 0.01;
    double tau = 0.0;
    uint64_t threads = 0;
    std::string model = "add";
    uint64_t progress_every = 0;
    std::optional<double> fixed_lbd;
    std::optional<double> fixed_ml0;
};

// fastlmm_assoc_packed_f32_to_tsv: the table texts hold one entry per selected row.
struct FastlmmAssocPackedF32ToTsvArgs : FastlmmAssocPackedF32Args, AssocTsvMeta {
    std::string out_tsv;
};

// The null model of a call: λ, and the ML and REML log-likelihoods there.
struct FastlmmNullValues {
    double lbd = 0.0;
    double ml0 = 0.0;
    double reml0 = 0.0;
};

struct FastlmmPackedArrayResult {
    FastlmmNullValues null;
    std::vector<double> values;  // m × 4, row-major: beta, se, pwald, plrt
    size_t rows = 0;
};

Result<FastlmmPackedArrayResult> run_fastlmm_assoc_packed(const FastlmmAssocPackedF32Args& a, Interaction& inter);
Result<FastlmmNullValues> run_fastlmm_assoc_packed_to_tsv(const FastlmmAssocPackedF32ToTsvArgs& a,
                                                          Interaction& inter);

}  // namespace tavrel
