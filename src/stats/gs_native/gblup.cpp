// gblup_reml_packed_bed after binding: checks, the prediction input stage, the path choice, and the result stage
// of each path.
#include "stats/gs_native/gblup.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "base/checked.hpp"
#include "base/env.hpp"
#include "base/uninit.hpp"
#include "base/pool.hpp"
#include "math/FaST/gblup_fast.hpp"
#include "math/linalg/linalg.hpp"
#include "stats/grm/grm.hpp"
#include "stats/gs_native/rrblup.hpp"
#include "stats/lmm/brent.hpp"
#include "stats/packed/packed.hpp"

namespace tavrel {

namespace {

double nan_value() { return std::numeric_limits<double>::quiet_NaN(); }

// The variance and likelihood figures that both the marker-space and the GRM path report alike.
template <class Fit>
void copy_fit_summary(const Fit& fit, uint64_t n_markers, bool with_variance_components,
                      GblupResult& res) {
    res.h2 = fit.h2;
    res.delta = fit.delta;
    res.ml_loglik = fit.ml_loglik;
    res.reml_loglik = fit.reml_loglik;
    res.eigh_seconds = fit.eigh_seconds;
    res.n_markers = n_markers;
    res.sigma_g2 = with_variance_components ? fit.sigma_g2 : nan_value();
    res.sigma_e2 = with_variance_components ? fit.sigma_e2 : nan_value();
}

// The kept markers as one contiguous block of m rows in kept order (the loaded rows themselves when none was
// dropped), with flags as bools for the packed services.
struct KeptMarkers {
    UninitVector<uint8_t> copy;
    const uint8_t* packed = nullptr;
    std::unique_ptr<bool[]> flip;
    PackedInput input;  // the form the packed services check
};

Result<KeptMarkers> kept_markers(const PredictionInput& in) {
    KeptMarkers k;
    const size_t m = static_cast<size_t>(in.m), bpr = static_cast<size_t>(in.bytes_per_row);
    if (in.row_indices) {
        TV_ASSIGN(const size_t bytes, buffer_elems(m, bpr, "gblup_reml_packed_bed kept rows"));
        TV_ASSIGN(k.copy, try_alloc_uninit<uint8_t>(bytes, "gblup_reml_packed_bed kept rows"));
        for (size_t r = 0; r < m; ++r)
            std::memcpy(k.copy.data() + r * bpr, in.packed + (*in.row_indices)[r] * bpr, bpr);
        k.packed = k.copy.data();
    } else {
        k.packed = in.packed;
    }
    k.flip = std::make_unique<bool[]>(m);
    for (size_t r = 0; r < m; ++r) k.flip[r] = in.row_flip[r] != 0;
    k.input.packed = k.packed;
    k.input.rows = m;
    k.input.cols = bpr;
    k.input.n_samples = in.n_samples;
    k.input.row_flip = ArrayArg<bool>(k.flip.get(), m);
    k.input.row_maf = ArrayArg<float>(in.row_maf.data(), m);
    return k;
}

std::vector<int64_t> as_int64(const std::vector<uint64_t>& v) { return std::vector<int64_t>(v.begin(), v.end()); }

Log10DeltaMinimizer brent_search(const GblupRemlPackedBedArgs& a) {
    return [low = a.low, high = a.high, tol = a.tol, max_iter = a.max_iter](const std::function<double(double)>& f) {
        return brent_minimize_log10_lbd(f, low, high, std::nullopt, tol, max_iter).x;
    };
}

// The method-1 GRM arguments of the training samples, as the GRM path builds K.
GrmPackedArgs training_grm_args(const GblupRemlPackedBedArgs& a, const KeptMarkers& kept,
                                const std::vector<int64_t>& train) {
    GrmPackedArgs g;
    g.matrix = kept.input;
    g.sample_indices = ArrayArg<int64_t>(train.data(), train.size());
    g.method = 1;
    g.block_cols = std::max<uint64_t>(a.block_rows, 1);
    g.threads = a.threads;
    g.progress_every = 0;
    return g;
}

// `missing_dosage`: the training GRM's centring mean of each marker, the dosage a missing call takes in the K of the
// GRM path, so that both paths fit the same model on the same data.
Result<GblupResult> marker_space_path(const GblupRemlPackedBedArgs& a, PredictionInput& in, const KeptMarkers& kept,
                                      const std::vector<double>& missing_dosage, bool exact_fit, Interaction& inter) {
    GblupMarkerSpaceRequest req;
    if (a.threads > 0) {
        TV_ASSIGN(req.pool, cached_thread_pool(a.threads));
    }
    if (in.train_pred_local_indices) {
        for (uint64_t k : *in.train_pred_local_indices) req.pred_train_samples.push_back(in.train.sample_indices[k]);
    } else {
        req.pred_train_samples = in.train.sample_indices;
    }
    req.sample_chunk = gblup_fast_sample_chunk();
    req.threads = a.threads;
    req.m = in.m;
    req.n = in.train.size();
    req.train_samples = std::move(in.train.sample_indices);
    req.y = std::move(in.y_train);
    req.test_samples = std::move(in.test.sample_indices);
    req.packed = kept.packed;
    req.bytes_per_row = in.bytes_per_row;
    req.row_flip = in.row_flip.data();
    req.missing_dosage = missing_dosage.data();
    req.g_eps = a.g_eps;
    req.low = a.low;
    req.high = a.high;
    req.tol = a.tol;
    req.max_iter = a.max_iter;
    req.estimate_only = a.estimate_only;
    req.return_effect = a.return_effect;
    req.exact_fit = exact_fit;
    req.minimize = brent_search(a);
    TV_ASSIGN(GblupMarkerSpaceFit fit, gblup_marker_space_fast(req, inter));

    GblupResult res;
    res.pred_train = std::move(fit.pred_train);
    res.pred_test = std::move(fit.pred_test);
    if (a.return_effect) res.effects = std::move(fit.effects);
    res.backend = std::move(fit.backend);
    copy_fit_summary(fit, in.m, a.return_variance_components, res);
    return res;
}

// The compact cross-GRM prediction of the listed samples plus the intercept.
Result<std::vector<double>> cross_grm_predictions(const PackedInput& matrix, const std::vector<int64_t>& samples,
                                                  const std::vector<double>& m_alpha, const std::vector<double>& m_mean,
                                                  double alpha_sum, double mean_sq, double mean_malpha, double d,
                                                  uint64_t block, uint64_t threads, double intercept,
                                                  Interaction& inter) {
    CrossGrmTimesAlphaPackedArgs c;
    c.matrix = matrix;
    c.sample_indices = ArrayArg<int64_t>(samples.data(), samples.size());
    c.m_alpha = ArrayArg<double>(m_alpha.data(), m_alpha.size());
    c.m_mean = ArrayArg<double>(m_mean.data(), m_mean.size());
    c.alpha_sum = alpha_sum;
    c.mean_sq = mean_sq;
    c.mean_malpha = mean_malpha;
    c.m_var_sum = d;
    c.block_rows = block;
    c.threads = threads;
    TV_ASSIGN(std::vector<double> p, run_cross_grm_times_alpha_packed_f64(c, inter));
    for (double& v : p) v += intercept;
    return p;
}

Result<GblupResult> grm_path(const GblupRemlPackedBedArgs& a, PredictionInput& in, const KeptMarkers& kept,
                             bool exact_fit, Interaction& inter) {
    const size_t n = in.train.size();
    const size_t m = static_cast<size_t>(in.m);
    const uint64_t block = std::max<uint64_t>(a.block_rows, 1);
    const std::vector<int64_t> train = as_int64(in.train.sample_indices);

    TV_ASSIGN(GrmWithStats<double> grm, run_grm_packed_f64_with_stats(training_grm_args(a, kept, train), inter));
    if (a.g_eps > 0.0)
        for (size_t i = 0; i < n; ++i) grm.K[i * n + i] += a.g_eps;
    const double d = (std::isfinite(grm.denominator) && grm.denominator > 0.0) ? grm.denominator : 1e-12;
    std::vector<double> m_mean(m);
    for (size_t j = 0; j < m; ++j) m_mean[j] = grm.dosage_totals[j] / static_cast<double>(n);
    grm.dosage_totals = {};

    GblupGrmEigenRequest req;
    req.y = std::move(in.y_train);
    req.grm = std::move(grm.K);
    req.threads = a.threads;
    req.n = n;
    req.low = a.low;
    req.high = a.high;
    req.tol = a.tol;
    req.max_iter = a.max_iter;
    req.exact_fit = exact_fit;
    TV_ASSIGN(GblupGrmEigenFit fit, gblup_reml_grm_eigen(std::move(req)));

    // The packed products below decode a missing call as 2·row_maf: handed half of each marker's centring mean in
    // its place, they decode it as the mean itself, the value it took in K. M'α and the cross-GRM predictions then
    // use the K that was fitted (pred_train = K·α + μ̂), and the effects centre every missing call to 0.
    TV_ASSIGN(std::vector<float> half_mean, try_alloc_vector<float>(m, "gblup_reml_packed_bed centring means"));
    for (size_t j = 0; j < m; ++j) half_mean[j] = static_cast<float>(m_mean[j] * 0.5);
    PackedInput imputed = kept.input;
    imputed.row_maf = ArrayArg<float>(half_mean.data(), m);

    // M'α over the training samples, on every call.
    PackedMalphaArgs ma;
    ma.matrix = imputed;
    ma.sample_indices = ArrayArg<int64_t>(train.data(), train.size());
    ma.alpha = ArrayArg<double>(fit.alpha.data(), fit.alpha.size());
    ma.block_rows = block;
    ma.threads = a.threads;
    TV_ASSIGN(std::vector<double> m_alpha, run_packed_malpha_f64(ma, inter));
    double alpha_sum = 0.0, mean_sq = 0.0, mean_malpha = 0.0;
    for (double v : fit.alpha) alpha_sum += v;
    for (double v : m_mean) mean_sq += v * v;
    for (size_t j = 0; j < m; ++j) mean_malpha += m_mean[j] * m_alpha[j];

    GblupResult res;
    if (a.return_effect) {
        res.effects.resize(m);
        const double inv = 1.0 / std::max(d, 1e-12);
        for (size_t j = 0; j < m; ++j) res.effects[j] = (m_alpha[j] - m_mean[j] * alpha_sum) * inv;
    }
    if (!a.estimate_only) {
        TV_ASSIGN(std::vector<double> p, cross_grm_predictions(imputed, train, m_alpha, m_mean, alpha_sum, mean_sq,
                                                               mean_malpha, d, block, a.threads, fit.intercept, inter));
        if (in.train_pred_local_indices) {
            res.pred_train.reserve(in.train_pred_local_indices->size());
            for (uint64_t k : *in.train_pred_local_indices) res.pred_train.push_back(p[k]);
        } else {
            res.pred_train = std::move(p);
        }
        if (!in.test.sample_indices.empty()) {
            const std::vector<int64_t> test = as_int64(in.test.sample_indices);
            TV_ASSIGN(res.pred_test, cross_grm_predictions(imputed, test, m_alpha, m_mean, alpha_sum, mean_sq,
                                                           mean_malpha, d, block, a.threads, fit.intercept, inter));
        }
    }
    res.backend = std::move(fit.eigh_backend);
    copy_fit_summary(fit, in.m, a.return_variance_components, res);
    return res;
}

// The fit of y / unit, reported in the units of y: variance components by unit², effects and predictions by unit,
// and the log-likelihoods by the Jacobian of the change of units (−n·ln unit for ML; REML has n − 1 dimensions).
void report_in_phenotype_units(GblupResult& r, double unit, size_t n) {
    if (unit == 1.0) return;
    for (double& v : r.pred_train) v *= unit;
    for (double& v : r.pred_test) v *= unit;
    for (double& v : r.effects) v *= unit;
    r.sigma_g2 *= unit * unit;
    r.sigma_e2 *= unit * unit;
    const double ln_unit = std::log(unit);
    r.ml_loglik -= static_cast<double>(n) * ln_unit;
    r.reml_loglik -= static_cast<double>(n - 1) * ln_unit;
}

}  // namespace

bool centred_genotypes_vanish(double centred_energy, std::span<const double> means, size_t n) {
    double mean_energy = 0.0;
    for (double v : means) mean_energy += v * v;
    const double total = centred_energy + static_cast<double>(n) * mean_energy;
    return residual_is_rounding_zero(centred_energy, total, n, 1);
}

Status check_gblup_scalars(const GblupRemlPackedBedArgs& a) {
    if (!(std::isfinite(a.g_eps) && a.g_eps >= 0.0)) return runtime_error(std::string(kMsgGEpsInvalid));
    if (!(std::isfinite(a.low) && std::isfinite(a.high) && a.low < a.high))
        return runtime_error(std::string(kMsgLowHighInvalid));
    if (a.max_iter == 0) return runtime_error(std::string(kMsgMaxIterZero));
    if (!(std::isfinite(a.tol) && a.tol > 0.0)) return runtime_error(std::string(kMsgTolInvalid));
    return {};
}

uint64_t gblup_fast_sample_chunk() {
    const auto v = env_get_utf8(kGblupSampleChunkEnv);
    if (!v) return 1024;
    const auto parsed = parse_env_usize(*v);
    if (!parsed) return 1024;
    return std::max<uint64_t>(*parsed, 1);
}

Result<GblupResult> run_gblup_reml_packed_bed(const GblupRemlPackedBedArgs& a, PredictionSourceArgs& src,
                                              Interaction& inter) {
    TV_TRY(check_gblup_scalars(a));
    TV_ASSIGN(PredictionInput in, prepare_prediction_input(src, PredictionStageOptions{"gblup_reml_packed_bed", true}));
    const size_t n = in.train.size();
    if (n < 2) return runtime_error(std::string(kMsgGblupTooFewSamples));
    if (n < 3) return runtime_error(std::string(kMsgGblupTwoSamples));
    TV_ASSIGN(KeptMarkers kept, kept_markers(in));
    const std::vector<int64_t> train = as_int64(in.train.sample_indices);
    TV_ASSIGN(GrmCentring centring, run_grm_packed_centring(training_grm_args(a, kept, train), inter));
    if (centred_genotypes_vanish(centring.centred_energy, centring.means, n))
        return runtime_error(std::string(kMsgGblupZeroGrm));

    // Both paths fit y in its own unit, so that the solvers' floors (on the quadratic form above all) meet every
    // trait at the same relative level.
    const double unit = phenotype_unit(in.y_train, phenotype_mean(in.y_train));
    scale_phenotype(in.y_train, unit);
    // Both paths fit the intercept as their only fixed effect, so one test serves both; each solver reports it at
    // its search, after the failures that come before it.
    const bool exact_fit = phenotype_is_intercept_exact(in.y_train);
    const bool marker_space = !read_env_flag(kGblupForceGrmEnv) && in.m < n;
    Result<GblupResult> res = marker_space ? marker_space_path(a, in, kept, centring.means, exact_fit, inter)
                                           : grm_path(a, in, kept, exact_fit, inter);
    if (res) report_in_phenotype_units(*res, unit, n);
    return res;
}

}  // namespace tavrel
