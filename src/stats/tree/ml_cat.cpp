/*
 * Gives each alignment site a rate category for the ML search. build_cat_start makes a log-spaced
 * rate grid and gives every site a starting category from a JC69-style estimate of its column
 * diversity. cat_update later re-scores a sampled subset of sites through reassign_cat_categories.
 * That function scores each sampled site under every grid rate by site log-likelihood plus a
 * weighted log prior, turns the scores into tempered posteriors, and writes the chosen category
 * and rate into the caller's per-site buffers. category_frequencies turns the categories into the
 * prior weights that the next reassignment reads, so they are refreshed after every pass.
 */
#include "stats/tree/ml_cat.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

#include "stats/tree/ml_engine.hpp"
#include "stats/tree/ml_search.hpp"
#include "stats/tree/settings.hpp"

namespace tavrel::tree {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// The outcome for one sampled site. Workers fill these, and the buffers are written only after
// every site has been scored.
struct SiteResult {
    double rate = 1.0, posterior = 0.0;
    uint8_t category = 0;
    bool changed = false;
};

}  // namespace

// Counts sites per category, adds the pseudocount to each when it is positive, then normalises.
// Codes at or above k fold into the last category, and k of 0 acts as 1. Example: categories
// {0,0,1}, k=3, pseudocount 1 gives {3,2,1} / 6 = {0.5, 0.333, 0.167}. With no sites and no
// pseudocount the sum is 0, so the result is uniform.
std::vector<double> category_frequencies(std::span<const uint8_t> site_category, size_t k, double pseudocount) {
    const size_t kk = std::max<size_t>(k, 1);
    std::vector<double> w(kk, pseudocount > 0.0 ? pseudocount : 0.0);
    for (uint8_t c : site_category) w[std::min<size_t>(c, kk - 1)] += 1.0;
    double sum = 0.0;
    for (double v : w) sum += v;
    if (positive_finite(sum)) {
        for (double& v : w) v /= sum;
    } else {
        std::fill(w.begin(), w.end(), 1.0 / static_cast<double>(kk));
    }
    return w;
}

Result<std::pair<size_t, double>> reassign_cat_categories(const MlTree& tree, const AlignmentView& aln,
                                                          std::span<const double> rates,
                                                          std::vector<uint8_t>& site_category,
                                                          std::vector<double>& site_rates,
                                                          std::span<const size_t> sites,
                                                          std::span<const double> weights, double temperature,
                                                          double keep_threshold, bool soft_rate,
                                                          double prior_weight, const PoolRef& pool) {
    // An empty sample or an empty alignment returns (0 changed, mean posterior 0) and leaves both
    // buffers untouched.
    if (sites.empty() || aln.cols == 0) return std::pair<size_t, double>{0, 0.0};
    if (site_rates.size() != aln.cols || site_category.size() != aln.cols)
        return value_error(std::string(kMsgCatMismatchedBuffers));
    const size_t K = rates.size();
    if (K == 0) return std::pair<size_t, double>{0, 0.0};
    TV_ASSIGN(std::vector<size_t> post, ml_postorder(tree));
    const double T = temperature > 1e-6 ? temperature : 1e-6;
    const double keep = std::min(std::max(keep_threshold, 0.0), 1.0);
    const double lambda = std::min(std::max(prior_weight, 0.0), 8.0);
    // The prior is uniform unless there is exactly one weight per rate. Weights are floored at
    // 1e-12 so their logs stay finite.
    std::vector<double> log_prior(K, std::log(1.0 / static_cast<double>(K)));
    if (weights.size() == K)
        for (size_t i = 0; i < K; ++i) log_prior[i] = std::log(std::max(weights[i], 1e-12));
    // Workers read each site's current category from this snapshot. Codes at or above K are
    // clamped to K-1 where they are read.
    const std::vector<uint8_t> current_copy = site_category;

    const size_t n = sites.size();
    std::vector<SiteResult> results(n);
    std::vector<std::optional<Error>> errors(n);
    // Scores the site at sample index i, using work and score as per-thread scratch. A failure is
    // stored by index rather than returned, so the parallel path can report the first failing site
    // in sample order.
    auto one = [&](size_t i, std::vector<Vec4>& work, std::vector<double>& score) {
        const size_t c = sites[i];
        if (c >= aln.cols) {
            errors[i] = value_error(std::string(kMsgCatSiteRange));
            return;
        }
        const size_t current = std::min<size_t>(current_copy[c], K - 1);
        for (size_t k = 0; k < K; ++k) {
            const double rho = rates[k] > 1e-8 ? rates[k] : 1e-8;
            auto s = ml_site_log_likelihood(tree, aln, post, aln.rows, c, rho, work);
            if (!s) {
                errors[i] = std::move(s).error();
                return;
            }
            // A non-finite likelihood scores -inf, so it never wins and gets weight 0.
            score[k] = std::isfinite(*s) ? *s + lambda * log_prior[k] : kNegInf;
        }
        // The strict comparison gives ties to the lowest index. When every score is -inf, best
        // stays the current category.
        size_t best = current;
        double best_score = kNegInf;
        for (size_t k = 0; k < K; ++k)
            if (score[k] > best_score) {
                best_score = score[k];
                best = k;
            }
        SiteResult r;
        if (!std::isfinite(best_score)) {
            r.category = static_cast<uint8_t>(current);
            r.rate = rates[current];
            r.posterior = 0.0;
        } else {
            double z = 0.0;
            std::vector<double>& w = score;  // reused in place: weights replace scores
            for (size_t k = 0; k < K; ++k) {
                // This is a tempered softmax. The exponent (score - best) / T is clamped to [-60,
                // 0], so the best weighs 1 and z >= 1. Example: scores -10 and -12 with T = 1 give
                // weights 1 and 0.135, so p is about 0.881. With keep = 0.9 the site then stays in
                // its current category.
                w[k] = std::isfinite(score[k]) ? std::exp(std::min(0.0, std::max(-60.0, (score[k] - best_score) / T)))
                                               : 0.0;
                z += w[k];
            }
            const double p = w[best] / z;
            const size_t chosen = p < keep ? current : best;
            r.category = static_cast<uint8_t>(chosen);
            r.posterior = p;
            r.rate = rates[chosen];
            // The rate becomes the posterior mean of the grid rates, while the category stays the
            // hard choice. If the mean is not positive and finite, the chosen rate is used.
            if (soft_rate) {
                double mean = 0.0;
                for (size_t k = 0; k < K; ++k) mean += (w[k] / z) * rates[k];
                r.rate = positive_finite(mean) ? mean : rates[chosen];
            }
        }
        r.changed = r.category != current;
        results[i] = r;
    };
    // Below the threshold (default 256, overridable by the environment) sites run sequentially and
    // stop at the first error. Otherwise all sites run in parallel and the error with the lowest
    // sample index is returned. Either way, an error returns before any buffer is written.
    const uint64_t threshold = env_usize_or(kEnvCatParMinSites, 256);
    if (n < threshold) {
        std::vector<Vec4> work(tree.nodes.size());
        std::vector<double> score(K);
        for (size_t i = 0; i < n; ++i) {
            one(i, work, score);
            if (errors[i]) return std::move(*errors[i]);
        }
    } else {
        run_in_pool(pool, [&] {
            parallel_ranges(0, n, [&](size_t lo, size_t hi) {
                std::vector<Vec4> work(tree.nodes.size());
                std::vector<double> score(K);
                for (size_t i = lo; i < hi; ++i) one(i, work, score);
            });
        });
        for (auto& e : errors)
            if (e) return std::move(*e);
    }
    // If a site appears twice in the sample, its last result wins. A rate that is not positive and
    // finite is stored as 1.0. The mean posterior includes the 0 of sites that had no finite
    // score.
    size_t changed = 0, finite = 0;
    double post_sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const size_t c = sites[i];
        const SiteResult& r = results[i];
        site_category[c] = r.category;
        site_rates[c] = positive_finite(r.rate) ? r.rate : 1.0;
        changed += r.changed;
        if (std::isfinite(r.posterior)) {
            post_sum += r.posterior;
            ++finite;
        }
    }
    return std::pair<size_t, double>{changed, finite ? post_sum / static_cast<double>(finite) : 0.0};
}

CatSiteRates build_cat_start(const AlignmentView& aln, const CompatSearchSettings& s) {
    CatSiteRates cat;
    const size_t K = s.cat_ncat, m = aln.cols;
    cat.lo = s.cat_min_rate;
    cat.hi = s.cat_max_rate;
    cat.grid.resize(K);
    // The K rates are geometric from lo to hi, then divided by their arithmetic mean. Example: lo
    // 0.1, hi 10, K = 3 gives 0.1, 1, 10, mean 3.7, so about 0.027, 0.27 and 2.7.
    const double llo = std::log(cat.lo), lhi = std::log(cat.hi);
    for (size_t i = 0; i < K; ++i)
        cat.grid[i] = std::exp(llo + (static_cast<double>(i) / static_cast<double>(K - 1)) * (lhi - llo));
    double gmean = 0.0;
    for (double g : cat.grid) gmean += g;
    gmean /= static_cast<double>(K);
    if (positive_finite(gmean))
        for (double& g : cat.grid) g /= gmean;

    // A column's start rate is the JC69 distance of its minority fraction, clamped to [lo, hi]; U
    // counts as T here. Example: 10 bases with 7 the same gives p = 0.3, x = 0.6 and a rate of
    // about 0.383. Fewer than two bases or no variation gives lo.
    std::vector<double> start(m);
    for (size_t c = 0; c < m; ++c) {
        size_t count[4] = {0, 0, 0, 0};
        for (size_t r = 0; r < aln.rows; ++r) {
            uint8_t b = aln.at(r, c);
            if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 'a' + 'A');
            if (b == 'A') ++count[0];
            else if (b == 'C') ++count[1];
            else if (b == 'G') ++count[2];
            else if (b == 'T' || b == 'U') ++count[3];
        }
        const size_t tot = count[0] + count[1] + count[2] + count[3];
        const size_t top = std::max(std::max(count[0], count[1]), std::max(count[2], count[3]));
        double rate;
        if (tot < 2) {
            rate = cat.lo;
        } else {
            const double p = std::min(std::max(1.0 - static_cast<double>(top) / static_cast<double>(tot), 0.0),
                                      0.749999999999);
            if (p <= 0.0) {
                rate = cat.lo;
            } else {
                const double x = 1.0 - 4.0 * p / 3.0;
                rate = x <= 1e-15 ? cat.hi : std::min(std::max(-0.75 * std::log(x), cat.lo), cat.hi);
            }
        }
        start[c] = rate;
    }
    // Sites are sorted by start rate and split into G = min(m, K) groups of nearly equal size, and
    // each group takes its mean floored at lo. Example: m = 10 and K = 3 give the groups [0,3),
    // [3,6) and [6,10).
    std::vector<size_t> order(m);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return total_order_less(start[a], start[b]); });
    std::vector<double> smooth(m, 0.0);
    const size_t G = std::min(m, K);
    for (size_t h = 0; h < G; ++h) {
        const size_t from = h * m / G, to = (h + 1) * m / G;
        double sum = 0.0;
        for (size_t i = from; i < to; ++i) sum += start[order[i]];
        double mean = sum / static_cast<double>(to - from);
        mean = std::isnan(mean) ? cat.lo : std::max(mean, cat.lo);
        for (size_t i = from; i < to; ++i) smooth[order[i]] = mean;
    }
    // The smoothed rates are rescaled to mean 1 so that they sit on the same scale as the
    // normalised grid.
    double smean = 0.0;
    for (double v : smooth) smean += v;
    smean /= static_cast<double>(std::max<size_t>(m, 1));
    if (positive_finite(smean))
        for (double& v : smooth) v /= smean;
    cat.site_category.resize(m);
    cat.site_rate.resize(m);
    // Each site takes the grid rate nearest in log space, with ties going to the lowest index. A
    // smoothed value that is not positive and finite counts as log 0, that is, rate 1.
    for (size_t c = 0; c < m; ++c) {
        const double v = positive_finite(smooth[c]) ? std::log(smooth[c]) : 0.0;
        size_t best = 0;
        double best_d = std::numeric_limits<double>::infinity();
        for (size_t k = 0; k < K; ++k) {
            const double d = std::abs(v - std::log(std::max(cat.grid[k], 1e-8)));
            if (d < best_d) {
                best_d = d;
                best = k;
            }
        }
        cat.site_category[c] = static_cast<uint8_t>(best);
        cat.site_rate[c] = cat.grid[best];
    }
    cat.category_weights = category_frequencies(cat.site_category, K, s.cat_prior_alpha);
    return cat;
}

Status cat_update(CatSiteRates& cat, const MlTree& tree, const AlignmentView& aln, const CompatSearchSettings& s,
                  uint64_t sample_seed, const PoolRef& pool) {
    // The sample comes from stratified_site_subset with the given seed. The weights are refreshed
    // only after a successful reassignment, since TV_TRY returns the error first.
    const std::vector<size_t> sample = stratified_site_subset(aln.cols, s.cat_update_sites, sample_seed);
    TV_TRY(reassign_cat_categories(tree, aln, cat.grid, cat.site_category, cat.site_rate, sample,
                                   cat.category_weights, s.cat_post_tau, s.cat_keep_pmin, s.cat_soft_rate,
                                   s.cat_prior_weight, pool));
    cat.category_weights = category_frequencies(cat.site_category, cat.grid.size(), s.cat_prior_alpha);
    return ok_status();
}

}  // namespace tavrel::tree
