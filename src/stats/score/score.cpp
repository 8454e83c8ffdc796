/*
 * Computes four scores of a bit-set feature against a response: balanced accuracy and MCC against
 * a binary y, and difference of means and Pearson correlation against a continuous y. The
 * run_score_* entries first settle n, which defaults to len(y). They then check n against y's
 * length and the word capacity, and check that a binary y holds only 0/1. After that they call the
 * `_packed` scores, which pack the response or sum it and count the feature's bits. The batch
 * forms do the same checks, build the packed response or the sums once, and then score every row
 * with the same helpers. The rows are shared read-only, and each row writes only its own output
 * slot.
 */
#include "stats/score/score.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "base/checked.hpp"
#include "base/pool.hpp"
#include "math/bitwise/bitwise.hpp"
#include "math/linalg/linalg.hpp"

namespace tavrel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Message pieces after the function's name.
constexpr std::string_view kMsgNSamples = ": n_samples=";
constexpr std::string_view kMsgExceedsY = " exceeds y length=";
constexpr std::string_view kMsgExceedsBits = " exceeds bit capacity=";
constexpr std::string_view kMsgWords = " words)";
constexpr std::string_view kMsgNotBinary = ": y must be binary 0/1; found y[";
constexpr std::string_view kMsgRowWords = ": bits row_words=";
constexpr std::string_view kMsgRowWordsSmaller = " is smaller than required ";
constexpr std::string_view kMsgForNSamples = " for n_samples=";

// Below this many rows, or on a default pool of one thread, a batch runs on the calling thread.
constexpr uint64_t kParallelBatchRows = 64;

// Ceiling of n / 64 without forming n + 63: n = 130 gives 2 + 1 = 3, n = 128 gives 2.
uint64_t words_for(uint64_t n) { return n / 64 + (n % 64 != 0 ? 1 : 0); }
// Low n % 64 bits: n = 70 gives (1 << 6) − 1 = 0x3F. Callers use it only when n % 64 != 0; for a
// multiple of 64 it would be 0 and mask everything out.
uint64_t tail_mask(uint64_t n) { return (uint64_t{1} << (n % 64)) - 1; }
// 64 * words, stopping at the largest value.
uint64_t bit_capacity(uint64_t words) { return saturating_mul(words, 64); }
// Subtraction floored at 0, so counts that do not fit together (tp above ones) give 0 rather than
// wrapping to a huge count.
uint64_t sub0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// E.g. "score_binary_ba: n_samples=10 exceeds y length=5".
Error y_length_error(std::string_view name, uint64_t n, size_t len) {
    return runtime_error(std::string(name) + std::string(kMsgNSamples) + std::to_string(n) +
                         std::string(kMsgExceedsY) + std::to_string(len));
}

// E.g. one word gives "...: n_samples=70 exceeds bit capacity=64 (1 words)".
Error capacity_error(std::string_view name, uint64_t n, size_t words) {
    return runtime_error(std::string(name) + std::string(kMsgNSamples) + std::to_string(n) +
                         std::string(kMsgExceedsBits) + std::to_string(bit_capacity(words)) + " (" +
                         std::to_string(words) + std::string(kMsgWords));
}

Error row_words_error(std::string_view name, uint64_t row_words, uint64_t w, uint64_t n) {
    return runtime_error(std::string(name) + std::string(kMsgRowWords) + std::to_string(row_words) +
                         std::string(kMsgRowWordsSmaller) + std::to_string(w) + std::string(kMsgForNSamples) +
                         std::to_string(n));
}

// The first of y[0..n) other than 0 and 1.
Status check_binary(std::string_view name, std::span<const uint8_t> y, uint64_t n) {
    // Only y[0..n) is tested; values past n are never read. The message names the first bad index
    // and its value.
    for (uint64_t i = 0; i < n; ++i)
        if (y[i] > 1)
            return runtime_error(std::string(name) + std::string(kMsgNotBinary) + std::to_string(i) + "]=" +
                                 std::to_string(static_cast<unsigned>(y[i])));
    return {};
}

// The sizes the `_packed` scores need: n > 0, n <= len(y), n <= 64 * words.
bool packed_sizes_ok(size_t y_len, size_t words, uint64_t n) {
    // The run_* entries report the same conditions as errors first, so through them these scores
    // only see valid sizes.
    return n != 0 && n <= y_len && n <= bit_capacity(words);
}

// One binary row against a packed response: the pair of the single-row and the batch forms.
BaMcc binary_row(std::span<const uint64_t> row, const PackedResponse& resp, uint64_t n) {
    // ones is the feature's set bits and hits are bits set in both feature and response, i.e. the
    // true positives.
    const PrefixCounts c = prefix_and_popcounts(row, resp.bits, n);
    return ba_mcc_from_counts(n, resp.positives, c.ones, c.hits);
}

}  // namespace

PrefixCounts prefix_and_popcounts(std::span<const uint64_t> a, std::span<const uint64_t> b, uint64_t n) {
    const uint64_t q = n / 64;
    const uint64_t need = words_for(n);
    // A short slice goes to internal_failure before any word is read.
    if (a.size() < need || b.size() < need)
        internal_failure("prefix_and_popcounts: index out of range (need " + std::to_string(need) +
                         " words, have " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ")");
    PrefixCounts c;
    // The q whole words go through the word-span helpers; the partial last word is handled below.
    if (q > 0) {
        c.ones = popcount(a.first(q));
        c.hits = and_popcount(a.first(q), b.first(q));
    }
    if (n % 64 != 0) {
        // Bits at n and above in the last word are cleared, so they never count. With n = 70: q =
        // 1 and only a[1]'s low 6 bits are read.
        const uint64_t m = a[q] & tail_mask(n);
        c.ones += static_cast<uint64_t>(std::popcount(m));
        c.hits += static_cast<uint64_t>(std::popcount(m & b[q]));
    }
    return c;
}

PackedResponse pack_binary_response(std::span<const uint8_t> y, uint64_t n) {
    PackedResponse r;
    // Any nonzero y[i] counts as positive. The binary entries have already rejected values above
    // 1, and y must hold n values.
    r.bits.assign(words_for(n), 0);
    for (uint64_t i = 0; i < n; ++i)
        if (y[i] != 0) {
            r.bits[i / 64] |= uint64_t{1} << (i % 64);
            ++r.positives;
        }
    return r;
}

ResponseSums response_sums(std::span<const double> y, uint64_t n) {
    ResponseSums s;
    // The sums are taken about this origin rather than 0, which keeps digits in n·syy − sy² (see
    // ResponseSums).
    s.origin = response_origin(y.first(n));
    double yty = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        const double d = y[i] - s.origin;
        s.sy += d;
        s.syy += d * d;
        // yty is the unshifted sum of squares. It is used only by the flatness test and is not
        // stored.
        yty += y[i] * y[i];
    }
    // A flat response gets zero sums. mean_diff_corr_from_sums then skips summing y, which gives
    // correlation 0, and every shifted term counts as 0.
    if (sums_are_flat(s.sy, s.syy, yty, n)) {
        s.sy = 0.0;
        s.syy = 0.0;
        s.flat = true;
    }
    return s;
}

BaMcc ba_mcc_from_counts(uint64_t n, uint64_t positives, uint64_t ones, uint64_t tp) {
    // Example: n = 10, positives = 4, ones = 5, tp = 3 gives fp = 2, fn = 1, tn = 4, neg = 6.
    const uint64_t fp = sub0(ones, tp);
    const uint64_t fn = sub0(positives, tp);
    const uint64_t tn = sub0(sub0(sub0(n, tp), fp), fn);
    const uint64_t neg = fp + tn;
    BaMcc r;
    const double dtp = static_cast<double>(tp), dfp = static_cast<double>(fp), dfn = static_cast<double>(fn),
                 dtn = static_cast<double>(tn);
    const double dp = static_cast<double>(positives), dneg = static_cast<double>(neg);
    // With both classes present this is the mean of the two recalls: (3/4 + 4/6) / 2 ≈ 0.708 in
    // the example. With one class it is that class's recall, and with no samples it is NaN.
    if (positives > 0 && neg > 0) r.ba = (dtp / dp + dtn / dneg) * 0.5;
    else if (positives > 0) r.ba = dtp / dp;
    else if (neg > 0) r.ba = dtn / dneg;
    else r.ba = kNaN;
    // Each margin is an exact integer sum before it becomes a double.
    const double d = static_cast<double>(tn + fn) *
                     (static_cast<double>(tn + fp) * (static_cast<double>(tp + fn) * static_cast<double>(tp + fp)));
    // In the example d = 5·6·4·5 = 600 and mcc = (4·3 − 2·1) / √600 ≈ 0.408. Any empty margin
    // makes d zero and the MCC 0.
    r.mcc = d > 0.0 ? (dtn * dtp - dfp * dfn) / std::sqrt(d) : 0.0;
    return r;
}

MeanDiffCorr mean_diff_corr_from_sums(std::span<const double> y, std::span<const uint64_t> bits, uint64_t n,
                                      const ResponseSums& sums) {
    const uint64_t q = n / 64;
    if (bits.size() < words_for(n) || y.size() < n)
        internal_failure("mean_diff_corr_from_sums: index out of range (n=" + std::to_string(n) + ", words " +
                         std::to_string(bits.size()) + ", y length " + std::to_string(y.size()) + ")");
    const double origin = sums.origin, sy = sums.sy, syy = sums.syy;
    uint64_t k = 0;
    double s1 = 0.0;
    // k counts the set bits. s1 adds y[i] − origin for each set bit i, found with countr_zero and
    // then cleared with word &= word − 1, so bits are visited in increasing order.
    auto visit = [&](uint64_t word, uint64_t base) {
        k += static_cast<uint64_t>(std::popcount(word));
        if (sums.flat) return;  // every y − origin counts as 0
        while (word != 0) {
            s1 += y[base + static_cast<uint64_t>(std::countr_zero(word))] - origin;
            word &= word - 1;
        }
    };
    for (uint64_t j = 0; j < q; ++j) visit(bits[j], 64 * j);
    if (n % 64 != 0) visit(bits[q] & tail_mask(n), 64 * q);

    MeanDiffCorr r;
    // The group mean of y − origin minus the other group's mean; the origin cancels. With sums k =
    // 2, s1 = 3, sy = 10, n = 4 the result is 3/2 − 7/2 = −2. An empty or full group gives NaN.
    r.mean_diff = (k > 0 && k < n) ? s1 / static_cast<double>(k) - (sy - s1) / static_cast<double>(n - k) : kNaN;
    const double dn = static_cast<double>(n), dk = static_cast<double>(k);
    // vy is n² times the variance of y and vx = k(n − k) is n² times the variance of the 0/1
    // indicator. r = (n·s1 − sy·k) / √(vx·vy).
    const double vy = dn * syy - sy * sy;
    const double vx = dn * dk - dk * dk;
    if (vy > 0.0 && vx > 0.0) {
        const double c = (s1 * dn - sy * dk) / (std::sqrt(vx) * std::sqrt(vy));
        // Rounding can push |r| slightly past 1, so it is clamped.
        r.corr = c > 1.0 ? 1.0 : (c < -1.0 ? -1.0 : c);
    } else {
        r.corr = 0.0;
    }
    return r;
}

double score_binary_ba_packed(std::span<const uint8_t> y, std::span<const uint64_t> bits, uint64_t n) {
    if (!packed_sizes_ok(y.size(), bits.size(), n)) return kNaN;
    // The response is packed again on every call; the batch form packs it once for all rows.
    return binary_row(bits, pack_binary_response(y, n), n).ba;
}

double score_binary_mcc_packed(std::span<const uint8_t> y, std::span<const uint64_t> bits, uint64_t n) {
    if (!packed_sizes_ok(y.size(), bits.size(), n)) return kNaN;
    return binary_row(bits, pack_binary_response(y, n), n).mcc;
}

double score_cont_mean_diff_packed(std::span<const double> y, std::span<const uint64_t> bits, uint64_t n) {
    if (!packed_sizes_ok(y.size(), bits.size(), n)) return kNaN;
    const ResponseSums s = response_sums(y, n);
    return mean_diff_corr_from_sums(y, bits, n, s).mean_diff;
}

double score_cont_corr_packed(std::span<const double> y, std::span<const uint64_t> bits, uint64_t n) {
    if (!packed_sizes_ok(y.size(), bits.size(), n)) return kNaN;
    const ResponseSums s = response_sums(y, n);
    return mean_diff_corr_from_sums(y, bits, n, s).corr;
}

// ---- entries --------------------------------------------------------------------------------------------------

namespace {

// Steps shared by the single-row entries: n, the two size checks; nullopt when the entry returns NaN (n = 0).
Result<std::optional<uint64_t>> single_row_n(std::string_view name, size_t y_len, size_t words,
                                             std::optional<uint64_t> n_samples) {
    // Order matters: both size errors come before the n = 0 case. An n_samples above y's length
    // fails even when bits is also short, and n = 0 gives NaN without an error.
    const uint64_t n = n_samples.value_or(y_len);
    if (n > y_len) return y_length_error(name, n, y_len);
    if (n > bit_capacity(words)) return capacity_error(name, n, words);
    if (n == 0) return std::optional<uint64_t>();
    return std::optional<uint64_t>(n);
}

// Fills out[r] = row_fn(r) for every row, in parallel on the pool the caller runs in from 64 rows on.
template <class Pair, class RowFn>
void for_each_row(uint64_t rows, std::vector<Pair>& out, RowFn&& row_fn) {
    // Small batches, or a pool with fewer than two threads, run serially on the calling thread.
    if (rows < kParallelBatchRows || current_pool_concurrency() < 2) {
        for (uint64_t r = 0; r < rows; ++r) out[r] = row_fn(r);
        return;
    }
    // Each range call writes only out[lo..hi), and out is sized rows before this is called.
    parallel_ranges(0, rows, [&](size_t lo, size_t hi) {
        for (size_t r = lo; r < hi; ++r) out[r] = row_fn(r);
    });
}

template <class Pair, class Get1, class Get2>
Result<BatchScores> split_pairs(const std::vector<Pair>& pairs, Get1 get1, Get2 get2) {
    BatchScores b;
    TV_ASSIGN(b.first, try_alloc_vector<double>(pairs.size(), "bit-set batch scores"));
    TV_ASSIGN(b.second, try_alloc_vector<double>(pairs.size(), "bit-set batch scores"));
    for (size_t r = 0; r < pairs.size(); ++r) {
        b.first[r] = get1(pairs[r]);
        b.second[r] = get2(pairs[r]);
    }
    return b;
}

// The result for n = 0: one NaN per row in both vectors.
Result<BatchScores> nan_rows(uint64_t rows) {
    BatchScores b;
    TV_ASSIGN(b.first, try_alloc_vector<double>(rows, "bit-set batch scores"));
    TV_ASSIGN(b.second, try_alloc_vector<double>(rows, "bit-set batch scores"));
    std::fill(b.first.begin(), b.first.end(), kNaN);
    std::fill(b.second.begin(), b.second.end(), kNaN);
    return b;
}

// The batch checks after the y-length and binary tests: row_words, then rows = 0 and n = 0.
struct BatchPlan {
    uint64_t n = 0;
    uint64_t w = 0;
};
Result<BatchPlan> batch_plan(std::string_view name, uint64_t row_words, uint64_t n) {
    // w is at least 1, so row_words = 0 is rejected even when n = 0. For n = 130, w = 3 and
    // row_words = 2 fails. A row reads only its first w words; the extra words of a wider row are
    // ignored.
    const uint64_t w = std::max<uint64_t>(words_for(n), 1);
    if (row_words < w) return row_words_error(name, row_words, w, n);
    return BatchPlan{n, w};
}

}  // namespace

Result<double> run_score_binary(std::string_view name, BitScore score, std::span<const uint8_t> y,
                                std::span<const uint64_t> bits, std::optional<uint64_t> n_samples) {
    TV_ASSIGN(const std::optional<uint64_t> n, single_row_n(name, y.size(), bits.size(), n_samples));
    // An empty y, or n_samples = 0, gives NaN before y is checked for binary values.
    if (!n) return kNaN;
    TV_TRY(check_binary(name, y, *n));
    return score == BitScore::BinaryBa ? score_binary_ba_packed(y, bits, *n) : score_binary_mcc_packed(y, bits, *n);
}

Result<double> run_score_cont(std::string_view name, BitScore score, std::span<const double> y,
                              std::span<const uint64_t> bits, std::optional<uint64_t> n_samples) {
    TV_ASSIGN(const std::optional<uint64_t> n, single_row_n(name, y.size(), bits.size(), n_samples));
    if (!n) return kNaN;
    return score == BitScore::ContCorr ? score_cont_corr_packed(y, bits, *n)
                                       : score_cont_mean_diff_packed(y, bits, *n);
}

Result<BatchScores> run_score_binary_ba_mcc_batch(std::span<const uint8_t> y, std::span<const uint64_t> bits,
                                                  uint64_t rows, uint64_t row_words,
                                                  std::optional<uint64_t> n_samples) {
    constexpr std::string_view name = "score_binary_ba_mcc_batch";
    // Check order: y length, binary values (only when n > 0), row_words, then rows = 0 gives empty
    // vectors and n = 0 gives NaN rows.
    const uint64_t n = n_samples.value_or(y.size());
    if (n > y.size()) return y_length_error(name, n, y.size());
    if (n > 0) TV_TRY(check_binary(name, y, n));
    TV_ASSIGN(const BatchPlan plan, batch_plan(name, row_words, n));
    if (rows == 0) return BatchScores{};
    if (n == 0) return nan_rows(rows);
    // The packed response is built once and read by every row, including on the pool's threads.
    const PackedResponse resp = pack_binary_response(y, n);
    TV_ASSIGN(std::vector<BaMcc> pairs, try_alloc_vector<BaMcc>(rows, "bit-set batch scores"));
    // Row r starts at word r·row_words of the C-ordered matrix.
    for_each_row(rows, pairs, [&](uint64_t r) { return binary_row(bits.subspan(r * row_words, plan.w), resp, n); });
    return split_pairs(pairs, [](const BaMcc& p) { return p.ba; }, [](const BaMcc& p) { return p.mcc; });
}

Result<BatchScores> run_score_cont_mean_diff_corr_batch(std::span<const double> y, std::span<const uint64_t> bits,
                                                        uint64_t rows, uint64_t row_words,
                                                        std::optional<uint64_t> n_samples) {
    constexpr std::string_view name = "score_cont_mean_diff_corr_batch";
    const uint64_t n = n_samples.value_or(y.size());
    if (n > y.size()) return y_length_error(name, n, y.size());
    TV_ASSIGN(const BatchPlan plan, batch_plan(name, row_words, n));
    if (rows == 0) return BatchScores{};
    if (n == 0) return nan_rows(rows);
    // The sums are computed once and shared by every row, so each row's values match
    // score_cont_*_packed exactly.
    const ResponseSums s = response_sums(y, n);
    TV_ASSIGN(std::vector<MeanDiffCorr> pairs, try_alloc_vector<MeanDiffCorr>(rows, "bit-set batch scores"));
    for_each_row(rows, pairs, [&](uint64_t r) {
        return mean_diff_corr_from_sums(y, bits.subspan(r * row_words, plan.w), n, s);
    });
    return split_pairs(pairs, [](const MeanDiffCorr& p) { return p.mean_diff; },
                       [](const MeanDiffCorr& p) { return p.corr; });
}

}  // namespace tavrel
