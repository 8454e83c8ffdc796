/*
 * Turns an approach name into a neighbour-joining variant, runs it and holds the pieces the
 * variants share. build_nj_newick checks its arguments, parses the approach and gets a worker
 * pool. It then either hands the alignment to an approach that computes its own distances or
 * builds one JC69 square matrix for the rest. nj_row_sums and nj_full_q_scan work on the square
 * store's slots with row kernels picked on first use. square_join_loop drives the generic join
 * over a square store through a variant object, and finish_nj_tree joins the last two nodes and
 * renders the Newick text.
 */
#include "stats/tree/nj_driver.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <unistd.h>

#include "stats/tree/newick.hpp"
#include "stats/tree/nj_matrix.hpp"
#include "stats/tree/settings.hpp"

namespace tavrel::tree {

namespace {

Error fail(std::string_view text) { return value_error(std::string(text)); }

// One accepted spelling with its approach and, for the BioNJ entries, its mode.
struct ApproxSpelling {
    std::string_view text;
    NjVariant variant;
};

// Matching is exact after lowercasing; the plain bionj spellings leave the mode to
// kBionjModeFromEnv, the others fix it by number.
constexpr ApproxSpelling kSpellings[] = {
    {"exact", {NjApprox::Exact}},
    {"tophits", {NjApprox::TopHits}},
    {"top-hits", {NjApprox::TopHits}},
    {"top_hits", {NjApprox::TopHits}},
    {"rapidnj", {NjApprox::RapidNj}},
    {"rapid-nj", {NjApprox::RapidNj}},
    {"rapid_nj", {NjApprox::RapidNj}},
    {"lazyq", {NjApprox::LazyQ}},
    {"rapidlt", {NjApprox::LazyQ}},
    {"lt-lazyq", {NjApprox::LazyQ}},
    {"lazyq-lt", {NjApprox::LazyQ}},
    {"rapid-lt", {NjApprox::LazyQ}},
    {"nnc-lazyq", {NjApprox::LazyQ}},
    {"rapidcore", {NjApprox::RapidCore}},
    {"rapid-core", {NjApprox::RapidCore}},
    {"rapid_core", {NjApprox::RapidCore}},
    {"lt-rapid-core", {NjApprox::RapidCore}},
    {"rapid-lt-core", {NjApprox::RapidCore}},
    {"bionj", {NjApprox::Bionj, kBionjModeFromEnv}},
    {"bio-nj", {NjApprox::Bionj, kBionjModeFromEnv}},
    {"bio_nj", {NjApprox::Bionj, kBionjModeFromEnv}},
    {"bionjbinom", {NjApprox::Bionj, 0}},
    {"bionj-binom", {NjApprox::Bionj, 0}},
    {"bionj_binom", {NjApprox::Bionj, 0}},
    {"bionjdist", {NjApprox::Bionj, 1}},
    {"bionj-dist", {NjApprox::Bionj, 1}},
    {"bionj_dist", {NjApprox::Bionj, 1}},
    {"bionjjc", {NjApprox::Bionj, 2}},
    {"bionj-jc", {NjApprox::Bionj, 2}},
    {"bionj_jc", {NjApprox::Bionj, 2}},
    {"bionj-jc69", {NjApprox::Bionj, 2}},
    {"bionj_jc69", {NjApprox::Bionj, 2}},
    {"bionjauto", {NjApprox::Bionj, 3}},
    {"bionj-auto", {NjApprox::Bionj, 3}},
    {"bionj_auto", {NjApprox::Bionj, 3}},
};

}  // namespace

// Lowercases ASCII letters only and returns the first exact table match; otherwise the error
// message has its "{}" replaced by the text as given, not lowercased.
Result<NjVariant> parse_nj_approx(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const ApproxSpelling& s : kSpellings)
        if (s.text == lower) return s.variant;
    std::string msg(kMsgInvalidNjApprox);
    msg.replace(msg.find("{}"), 2, text);
    return value_error(std::move(msg));
}

// The active nodes own the slots 0 .. m-1 of the store; both scans run over contiguous slots with the kernels of
// the distance-matrix join and give the values of the list-order walks. A row sum adds the rows in list order
// (its own diagonal is a +0, which leaves a sum that starts at +0 unchanged). The Q scan takes every row's
// smallest Q over all its partners (a pair has the same Q from both rows: the smaller node's sum is subtracted
// first), then the smallest pair (i < j, ascending nodes = list order) that reaches the overall minimum, which is
// the first minimum of the walk over the pairs in list order.
void nj_row_sums(const SquareDistanceStore& d, const std::vector<size_t>& list, const PoolRef& pool,
                 std::vector<double>& r) {
    // The kernel set is chosen once, on the first call.
    static const NjRowKernels kern = choose_variant(kNjRowVariants);
    const size_t m = list.size();
    std::vector<const double*> rows(m);
    // Row pointers follow list order, so each column's entries are added in that order.
    for (size_t p = 0; p < m; ++p) rows[p] = d.slot_row(d.slot_of(list[p]));
    std::vector<double> acc(m, 0.0);
    auto body = [&](size_t lo, size_t hi) {
        const double* part[4];
        // Each chunk of columns [lo, hi) adds the rows in groups of up to four into acc, so acc[s]
        // ends as the sum down column s.
        for (size_t p = 0; p < m; p += 4) {
            const size_t count = std::min<size_t>(4, m - p);
            for (size_t c = 0; c < count; ++c) part[c] = rows[p + c] + lo;
            kern.add_rows(acc.data() + lo, part, count, hi - lo);
        }
    };
    constexpr size_t kGrain = 512;
    // Only a pool together with more than 512 active nodes splits the columns across threads.
    if (pool && m > kGrain) {
        run_in_pool(pool, [&] { parallel_chunks(0, m, kGrain, body); });
    } else {
        for (size_t lo = 0; lo < m; lo += kGrain) body(lo, std::min(m, lo + kGrain));
    }
    // acc is indexed by slot; the sums are stored back by node.
    for (size_t s = 0; s < m; ++s) r[d.node_in_slot(s)] = acc[s];
}

QPick nj_full_q_scan(const SquareDistanceStore& d, const std::vector<size_t>& list, const std::vector<double>& r,
                     const PoolRef& pool) {
    static const NjRowKernels kern = choose_variant(kNjRowVariants);
    const size_t m = list.size();
    const double k = static_cast<double>(m - 2);
    const size_t* node = d.slot_nodes();
    std::vector<double> rs(m), row_min(m);
    for (size_t s = 0; s < m; ++s) rs[s] = r[node[s]];
    // Each slot's smallest Q is taken over the column ranges on either side of the diagonal, so a
    // node is never paired with itself.
    for_each_index(pool, m, [&](size_t s) {
        const double* row = d.slot_row(s);
        row_min[s] = std::min(kern.q_row(row, rs.data(), node, 0, s, k, rs[s], node[s]),
                              kern.q_row(row, rs.data(), node, s + 1, m, k, rs[s], node[s]));
    });
    double qmin = INFINITY;
    for (size_t s = 0; s < m; ++s) qmin = std::min(qmin, row_min[s]);
    // No finite Q anywhere yields an infinite pick on the first two nodes, which the join loop
    // rejects.
    if (!(qmin < INFINITY)) return QPick{INFINITY, list[0], list[1]};
    // The first listed row reaching qmin gets its smallest partner above it; a pair whose minimum
    // shows only from the larger node's row is found earlier from the smaller node's row, since
    // the list is ascending and Q is the same from both rows.
    for (size_t i : list) {
        const size_t s = d.slot_of(i);
        if (row_min[s] != qmin) continue;
        const double* row = d.slot_row(s);
        size_t best = SIZE_MAX;
        for (size_t t = 0; t < m; ++t) {
            const size_t j = node[t];
            if (j > i && j < best && nj_pair_q(row[t], k, rs[s], rs[t]) == qmin) best = j;
        }
        if (best != SIZE_MAX) return QPick{qmin, i, best};
    }
    return QPick{INFINITY, list[0], list[1]};
}

// Writes to standard error in a single call; a short or failed write is ignored.
void write_profile_line(std::string line) {
    line.push_back('\n');
    const ssize_t written = ::write(2, line.data(), line.size());
    (void)written;
}

// The last two nodes split their distance evenly, 0.3 giving 0.15 each; a negative distance is
// clamped to zero and a non-finite one gives zero lengths. The new join node is the root that is
// rendered.
std::string finish_nj_tree(std::vector<NjNode>& nodes, size_t a, size_t b, double d_ab) {
    const double len = std::isfinite(d_ab) ? std::max(d_ab, 0.0) * 0.5 : 0.0;
    nodes.push_back(NjNode::make_join(a, b, len, len));
    std::string text = render_nj_newick(nodes, nodes.size() - 1);
    text.push_back(';');
    return text;
}

// Joins over a square store until two nodes remain, with the variant choosing each pair and
// supplying row sums; after each join it receives the joined rows' and the new node's distances in
// the order of rest.
Result<std::string> square_join_loop(SquareDistanceStore d, std::vector<std::string> names,
                                     SquareJoinVariant& variant) {
    const size_t n = names.size();
    std::vector<NjNode> nodes;
    nodes.reserve(2 * n);
    for (auto& name : names) nodes.push_back(NjNode::make_leaf(std::move(name)));
    std::vector<size_t> list(n), rest, new_list;
    for (size_t k = 0; k < n; ++k) list[k] = k;
    std::vector<double> di, dj, du;
    for (size_t t = 0; list.size() >= 3; ++t) {
        const size_t m = list.size();
        const QPick pick = variant.choose(t, d, list);
        if (!std::isfinite(pick.q)) return fail(kMsgNoValidPair);
        const size_t i = pick.i, j = pick.j;
        const double dij = d.at(i, j);
        const double k = static_cast<double>(m - 2);
        // Same split as the rapid core: with row sums 10 and 6, m = 4 and d = 3, bi = 2.5 and bj =
        // 0.5.
        const double bi = ((variant.row_sum(i) - variant.row_sum(j)) / k + dij) / 2;
        const double bj = dij - bi;
        rest.clear();
        di.clear();
        dj.clear();
        du.clear();
        for (size_t x : list) {
            if (x == i || x == j) continue;
            rest.push_back(x);
            di.push_back(d.at(i, x));
            dj.push_back(d.at(j, x));
            du.push_back(nonneg_or_zero((di.back() + dj.back() - dij) / 2));
        }
        // The store hands back the new node's index, and its distances are filled before the
        // variant sees them.
        const size_t u = d.add_distance_row(i, j);
        for (size_t x = 0; x < rest.size(); ++x) d.set(u, rest[x], du[x]);
        nodes.push_back(NjNode::make_join(i, j, nonneg_or_zero(bi), nonneg_or_zero(bj)));
        new_list = rest;
        new_list.push_back(u);
        variant.after_join(d, i, j, u, rest, di, dj, du, new_list);
        list.swap(new_list);
    }
    return finish_nj_tree(nodes, list[0], list[1], d.at(list[0], list[1]));
}

// Checks every input before any work, then sends LazyQ, RapidCore and BioNJ the alignment itself
// and every other approach a shared JC69 distance matrix; exact falls to the default case.
Result<std::string> build_nj_newick(NjNewickFromAlignmentArgs& a) {
    const size_t n = a.aln.rows;
    if (n < 2) return fail(kMsgNeedTwoSamples);
    if (a.aln.cols == 0) return fail(kMsgZeroSites);
    if (a.sample_ids.size() != n) return value_error(fill_message(kMsgSampleIdsMismatch, {a.sample_ids.size(), n}));
    if (a.max_taxa == 0) return fail(kMsgMaxTaxaZero);
    if (n > a.max_taxa) return value_error(fill_message(kMsgAlignmentNjTooMany, {n, a.max_taxa}));
    TV_ASSIGN(const NjVariant variant, parse_nj_approx(a.nj_approx));
    // A zero top_hits_k is rejected only for the top-hits approach.
    if (variant.approx == NjApprox::TopHits && a.top_hits_k == 0) return fail(kMsgTopHitsZero);
    // min_overlap is raised to at least 1.
    const uint64_t min_overlap = std::max<uint64_t>(a.min_overlap, 1);
    TV_ASSIGN(const PoolRef pool, call_worker_pool(a.threads));
    std::vector<std::string> names = std::move(a.sample_ids);
    switch (variant.approx) {
    case NjApprox::LazyQ: return lazy_q_nj(a.aln, std::move(names), min_overlap, pool);
    case NjApprox::RapidCore: return rapid_core_nj(a.aln, std::move(names), min_overlap, pool);
    case NjApprox::Bionj: return bionj_tree(a.aln, std::move(names), min_overlap, pool, variant.bionj_mode);
    default: break;
    }
    TV_ASSIGN(SquareDistanceStore d, jc69_distance_matrix(a.aln, n, min_overlap, pool));
    switch (variant.approx) {
    case NjApprox::TopHits: return top_hits_nj(std::move(d), std::move(names), a.top_hits_k, pool);
    case NjApprox::RapidNj: return rapid_nj(std::move(d), std::move(names), pool);
    default: return distance_matrix_nj(std::move(d), std::move(names));
    }
}

}  // namespace tavrel::tree
