// The rapid lower-triangular neighbour-joining core: its settings (one mode presets the rest; every TAVREL_RAPID_
// value can override one), its event counters and profile line, and the shared state that the candidate search
// (nj_core.cpp) and the verification passes (nj_verify.cpp) work on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/checked.hpp"
#include "base/pool.hpp"
#include "stats/tree/distance.hpp"

namespace tavrel::tree {

enum class RapidCoreMode : uint8_t { Fast, Accurate, Lowmem, Hybrid };

struct RapidCoreSettings {
    RapidCoreMode mode = RapidCoreMode::Fast;
    std::string label = "fast";
    uint64_t pop_mult = 4;
    std::optional<uint64_t> unrefreshed;
    uint64_t min_refresh = 16, batch_rows = 8, new_window = 0, extra_cap = 0, strict_steps = 2, chain_steps = 8;
    std::optional<uint64_t> verify_every;
    uint64_t verify_hi = 0, verify_mid = 0, verify_low = 0, hi_active = 16, mid_active = 8;
    uint64_t replay_rows = 0, replay_every = 0;
    bool dynamic_recheck = false;
    uint64_t max_boost = 1, global_rows = 0, local_every = 0, bootstrap_rounds = 0, bootstrap_every = 0;
    bool recheck_fullscan = false;
    uint64_t recheck_active = 16, row_k = 64;
    bool profile = false;
};

// The settings of a call on n taxa, read from the environment now.
RapidCoreSettings read_rapid_core_settings(size_t n);

struct RapidCoreProfile {
    uint64_t row_builds = 0, row_seed_items = 0, refresh_calls = 0, eval_calls = 0, stale_promotions = 0,
             strict_rechecks = 0, strict_updates = 0, strict_batch_rows = 0, chain_eval_steps = 0, chain_mutual = 0,
             hybrid_replays = 0, hybrid_replay_rows = 0, mode_fullscan = 0, heap_pops = 0, inactive_skips = 0,
             token_skips = 0, seen_skips = 0, lb_breaks = 0, popcap_breaks = 0, fullscan_fallback = 0,
             fullscan_verify = 0;
};

std::string rapid_core_profile_line(const RapidCoreSettings& s, const RapidCoreProfile& p);

// What the verification passes read of one step of the core.
struct CoreStep {
    const std::vector<size_t>& list;   // active nodes, ascending
    const std::vector<uint8_t>& alive;  // per node
    const std::vector<double>& bound;   // stored row bounds per node
    const std::vector<size_t>& touched;
    const LowerTriDistances& d;
    const std::vector<double>& r;
    uint64_t t = 0;
    uint64_t g = 1;
    const PoolRef& pool;
};

struct Candidate {
    size_t p, q;
    double value;
};

// The passes of one step, in order; they may replace the candidate and keep the boost level and the forced-scan
// flag for the next step.
class RapidVerifier {
public:
    RapidVerifier(const RapidCoreSettings& s, RapidCoreProfile& prof) : s_(s), prof_(prof) {}
    Candidate run(const CoreStep& step, Candidate c);
    uint64_t boost() const { return boost_; }

private:
    const RapidCoreSettings& s_;
    RapidCoreProfile& prof_;
    uint64_t boost_ = 0;
    bool forced_ = false;
};

}  // namespace tavrel::tree
