// BIONJ: neighbour joining that weights the two joined nodes by the variances of their distances, on two square
// stores (distances and variances) that retire and reuse slots in step, so a join gets the same index in both.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "base/fixed_text.hpp"
#include "stats/tree/nj_driver.hpp"
#include "stats/tree/nj_matrix.hpp"
#include "stats/tree/settings.hpp"

namespace tavrel::tree {

namespace {

inline constexpr const char* kEnvBionjVarMode = "TAVREL_BIONJ_VAR_MODE";
inline constexpr const char* kEnvBionjProfile = "TAVREL_BIONJ_PROFILE";
// The "{}" is replaced by the raw environment value when the error message is built.
inline constexpr std::string_view kMsgBadVarMode =
    "invalid TAVREL_BIONJ_VAR_MODE='{}' (expected one of: jc, dist, binom, auto)";
inline constexpr std::string_view kMsgBionjNoPair = "failed to build BIONJ tree: no valid pair found";
inline constexpr std::string_view kMsgBionjDenominator = "failed to build BIONJ tree: invalid denominator";
inline constexpr std::string_view kMsgBionjIndexMismatch = "failed to build BIONJ tree: variance/distance index mismatch";
inline constexpr std::string_view kMsgBionjAuto = "failed to build BIONJ tree in auto mode";

Error fail(std::string_view text) { return value_error(std::string(text)); }

// Values outside the four enumerators can reach this function through the integer cast in
// bionj_tree, and they fall back to "dist".
const char* mode_name(BionjVarMode m) {
    switch (m) {
    case BionjVarMode::Binom: return "binom";
    case BionjVarMode::Dist: return "dist";
    case BionjVarMode::Jc: return "jc";
    case BionjVarMode::Auto: return "auto";
    }
    return "dist";
}

// An unset variable means Dist, but a value that is empty after trimming means Jc. Matching
// ignores case and surrounding whitespace, while the error message quotes the untrimmed value.
Result<BionjVarMode> mode_from_env() {
    const std::optional<std::string> raw = env_get_utf8(kEnvBionjVarMode);
    if (!raw) return BionjVarMode::Dist;
    const std::string v = ascii_lower(trim_unicode_ws(*raw));
    if (v.empty() || v == "jc" || v == "jc69") return BionjVarMode::Jc;
    if (v == "d" || v == "dist" || v == "vard" || v == "var-d") return BionjVarMode::Dist;
    if (v == "p" || v == "binom" || v == "mismatch") return BionjVarMode::Binom;
    if (v == "auto") return BionjVarMode::Auto;
    std::string msg(kMsgBadVarMode);
    msg.replace(msg.find("{}"), 2, *raw);
    return value_error(std::move(msg));
}

struct BionjResult {
    std::string text;
    double length = 0.0;
};

// `list` holds the store indices of the active nodes. `r` holds the row sums per store index and
// is sized for up to 2n of them.
Result<BionjResult> bionj_join(SquareDistanceStore d, SquareDistanceStore v, std::vector<std::string> names,
                               const PoolRef& pool) {
    const size_t n = names.size();
    std::vector<NjNode> nodes;
    nodes.reserve(2 * n);
    for (auto& name : names) nodes.push_back(NjNode::make_leaf(std::move(name)));
    std::vector<size_t> list(n), rest;
    for (size_t k = 0; k < n; ++k) list[k] = k;
    std::vector<double> r(2 * n, 0.0), du, vu;
    // Each pass removes a and b and appends the joined node u, so `list` shrinks by one until two
    // nodes remain.
    while (list.size() >= 3) {
        const size_t m = list.size();
        nj_row_sums(d, list, pool, r);
        const QPick pick = nj_full_q_scan(d, list, r, pool);
        if (!std::isfinite(pick.q)) return fail(kMsgBionjNoPair);
        if (m <= 2) return fail(kMsgBionjDenominator);
        const size_t a = pick.i, b = pick.j;
        const double k = static_cast<double>(m - 2);
        const double vab = v.at(a, b);
        double lambda = 0.5;
        // lambda = 0.5 + sum over other x of (v_bx - v_ax) / (2(m-2) max(v_ab, kMinVariance)),
        // clamped to [0, 1]; with three nodes it stays 0.5. For example, m=4, v_ab=0.02 and a sum
        // of 0.01 give 0.5 + 0.01/0.08 = 0.625.
        if (m != 3) {
            double s = 0.0;
            for (size_t x : list)
                if (x != a && x != b) s += v.at(b, x) - v.at(a, x);
            const double den = 2 * k * std::max(vab, kMinVariance);
            lambda = den > 1e-18 ? s / den + 0.5 : 0.5;
            if (!std::isfinite(lambda)) lambda = 0.5;
            lambda = std::clamp(lambda, 0.0, 1.0);
        }
        const double dab = d.at(a, b);
        // la = ((r_a - r_b)/(m-2) + d_ab)/2 and lb = d_ab - la, with each clamped to zero on its
        // own. For example, r_a=3, r_b=2, m=4 and d_ab=1 give la=0.75 and lb=0.25.
        const double la_raw = ((r[a] - r[b]) / k + dab) * 0.5;
        const double la = nonneg_or_zero(la_raw), lb = nonneg_or_zero(dab - la_raw);
        rest.clear();
        du.clear();
        vu.clear();
        for (size_t x : list) {
            if (x == a || x == b) continue;
            const double dax = d.at(a, x), dbx = d.at(b, x);
            // This is the variance-weighted reduction. When it is negative or not finite, the code
            // falls back to the plain NJ average (d_ax + d_bx - d_ab)/2.
            double dist = lambda * (dax - la) + (1 - lambda) * (dbx - lb);
            if (!std::isfinite(dist) || dist < 0) dist = (dax + dbx - dab) * 0.5;
            const double vax = v.at(a, x), vbx = v.at(b, x);
            // A negative or non-finite variance falls back to the mean of the two old variances.
            double var = (1 - lambda) * vbx + lambda * vax - lambda * (1 - lambda) * vab;
            if (!std::isfinite(var) || var < 0) var = (vax + vbx) * 0.5;
            rest.push_back(x);
            // Stored distances are never negative; a non-finite value becomes 0. Variances are
            // never below kMinVariance, so later lambda denominators stay positive.
            du.push_back(std::isfinite(dist) && dist > 0 ? dist : 0.0);
            vu.push_back(std::isfinite(var) && var > kMinVariance ? var : kMinVariance);
        }
        // u addresses both stores at once, so the two stores must assign the same slot to the new
        // row.
        const size_t u = d.add_distance_row(a, b);
        if (v.add_distance_row(a, b) != u) return fail(kMsgBionjIndexMismatch);
        // Only the entries against nodes still active are set, because the retired rows of a and b
        // are no longer read.
        for (size_t x = 0; x < rest.size(); ++x) {
            d.set(u, rest[x], du[x]);
            v.set(u, rest[x], vu[x]);
        }
        nodes.push_back(NjNode::make_join(a, b, la, lb));
        rest.push_back(u);
        list.swap(rest);
    }
    BionjResult out;
    // The last two active nodes are joined using their remaining distance.
    out.text = finish_nj_tree(nodes, list[0], list[1], d.at(list[0], list[1]));
    // The total counts only the positive lengths of join nodes, so the final edge passed to
    // finish_nj_tree is left out. This value is what auto mode compares.
    for (const NjNode& node : nodes) {
        if (node.leaf) continue;
        if (node.left_length > 0) out.length += node.left_length;
        if (node.right_length > 0) out.length += node.right_length;
    }
    return out;
}

// Distances and variances for the chosen mode are moved into n-by-n stores, which bionj_join takes
// by value.
Result<BionjResult> run_mode(const AlignmentView& aln, const std::vector<std::string>& names, uint64_t min_overlap,
                             const PoolRef& pool, BionjVarMode mode) {
    const size_t n = names.size();
    TV_ASSIGN(DistanceVariance dv, fill_distance_variance(aln, n, min_overlap, pool, mode));
    return bionj_join(SquareDistanceStore::adopt(std::move(dv.distance), n),
                      SquareDistanceStore::adopt(std::move(dv.variance), n), names, pool);
}

void profile(bool on, const char* what, BionjVarMode mode, double length) {
    if (!on) return;
    std::string line = std::string("bionj ") + what + ": var_mode=" + mode_name(mode) + ", tree_len=";
    append_fixed(line, length, 6);
    write_profile_line(std::move(line));
}

}  // namespace

Result<std::string> bionj_tree(const AlignmentView& aln, std::vector<std::string> names, uint64_t min_overlap,
                               const PoolRef& pool, int mode_arg) {
    if (names.size() < 2) return fail(kMsgNeedTwoSamples);
    // Any integer other than kBionjModeFromEnv is cast straight to the enum.
    BionjVarMode mode = static_cast<BionjVarMode>(mode_arg);
    if (mode_arg == kBionjModeFromEnv) {
        TV_ASSIGN(mode, mode_from_env());
    }
    const bool prof = read_env_bool(kEnvBionjProfile, false);
    if (mode != BionjVarMode::Auto) {
        TV_ASSIGN(BionjResult res, run_mode(aln, names, min_overlap, pool, mode));
        profile(prof, "run", mode, res.length);
        return std::move(res.text);
    }
    std::optional<BionjResult> kept;
    BionjVarMode kept_mode = BionjVarMode::Dist;
    // Dist runs first, and Jc replaces it only with a strictly smaller length, so a tie keeps
    // Dist. If either length is NaN, the later candidate wins. An error from either run is
    // returned at once.
    for (const BionjVarMode cand : {BionjVarMode::Dist, BionjVarMode::Jc}) {
        TV_ASSIGN(BionjResult res, run_mode(aln, names, min_overlap, pool, cand));
        profile(prof, "auto candidate", cand, res.length);
        if (!kept || res.length < kept->length || std::isnan(res.length) || std::isnan(kept->length)) {
            kept = std::move(res);
            kept_mode = cand;
        }
    }
    if (!kept) return fail(kMsgBionjAuto);
    profile(prof, "auto selected", kept_mode, kept->length);
    return std::move(kept->text);
}

}  // namespace tavrel::tree
