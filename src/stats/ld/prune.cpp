// The in-memory LD prune: row statistics and bit planes once for the whole matrix, then one chromosome block per
// task, each pruned start to end by one worker.
#include "stats/ld/prune.hpp"

#include <cmath>

#include "base/checked.hpp"
#include "base/pool.hpp"

namespace tavrel {

// Checks run in a fixed order and the first failure is returned. The threshold must lie in (0, 1],
// so 0 is rejected and 1 is accepted. At least one window kind must be given, and both may be
// given together.
Status validate_prune_args(std::optional<int64_t> window_bp, std::optional<uint64_t> window_variants,
                           uint64_t step_variants, double r2_threshold) {
    if (!(std::isfinite(r2_threshold) && r2_threshold > 0.0 && r2_threshold <= 1.0))
        return runtime_error(std::string(kMsgR2Threshold));
    if (step_variants == 0) return runtime_error(std::string(kMsgStepPositive));
    if (!window_bp && !window_variants) return runtime_error(std::string(kMsgNeedWindow));
    if (window_bp && *window_bp <= 0) return runtime_error(std::string(kMsgWindowBpPositive));
    if (window_variants && *window_variants == 0) return runtime_error(std::string(kMsgWindowVariantsPositive));
    return ok_status();
}

// Pushes every block position into one LdWindowPruner, then makes one advance call with
// block-local r² and MAF callbacks. The returned flags follow block order: 1 means the entry was
// removed.
std::vector<uint8_t> prune_chromosome_block(std::span<const uint64_t> block, const LdBlockInputs& in) {
    const PairKernelCountFlush count_flush;
    const size_t w = block.size();
    // An empty block gives no flags. A single row has nothing to pair with, so its only flag is 0
    // (kept).
    if (w == 0) return {};
    if (w == 1) return std::vector<uint8_t>(1, 0);
    const LdPlaneMatrix& planes = *in.planes;
    const uint64_t words = planes.words_per_row;
    // Every row index must fit both positions and stats. An index that does not is an internal
    // failure, not a returned error.
    for (uint64_t r : block)
        if (r >= in.positions.size() || r >= in.stats.size())
            internal_failure("prune_chromosome_block: row index beyond the matrix");
    // Positions count as sorted when they never decrease along the block; equal neighbours keep
    // `sorted` true.
    bool sorted = true;
    for (size_t i = 0; i + 1 < w; ++i)
        if (in.positions[block[i + 1]] < in.positions[block[i]]) sorted = false;
    // The divisor is max(n-1, 1): n = 100 gives 99, while n = 1 gives 1, so it is never zero.
    const double d = static_cast<double>(std::max<uint64_t>(in.n_samples > 0 ? in.n_samples - 1 : 0, 1));
    const double nf = static_cast<double>(in.n_samples);
    // The pruner's flag is false only when a base-pair window is set and the block's positions go
    // down somewhere.
    LdWindowPruner pruner(in.rule, sorted || !in.rule.window_bp);
    for (uint64_t r : block) pruner.push(in.positions[r]);
    // Takes block-local indices ka and kb and maps them to matrix rows a and b before reading
    // stats and planes.
    auto r2 = [&](uint64_t ka, uint64_t kb) -> double {
        const uint64_t a = block[ka], b = block[kb];
        const LdRowStats& sa = in.stats[a];
        const LdRowStats& sb = in.stats[b];
        // With no missing calls in either row, r is the centred dot product over d·sd_a·sd_b.
        // Example: n = 4, both means 1, s = 6, both sd 1, d = 3 gives r = (6 - 4) / 3 = 2/3, so r²
        // ≈ 0.444.
        if (!sa.has_missing && !sb.has_missing) {
            const double s = ld_dosage_dot_rows(a, b, planes.high, planes.low, words, planes.tail_mask);
            const double den = sb.sd * (d * sa.sd);
            // A zero or NaN denominator, as from a constant row with sd 0, yields r² = 0 instead
            // of dividing.
            if (!(den > 0.0)) return 0.0;
            const double r = (s - sb.mean * (nf * sa.mean)) / den;
            return r * r;
        }
        // Otherwise each row's high and low plane slice, `words` long and starting at row·words,
        // goes to the pairwise-complete routine.
        const std::optional<double> v = ld_r2_pairwise_complete_rows(
            {planes.high.data() + a * words, words}, {planes.low.data() + a * words, words},
            {planes.high.data() + b * words, words}, {planes.low.data() + b * words, words}, planes.tail_mask);
        // When that routine gives no value, NaN is passed on to the pruner.
        return v ? *v : std::nan("");
    };
    auto maf = [&](uint64_t k) { return in.stats[block[k]].maf; };
    pruner.advance(true, r2, maf);
    return pruner.removed_flags();
}

// Validates shapes and arguments, builds bit planes and row statistics for all m rows, groups rows
// into per-chromosome blocks, prunes the blocks in parallel, then merges their flags into one keep
// mask.
Result<std::vector<uint8_t>> prune_packed_maf_priority(std::span<const uint8_t> packed, uint64_t m, uint64_t b,
                                                       uint64_t n_samples, std::span<const int32_t> chrom_codes,
                                                       std::span<const int64_t> positions,
                                                       std::optional<int64_t> window_bp,
                                                       std::optional<uint64_t> window_variants,
                                                       uint64_t step_variants, double r2_threshold, uint64_t threads) {
    // n_samples is checked first, since zero samples would make the expected row width 0.
    if (n_samples == 0) return runtime_error(std::string(kMsgNSamplesPositive));
    if (m == 0) return std::vector<uint8_t>{};
    // Four samples per byte, rounded up: n_samples = 10 gives 2 + 1 = 3 bytes.
    const uint64_t expected_b = n_samples / 4 + (n_samples % 4 != 0 ? 1 : 0);
    if (b != expected_b)
        return runtime_error("packed second dimension mismatch: got " + std::to_string(b) + ", expected " +
                             std::to_string(expected_b) + " for n_samples=" + std::to_string(n_samples));
    // checked_mul catches m·b overflowing; in that case the message reports UINT64_MAX as the
    // expected length.
    const std::optional<size_t> expected_len = checked_mul(m, b);
    if (!expected_len || *expected_len != packed.size())
        return runtime_error("packed payload length mismatch: got " + std::to_string(packed.size()) +
                             ", expected " + std::to_string(expected_len ? *expected_len : UINT64_MAX));
    if (chrom_codes.size() != m)
        return runtime_error("chrom_codes length mismatch: got " + std::to_string(chrom_codes.size()) +
                             ", expected " + std::to_string(m));
    if (positions.size() != m)
        return runtime_error("positions length mismatch: got " + std::to_string(positions.size()) + ", expected " +
                             std::to_string(m));
    TV_TRY(validate_prune_args(window_bp, window_variants, step_variants, r2_threshold));

    TV_ASSIGN(std::vector<LdRowStats> stats, try_alloc_vector<LdRowStats>(m, "LD row statistics"));
    PoolRef pool;
    // With threads = 0 the pool stays default-constructed. A failure to get a cached pool is
    // returned with a "RuntimeError: " prefix.
    if (threads > 0) {
        auto p = cached_thread_pool(threads);
        if (!p.ok()) return runtime_error("RuntimeError: " + p.error().display_text());
        pool = std::move(p).value();
    }
    // Blocks in order of first appearance of their code: any order gives the same mask.
    std::unordered_map<int32_t, size_t> block_of;
    std::vector<std::vector<uint64_t>> blocks;
    // try_emplace assigns a block index only on a code's first appearance, and rows enter in
    // ascending order. For example, codes 1, 2, 1 give blocks {0, 2} and {1}.
    for (uint64_t r = 0; r < m; ++r) {
        auto [it, inserted] = block_of.try_emplace(chrom_codes[r], blocks.size());
        if (inserted) blocks.emplace_back();
        blocks[it->second].push_back(r);
    }
    TV_ASSIGN(const LdPlaneMatrix planes, encode_ld_bitplane_matrix(packed, m, b, n_samples, pool));
    // The statistics from the planes: the same counts as the packed bytes give, at a fraction of the cost.
    const uint64_t words = planes.words_per_row;
    // Each row writes only its own stats slot, so the ranges share nothing but read-only planes.
    run_in_pool(pool, [&] {
        parallel_ranges(0, m, [&](size_t lo, size_t hi) {
            for (size_t r = lo; r < hi; ++r)
                stats[r] = ld_row_stats_from_planes(planes.high.data() + r * words, planes.low.data() + r * words,
                                                    words, n_samples);
        }, 256);
    });

    // The inputs hold only views and a pointer to locals (positions, stats, planes), and these
    // outlive both pool runs below.
    LdBlockInputs in;
    in.positions = positions;
    in.n_samples = n_samples;
    in.rule = LdWindowRule{window_bp, window_variants, step_variants, r2_threshold};
    in.stats = stats;
    in.planes = &planes;
    // Indexed by block number, so each task writes a distinct slot and the result does not depend
    // on task timing.
    std::vector<std::vector<uint8_t>> removed(blocks.size());
    // Largest blocks first, so that one long chromosome does not start last.
    std::vector<size_t> order(blocks.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // stable_sort keeps first-appearance order among blocks of equal size.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return blocks[x].size() > blocks[y].size(); });
    run_in_pool(pool, [&] {
        parallel_tasks(order.size(), [&](size_t t) {
            const size_t i = order[t];
            removed[i] = prune_chromosome_block(blocks[i], in);
        });
    });
    // Every row starts kept. Flag k of block i clears row blocks[i][k].
    std::vector<uint8_t> keep(m, 1);
    for (size_t i = 0; i < blocks.size(); ++i)
        for (size_t k = 0; k < blocks[i].size(); ++k)
            if (removed[i][k]) keep[blocks[i][k]] = 0;
    return keep;
}

}  // namespace tavrel
