// GBLUP by REML: y = 1μ + g + e, Var(g) = σ²g·K, the variance ratio δ = σ²e/σ²g searched over log10 δ between
// `low` and `high`. Two paths give the same model: on the eigendecomposed training GRM (K the method-1 GRM of the
// training samples, n × n), or in marker space (math/FaST) when the m kept markers are fewer than the n training
// samples. Both return heritability, δ̂, both log-likelihoods, variance components, training and test predictions
// and per-marker effects on the dosage scale.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/interact.hpp"
#include "stats/gs_native/input.hpp"

namespace tavrel {

inline constexpr std::string_view kMsgGEpsInvalid = "g_eps must be finite and >= 0";
inline constexpr std::string_view kMsgLowHighInvalid = "low/high must be finite and low < high";
inline constexpr std::string_view kMsgGblupTooFewSamples = "GBLUP REML requires at least 2 training samples.";
inline constexpr std::string_view kMsgGblupOptimumFailed = "GBLUP REML optimization failed to produce a valid optimum.";
// With two training samples one residual degree of freedom is left after the intercept, and the REML likelihood is
// the same at every variance ratio; with a zero centred GRM the model has no genetic variance to tell from the
// residual one. Both paths refuse both before any fit.
inline constexpr std::string_view kMsgGblupTwoSamples =
    "GBLUP REML cannot estimate h2 from 2 training samples: it needs at least 3.";
inline constexpr std::string_view kMsgGblupZeroGrm =
    "GBLUP REML cannot estimate h2: the centred relationship matrix of the training samples is zero.";
inline constexpr const char* kGblupForceGrmEnv = "TQ_GBLUP_PACKED_FORCE_GRM_EIG";
inline constexpr const char* kGblupSampleChunkEnv = "TQ_GBLUP_FAST_SAMPLE_CHUNK";

// The scalar arguments of gblup_reml_packed_bed (the arrays travel in PredictionSourceArgs).
struct GblupRemlPackedBedArgs {
    std::string prefix;
    double g_eps = 1e-8;
    double low = -6.0;
    double high = 6.0;
    uint64_t max_iter = 50;
    double tol = 1e-4;
    uint64_t block_rows = 4096;
    uint64_t threads = 0;
    bool return_variance_components = false;
    bool estimate_only = false;
    bool return_effect = false;
};

// ---- GRM path solver ------------------------------------------------------------------------------------------

struct GblupGrmEigenRequest {
    std::vector<double> y;    // n phenotypes
    std::vector<double> grm;  // K (n × n, row-major) with g_eps on the diagonal; released after the eigendecomposition
    uint64_t threads = 0;     // OpenBLAS threads; 0 means 1
    uint64_t n = 0;
    double low = -6.0, high = 6.0, tol = 1e-4;
    uint64_t max_iter = 50;
    // y is in the intercept's span up to rounding (phenotype_is_intercept_exact): fail before the search, with the
    // optimum message, rather than fit the logarithm of rounding noise
    bool exact_fit = false;
};

struct GblupGrmEigenFit {
    std::vector<double> alpha;  // (K + δ̂I)⁻¹(y - 1μ̂), training order
    std::string eigh_backend;
    double intercept = 0, delta = 0, h2 = 0;
    double ml_loglik = 0, reml_loglik = 0;
    double eigh_seconds = 0;
    double sigma_g2 = 0, sigma_e2 = 0;
};

// Runs without the interpreter lock and checks nothing with Python.
Result<GblupGrmEigenFit> gblup_reml_grm_eigen(GblupGrmEigenRequest req);

// ---- entry ----------------------------------------------------------------------------------------------------

struct GblupResult {
    std::vector<double> pred_train;
    std::vector<double> pred_test;
    double h2 = 0, delta = 0, ml_loglik = 0, reml_loglik = 0;
    std::string backend;
    double eigh_seconds = 0;
    uint64_t n_markers = 0;
    double sigma_g2 = 0, sigma_e2 = 0;
    std::vector<double> effects;
};

// Whether the training genotypes, centred as the method-1 GRM centres them, are zero up to rounding: their energy
// (K's trace times its divisor) at rounding level against the energy of the uncentred values (residual_is_rounding_zero
// of each marker's fit on the intercept, summed over the markers). K is then the zero matrix, or rounding noise.
bool centred_genotypes_vanish(double centred_energy, std::span<const double> means, size_t n);
// The scalar checks, before anything is loaded.
Status check_gblup_scalars(const GblupRemlPackedBedArgs& a);
// TQ_GBLUP_FAST_SAMPLE_CHUNK: the parsed value (0 taken as 1), else 1024.
uint64_t gblup_fast_sample_chunk();

// The whole entry after binding; runs without the interpreter lock (Ctrl+C through `inter`).
Result<GblupResult> run_gblup_reml_packed_bed(const GblupRemlPackedBedArgs& a, PredictionSourceArgs& src,
                                              Interaction& inter);

}  // namespace tavrel
