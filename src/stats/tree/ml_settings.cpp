/*
 * Turns environment variables into the settings of the maximum-likelihood searches, giving each
 * one a default and forcing it into a usable range as it is read. The compatibility settings come
 * from TAVREL_ML_COMPAT_ names through small prefixing readers, and several of their defaults are
 * derived from the taxon and site counts or from settings read earlier in the same call. The NNI
 * settings read either the exact or the approx variables. A separate rule decides whether the
 * start tree uses JC69 distances. Nothing is cached, so each call sees the environment as it is at
 * that moment.
 */
#include "stats/tree/ml_settings.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "stats/tree/settings.hpp"

namespace tavrel::tree {

namespace {

// Maps 0 to 1, so a count read as zero still gives one round, batch or pass.
uint64_t at_least_one(uint64_t v) { return v == 0 ? 1 : v; }
double non_negative(double v) { return v >= 0.0 ? v : 0.0; }  // negative or NaN -> 0

// A NaN passes through unchanged, because every comparison with it is false; callers that must
// exclude NaN check for it first, as the minimum CAT rate does.
double clamp_to(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }
// A site count: below 32 raised to 32, then at most n_sites.
uint64_t site_count(uint64_t v, size_t n_sites) { return std::min<uint64_t>(std::max<uint64_t>(v, 32), n_sites); }
// Each compat reader below prefixes its short name, so u("BATCH", 8) reads TAVREL_ML_COMPAT_BATCH
// and falls back to 8.
std::string prefixed(const char* name) { return std::string("TAVREL_ML_COMPAT_") + name; }
uint64_t u(const char* name, uint64_t d) { return env_usize_or(prefixed(name).c_str(), d); }
double f(const char* name, double d) { return env_f64_or(prefixed(name).c_str(), d); }
bool b(const char* name, bool d) { return env_bool_or(prefixed(name).c_str(), d); }

}  // namespace

// Unset gives 0. Otherwise the value is trimmed and lowercased for ASCII letters only, so " Sweep
// " gives 1, and any text outside both lists gives 2.
int compat_edge_select_mode() {
    const std::optional<std::string> v = env_get_utf8("TAVREL_ML_COMPAT_EDGE_SELECT");
    if (!v) return 0;
    std::string w(trim_unicode_ws(*v));
    for (char& c : w)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (w == "blen" || w == "short" || w == "shortest") return 0;
    if (w == "rr" || w == "sweep" || w == "window" || w == "roundrobin") return 1;
    return 2;
}

// Fields are read in an order the defaults rely on: the minimum CAT rate before the maximum,
// spr_delta_min before spr_lowconf_delta_min, and edge_budget before the ME and SPR budgets that
// default to it.
CompatSearchSettings read_compat_settings(size_t n_taxa, size_t n_sites) {
    CompatSearchSettings s;
    s.cat = b("CAT", true);
    s.cat_ncat = std::min<uint64_t>(std::max<uint64_t>(u("CAT_NCAT", 20), 2), 255);
    s.cat_update_every = u("CAT_UPDATE_EVERY", 1);
    // With the default, 5000 sites give 2048 update sites and 10 sites give 10, since site_count
    // never exceeds n_sites.
    s.cat_update_sites = site_count(u("CAT_UPDATE_SITES", std::min<uint64_t>(n_sites, 2048)), n_sites);
    s.cat_post_tau = clamp_to(f("CAT_POST_TAU", 1.0), 0.1, 10.0);
    s.cat_keep_pmin = clamp_to(f("CAT_KEEP_PMIN", 0.55), 0.0, 1.0);
    s.cat_soft_rate = b("CAT_SOFT_RATE", false);
    s.cat_prior_weight = clamp_to(f("CAT_PRIOR_WEIGHT", 0.5), 0.0, 8.0);
    s.cat_prior_alpha = non_negative(f("CAT_PRIOR_ALPHA", 0.5));
    const double lo = f("CAT_MIN_RATE", 0.05);
    s.cat_min_rate = std::isnan(lo) ? 1e-6 : clamp_to(lo, 1e-6, 10.0);
    const double hi = f("CAT_MAX_RATE", 20.0);
    const double hi_floor = s.cat_min_rate + 1e-6;
    // The maximum stays at least 1e-6 above the minimum and at most 1e6; a NaN or too-small value
    // becomes that floor. For example, a minimum of 0.05 with a requested 0.01 gives 0.050001.
    s.cat_max_rate = std::min(hi >= hi_floor ? hi : hi_floor, 1e6);
    // log2n becomes the smallest k with 2^k >= n_taxa. For 100 taxa that is 7, so the default NNI
    // rounds are 14; two taxa give 1, and the floor of 2 applies.
    uint64_t log2n = 0;
    while (log2n < 64 && (uint64_t{1} << log2n) < n_taxa) ++log2n;
    const uint64_t nni_default = n_taxa <= 1 ? 2 : std::max<uint64_t>(2, 2 * log2n);
    s.nni_rounds = at_least_one(u("NNI_ROUNDS", nni_default));
    s.me_rounds = u("ME_ROUNDS", 0);
    s.min_improve = non_negative(f("MIN_IMPROVE", 0.1));
    s.local_blen_passes = u("LOCAL_BLEN_PASSES", 1);
    s.local_blen_reuse = b("LOCAL_BLEN_REUSE", true);
    s.opt_t = b("OPT_T", true);
    const double eps = f("EPS", 1e-300);
    s.eps = eps >= 1e-300 ? eps : 1e-300;
    s.quartet_delta_min = non_negative(f("QUARTET_DELTA_MIN", 0.01));
    // For 100 sites: max(100, 256) = 256, and site_count then caps it to 100. For 4000 sites the
    // result is 2048.
    s.quartet_sites = site_count(u("QUARTET_SITES", std::min<uint64_t>(std::max<uint64_t>(n_sites, 256), 2048)),
                                 n_sites);
    s.strict_recheck = b("STRICT_RECHECK", false);
    s.audit_every = u("AUDIT_EVERY", 0);
    s.audit_tol = non_negative(f("AUDIT_TOL", 0.05));
    s.round_drop_tol = non_negative(f("ROUND_DROP_TOL", 0.0));
    s.batch = at_least_one(u("BATCH", 8));
    s.passes_per_round = at_least_one(u("PASSES_PER_ROUND", 1));
    s.edge_budget = u("EDGE_BUDGET", n_taxa > 512 ? 512 : 0);
    s.fullscan_rounds = u("FULLSCAN_ROUNDS", 0);
    s.me_delta_min = non_negative(f("ME_DELTA_MIN", 1e-4));
    s.me_batch = at_least_one(u("ME_BATCH", 4));
    s.me_passes_per_round = at_least_one(u("ME_PASSES_PER_ROUND", 1));
    s.me_local_blen_passes = u("ME_LOCAL_BLEN_PASSES", 0);
    s.me_edge_budget = u("ME_EDGE_BUDGET", s.edge_budget);
    s.me_fullscan_rounds = u("ME_FULLSCAN_ROUNDS", 0);
    s.me_sites = site_count(u("ME_SITES", std::min<uint64_t>(std::max<uint64_t>(n_sites, 128), 768)), n_sites);
    s.spr_rounds = u("SPR_ROUNDS", 0);
    s.spr_len = at_least_one(u("SPR_LEN", 2));
    s.spr_chains_per_round = at_least_one(u("SPR_CHAINS_PER_ROUND", 2));
    s.spr_delta_min = non_negative(f("SPR_DELTA_MIN", 1e-4));
    s.spr_edge_budget = u("SPR_EDGE_BUDGET", s.edge_budget);
    s.spr_fullscan_rounds = u("SPR_FULLSCAN_ROUNDS", 0);
    s.spr_sites = site_count(u("SPR_SITES", std::min<uint64_t>(std::max<uint64_t>(n_sites, 128), 512)), n_sites);
    s.spr_round_drop_tol = non_negative(f("SPR_ROUND_DROP_TOL", 0.0));
    s.spr_lowconf_only = b("SPR_LOWCONF_ONLY", true);
    s.spr_lowconf_gap_q = clamp_to(f("SPR_LOWCONF_GAP_Q", 0.35), 0.0, 1.0);
    s.spr_lowconf_gap_cap = non_negative(f("SPR_LOWCONF_GAP_CAP", 0.015));
    // With the default spr_delta_min of 1e-4, this default is max(4e-4, 5e-4) = 5e-4.
    s.spr_lowconf_delta_min = non_negative(f("SPR_LOWCONF_DELTA_MIN", std::max(4.0 * s.spr_delta_min, 0.0005)));
    s.spr_lowconf_fallback = b("SPR_LOWCONF_FALLBACK", false);
    s.spr_lowconf_edge_frac = clamp_to(f("SPR_LOWCONF_EDGE_FRAC", 0.35), 0.01, 1.0);
    s.spr_lowconf_edge_min = u("SPR_LOWCONF_EDGE_MIN", 48);
    s.edge_select = compat_edge_select_mode();
    // This is the same seed that the bootstrap and SH-like supports read through
    // ml_bootstrap_seed.
    s.seed = ml_bootstrap_seed();
    return s;
}

// Exact mode reads its own variable for every budget. Approx mode fixes the stall limit, the full
// recheck and the recheck interval to constants. Both modes share the branch-length reuse flag.
// quick_sites alone is not raised to 1, because 0 means all sites.
NniSearchSettings read_nni_search_settings(bool exact) {
    NniSearchSettings s;
    if (exact) {
        s.quick_sites = env_usize_or("TAVREL_ML_QUICK_SITES_EXACT", 4096);
        s.max_iter = at_least_one(env_usize_or("TAVREL_ML_EXACT_MAX_ITER", 12));
        s.edge_budget = at_least_one(env_usize_or("TAVREL_ML_EXACT_EDGE_BUDGET", 384));
        s.verify_topk = at_least_one(env_usize_or("TAVREL_ML_EXACT_VERIFY_TOPK", 5));
        s.min_improve = non_negative(env_f64_or("TAVREL_ML_EXACT_MIN_IMPROVE", 1e-6));
        s.stall_limit = at_least_one(env_usize_or("TAVREL_ML_EXACT_STALL_LIMIT", 2));
        s.full_recheck = env_bool_or("TAVREL_ML_EXACT_FULL_RECHECK", true);
        s.recheck_every = at_least_one(env_usize_or("TAVREL_ML_EXACT_FULL_RECHECK_EVERY", 1));
        s.blen_passes = env_usize_or("TAVREL_ML_LOCAL_BLEN_PASSES_EXACT", 2);
    } else {
        s.quick_sites = env_usize_or("TAVREL_ML_QUICK_SITES_APPROX", 512);
        s.max_iter = at_least_one(env_usize_or("TAVREL_ML_APPROX_MAX_ITER", 4));
        s.edge_budget = at_least_one(env_usize_or("TAVREL_ML_APPROX_EDGE_BUDGET", 96));
        s.verify_topk = at_least_one(env_usize_or("TAVREL_ML_APPROX_VERIFY_TOPK", 1));
        s.min_improve = non_negative(env_f64_or("TAVREL_ML_APPROX_MIN_IMPROVE", 1e-5));
        s.stall_limit = 1;
        s.full_recheck = false;
        s.recheck_every = 1;
        s.blen_passes = env_usize_or("TAVREL_ML_LOCAL_BLEN_PASSES_APPROX", 1);
    }
    s.blen_reuse = env_bool_or("TAVREL_ML_LOCAL_BLEN_REUSE", true);
    return s;
}

// The small-taxa threshold is read even outside compat mode. In compat mode the flag defaults to
// on only up to that threshold, so 300 taxa with the default of 256 use uncorrected distances
// unless TAVREL_ML_COMPAT_JC_INIT is set.
bool start_tree_uses_jc(bool compat, size_t n_taxa) {
    const uint64_t small = std::max<uint64_t>(env_usize_or("TAVREL_ML_COMPAT_JC_INIT_SMALL_TAXA", 256), 2);
    if (!compat) return false;
    return env_bool_or("TAVREL_ML_COMPAT_JC_INIT", n_taxa <= small);
}

}  // namespace tavrel::tree
