// Settings of the maximum-likelihood searches, read from TAVREL_ML_ variables at every search.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel::tree {

// The budgets of the "approx" and "exact" NNI iterations, adjusted as read.
struct NniSearchSettings {
    uint64_t quick_sites = 512;  // 0: all sites
    uint64_t max_iter = 4;
    uint64_t edge_budget = 96;
    uint64_t verify_topk = 1;
    double min_improve = 1e-5;
    uint64_t stall_limit = 1;
    bool full_recheck = false;
    uint64_t recheck_every = 1;
    uint64_t blen_passes = 1;
    bool blen_reuse = true;
};

// The exact settings when `exact`, else the approx ones (stall limit 1, no full recheck, interval 1, fixed).
NniSearchSettings read_nni_search_settings(bool exact);

// TAVREL_ML_COMPAT_JC_INIT_SMALL_TAXA (at least 2) and, in compat mode only, TAVREL_ML_COMPAT_JC_INIT (default
// on up to that many taxa): whether the start tree uses JC69 distances.
bool start_tree_uses_jc(bool compat, size_t n_taxa);

// The TAVREL_ML_COMPAT_ settings of the compatibility search for n_taxa taxa and n_sites sites, adjusted as
// read; derived values (the NNI batch, the CAT update flag) are kept with them.
struct CompatSearchSettings {
    bool cat = true;
    uint64_t cat_ncat = 20;
    uint64_t cat_update_every = 1;  // 0: no CAT updates
    uint64_t cat_update_sites = 0;
    double cat_post_tau = 1.0, cat_keep_pmin = 0.55;
    bool cat_soft_rate = false;
    double cat_prior_weight = 0.5, cat_prior_alpha = 0.5, cat_min_rate = 0.05, cat_max_rate = 20.0;
    uint64_t nni_rounds = 2, me_rounds = 0;
    double min_improve = 0.1;
    uint64_t local_blen_passes = 1;
    bool local_blen_reuse = true, opt_t = true;
    double eps = 1e-300, quartet_delta_min = 0.01;
    uint64_t quartet_sites = 0;
    bool strict_recheck = false;
    uint64_t audit_every = 0;
    double audit_tol = 0.05, round_drop_tol = 0.0;
    uint64_t batch = 8, passes_per_round = 1, edge_budget = 0, fullscan_rounds = 0;
    double me_delta_min = 1e-4;
    uint64_t me_batch = 4, me_passes_per_round = 1, me_local_blen_passes = 0, me_edge_budget = 0,
             me_fullscan_rounds = 0, me_sites = 0;
    uint64_t spr_rounds = 0, spr_len = 2, spr_chains_per_round = 2;
    double spr_delta_min = 1e-4;
    uint64_t spr_edge_budget = 0, spr_fullscan_rounds = 0, spr_sites = 0;
    double spr_round_drop_tol = 0.0;
    bool spr_lowconf_only = true;
    double spr_lowconf_gap_q = 0.35, spr_lowconf_gap_cap = 0.015, spr_lowconf_delta_min = 0.0005;
    bool spr_lowconf_fallback = false;
    double spr_lowconf_edge_frac = 0.35;
    uint64_t spr_lowconf_edge_min = 48;
    int edge_select = 0;  // 0 shortest branches, 1 rotating window, 2 mixed
    uint64_t seed = 0;

    bool cat_updates() const { return cat && cat_update_every != 0; }
    uint64_t nni_batch() const { return strict_recheck ? 1 : batch; }
};

CompatSearchSettings read_compat_settings(size_t n_taxa, size_t n_sites);

// The selection mode of TAVREL_ML_COMPAT_EDGE_SELECT ("short" when unset).
int compat_edge_select_mode();

}  // namespace tavrel::tree
