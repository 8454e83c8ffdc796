// Neighbour joining of a nucleotide alignment (nj_newick_from_alignment_u8): the argument checks, the choice of
// the variant by `nj_approx`, the call's worker pool, and the square-matrix join loop shared by the exact,
// top-hits and rapid-nj forms, with the scans those forms share.
//
// Every scan that runs on the pool collects one result per row by index and combines the rows in list order with
// the scan's own tie rule, so the tree does not depend on the number of threads.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "stats/tree/distance.hpp"
#include "stats/tree/types.hpp"

namespace tavrel::tree {

inline constexpr std::string_view kMsgAlignmentNjTooMany = "n_samples={} exceeds max_taxa={}; NJ in phase-1 is O(N^3)";
inline constexpr std::string_view kMsgInvalidNjApprox =
    "invalid nj_approx='{}' (expected 'exact', 'bionj', 'bionj-dist', 'bionj-jc', 'bionj-binom', 'bionj-auto', "
    "'top-hits', 'rapidnj', 'lt-lazyq', or 'rapid-core')";
inline constexpr std::string_view kMsgTopHitsZero = "top_hits_k must be > 0 when nj_approx='top-hits'";
inline constexpr std::string_view kMsgInvalidDenominator = "failed to build NJ tree: invalid denominator";

enum class NjApprox : uint8_t { Exact, TopHits, RapidNj, LazyQ, RapidCore, Bionj };

// The BIONJ mode argument: 0 binom, 1 dist, 2 jc, 3 auto, 4 from TAVREL_BIONJ_VAR_MODE.
inline constexpr int kBionjModeFromEnv = 4;

struct NjVariant {
    NjApprox approx = NjApprox::Exact;
    int bionj_mode = kBionjModeFromEnv;
};

struct NjNewickFromAlignmentArgs {
    AlignmentView aln;
    std::vector<std::string> sample_ids;
    uint64_t min_overlap = 1;
    uint64_t max_taxa = 2000;
    uint64_t threads = 0;
    std::string nj_approx = "exact";
    uint64_t top_hits_k = 64;
};

// The variant of an `nj_approx` text (ASCII-lower-cased, not trimmed); ValueError naming the text otherwise.
Result<NjVariant> parse_nj_approx(std::string_view text);

// The Newick text (with its ";") of the alignment's tree.
Result<std::string> build_nj_newick(NjNewickFromAlignmentArgs& a);

// body(i) for i in [0, n): on the calling thread without a pool, else spread over the pool's workers.
template <class Body>
void for_each_index(const PoolRef& pool, size_t n, Body&& body) {
    if (!pool || n < 2) {
        for (size_t i = 0; i < n; ++i) body(i);
        return;
    }
    run_in_pool(pool, [&] { parallel_for_each_index(0, n, body); });
}

// A length or distance as the loops keep it: 0 when not finite, else max(v, 0).
inline double nonneg_or_zero(double v) { return std::isfinite(v) ? (v > 0 ? v : 0.0) : 0.0; }

// The smallest criterion value of a scan and its pair.
struct QPick {
    double q;
    size_t i, j;
};

// r[k] for every node k of the list: the sum of D(k, j) over the list's j != k in list order; r must hold
// node_count() entries (the others are left alone).
void nj_row_sums(const SquareDistanceStore& d, const std::vector<size_t>& list, const PoolRef& pool,
                 std::vector<double>& r);

// The smallest Q = D(i, j) (m - 2) - r[i] - r[j] over the pairs with i before j in the list, the first pair in
// list order on ties; starts from (+inf, list[0], list[1]).
QPick nj_full_q_scan(const SquareDistanceStore& d, const std::vector<size_t>& list, const std::vector<double>& r,
                     const PoolRef& pool);

// Pair choice and upkeep of the top-hits and rapid-nj forms inside the square join loop.
class SquareJoinVariant {
public:
    virtual ~SquareJoinVariant() = default;
    // The pair of iteration t; list holds the m >= 3 active nodes, r is the variant's business.
    virtual QPick choose(size_t t, const SquareDistanceStore& d, const std::vector<size_t>& list) = 0;
    // The branch-length row sums of the chosen pair.
    virtual double row_sum(size_t node) const = 0;
    // After the join of i and j into u: `rest` is the old list without i and j (in order), di/dj/du their
    // distances to i, j and u; d already holds u's row; new_list = rest + u.
    virtual void after_join(const SquareDistanceStore& d, size_t i, size_t j, size_t u, const std::vector<size_t>& rest,
                            const std::vector<double>& di, const std::vector<double>& dj,
                            const std::vector<double>& du, const std::vector<size_t>& new_list) = 0;
};

// The join loop of the top-hits and rapid-nj forms over a filled store; the Newick text with its ";".
Result<std::string> square_join_loop(SquareDistanceStore d, std::vector<std::string> names,
                                     SquareJoinVariant& variant);

// The leaves of the names, then the root of the last two active nodes (list order) at their distance halved;
// renders the tree with its ";".
std::string finish_nj_tree(std::vector<NjNode>& nodes, size_t a, size_t b, double d_ab);

// One line (a newline is added) in a single write to file descriptor 2.
void write_profile_line(std::string line);

// ---- the variants (one file each) ------------------------------------------------------------------------------

Result<std::string> top_hits_nj(SquareDistanceStore d, std::vector<std::string> names, uint64_t k, const PoolRef& pool);
Result<std::string> rapid_nj(SquareDistanceStore d, std::vector<std::string> names, const PoolRef& pool);
Result<std::string> lazy_q_nj(const AlignmentView& aln, std::vector<std::string> names, uint64_t min_overlap,
                              const PoolRef& pool);
Result<std::string> bionj_tree(const AlignmentView& aln, std::vector<std::string> names, uint64_t min_overlap,
                               const PoolRef& pool, int mode);
Result<std::string> rapid_core_nj(const AlignmentView& aln, std::vector<std::string> names, uint64_t min_overlap,
                                  const PoolRef& pool);

}  // namespace tavrel::tree
