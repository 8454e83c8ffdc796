// The binary AND-rule search scored by MCC, with optional branch-and-bound.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "base/checked.hpp"
#include "math/bitwise/bitwise.hpp"
#include "rivuredo/beam.hpp"
#include "rivuredo/beam_core.hpp"

namespace tavrel {

namespace {

using beam::kNoParent;
using beam::rank_key;

// Prefix for every error message of this search; fail prepends it. kName.data() is also passed as
// a C string, which works because the view wraps a string literal.
constexpr std::string_view kName = "beam_search_and_binary_mcc";
constexpr std::string_view kMsgYLength = ": y length=";
constexpr std::string_view kMsgSmallerThanN = " smaller than n_samples=";
constexpr std::string_view kMsgNotBinary = ": y must be binary 0/1; found y[";
constexpr std::string_view kMsgMaxPick = ": max_pick must be > 0";
constexpr std::string_view kMsgBeamWidth = ": beam_width must be > 0";
constexpr std::string_view kMsgNoCandidates = ": no candidates";

// Branch-and-bound is decided by density (unless forced) from 128 sampled rows, for at least this many rows, and
// is on when at most this share of their bits is set.
constexpr uint64_t kDensitySampleRows = 128;
// Example: with 128 sampled rows of 1000 samples each (128000 bits), branch-and-bound is on when
// at most 10240 of those bits are set.
constexpr double kBnbMaxDensity = 0.08;

Error fail(std::string rest) { return runtime_error(std::string(kName) + rest); }

// One rule of a level; its rows are rebuilt at the end from the levels' (parent, row) lists, its bits only for the
// survivors of a level.
struct BinaryBeamCandidate {
    // kNoParent marks a level-1 rule. Otherwise this indexes the parent's sorted beam, whose bits
    // are kept in state_bits at the same position.
    uint64_t parent = kNoParent;  // position in the previous level's sorted beam
    uint64_t row = 0;             // the row added last (the rule's highest)
    // The number of rows in the rule, which equals the level at which it was made.
    uint64_t depth = 0;
    // The number of samples covered by the rule where y is 1; both the bound and the MCC use it.
    uint64_t tp = 0;
    double score = 0.0;
};

// A strict total order: higher rank_key first, then shallower, then level-1 rules ahead of rules
// with a parent, then lower parent position, then lower row. Within a level, (parent, row) pairs
// are unique, so no two candidates compare equal.
struct BinaryBefore {
    bool operator()(const BinaryBeamCandidate& a, const BinaryBeamCandidate& b) const {
        const double ka = rank_key(a.score), kb = rank_key(b.score);
        if (ka != kb) return ka > kb;
        if (a.depth != b.depth) return a.depth < b.depth;
        if (a.parent != b.parent) {
            if (a.parent == kNoParent) return true;
            if (b.parent == kNoParent) return false;
            return a.parent < b.parent;
        }
        return a.row < b.row;
    }
};

using Beam = beam::BoundedBeam<BinaryBeamCandidate, BinaryBefore>;

// Saturating subtraction: returns 0 instead of wrapping around when b exceeds a.
uint64_t sub0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// MCC with the denominator's product taken left to right: (TP+FP)(TP+FN)(TN+FP)(TN+FN).
double rule_mcc(const BeamBinaryResponse& r, uint64_t ones, uint64_t tp) {
    // Example: n = 10, 4 positives, ones = 3, tp = 2 gives fp = 1, fn = 2, tn = 5. Then d =
    // 3·4·6·7 = 504 and MCC = (10 − 2) / √504 ≈ 0.356.
    const uint64_t fp = sub0(ones, tp);
    const uint64_t fn = sub0(r.positives, tp);
    const uint64_t tn = sub0(sub0(sub0(r.n_samples, tp), fp), fn);
    const double d = static_cast<double>(tp + fp) * static_cast<double>(tp + fn) * static_cast<double>(tn + fp) *
                     static_cast<double>(tn + fn);
    // A zero factor, such as a rule covering no sample or a response with no negatives, scores 0.
    // Writing the test as !(d > 0.0) also sends a NaN d to 0.
    if (!(d > 0.0)) return 0.0;
    return (static_cast<double>(tp) * static_cast<double>(tn) - static_cast<double>(fp) * static_cast<double>(fn)) /
           std::sqrt(d);
}

// The MCC of a rule covering the same tp positives and no negative: no extension of the rule can score higher.
double rule_bound(const BeamBinaryResponse& r, uint64_t tp) {
    // This is rule_mcc with fp = 0, fn = positives − tp and tn = negatives. Example: 4 positives,
    // 6 negatives, tp = 2 gives prod = 4·2·6·8 = 384 and a bound of 12 / √384 ≈ 0.612.
    const double dtp = static_cast<double>(tp), dneg = static_cast<double>(r.negatives);
    const double prod =
        static_cast<double>(r.positives) * dtp * dneg * static_cast<double>(r.negatives + r.positives - tp);
    if (!(prod > 0.0)) return 0.0;
    return dtp * dneg / std::sqrt(prod);
}

bool decide_bnb(const BeamSwitches& sw, std::span<const uint64_t> bits, uint64_t row_words, uint64_t n_rows,
                uint64_t n_samples, uint64_t need, uint64_t kmax) {
    // The disable switch wins over the force switch. Density is sampled only when there are at
    // least two levels and at least 128 rows.
    if (sw.disable_bnb) return false;
    if (sw.force_bnb) return true;
    if (kmax < 2 || n_rows < kDensitySampleRows) return false;
    // Samples rows 0, stride, 2·stride and so on. Example: 300 rows give a stride of 2, so the
    // even rows 0 to 254 are sampled.
    const uint64_t stride = n_rows / kDensitySampleRows;
    uint64_t set = 0;
    for (uint64_t k = 0; k < kDensitySampleRows; ++k) set += popcount(bits.subspan(k * stride * row_words, need));
    return static_cast<double>(set) / (static_cast<double>(n_samples) * static_cast<double>(kDensitySampleRows)) <=
           kBnbMaxDensity;
}

}  // namespace

Result<BeamBinaryResponse> prepare_beam_binary_response(std::span<const uint8_t> y,
                                                        uint64_t n_samples) {
    // Tests the length first, then the values. Only the first n_samples bytes are read.
    if (y.size() < n_samples)
        return fail(std::string(kMsgYLength) + std::to_string(y.size()) + std::string(kMsgSmallerThanN) +
                    std::to_string(n_samples));
    for (uint64_t i = 0; i < n_samples; ++i)
        if (y[i] > 1)
            return fail(std::string(kMsgNotBinary) + std::to_string(i) + "]=" + std::to_string(unsigned{y[i]}));
    BeamBinaryResponse resp;
    resp.n_samples = n_samples;
    // y holds at least n_samples bytes, so these words take at most an eighth of its size.
    resp.bits.assign(std::max<uint64_t>(n_samples / 64 + (n_samples % 64 != 0 ? 1 : 0), 1), 0);
    for (uint64_t i = 0; i < n_samples; ++i)
        if (y[i] != 0) {
            resp.bits[i / 64] |= uint64_t{1} << (i % 64);
            ++resp.positives;
        }
    // Every sample that is not positive counts as negative, since any value above 1 was already
    // rejected.
    resp.negatives = n_samples - resp.positives;
    return resp;
}

// Packs the response and delegates, so both entry points check the response before the bit rows.
Result<BeamSearchResult> beam_search_and_binary_mcc_with(const BeamSwitches& sw, std::span<const uint8_t> y,
                                                         std::span<const uint64_t> bits, uint64_t row_words,
                                                         uint64_t n_rows, uint64_t n_samples, uint64_t max_pick,
                                                         uint64_t beam_width) {
    TV_ASSIGN(const BeamBinaryResponse resp, prepare_beam_binary_response(y, n_samples));
    return beam_search_and_binary_mcc_packed(sw, resp, bits, row_words, n_rows, max_pick, beam_width);
}

Result<BeamSearchResult> beam_search_and_binary_mcc_packed(const BeamSwitches& sw,
                                                           const BeamBinaryResponse& resp,
                                                           std::span<const uint64_t> bits, uint64_t row_words,
                                                           uint64_t n_rows, uint64_t max_pick,
                                                           uint64_t beam_width) {
    const uint64_t n_samples = resp.n_samples;
    // The bit-row checks run before the max_pick and beam_width checks.
    TV_ASSIGN(const uint64_t need, validate_bit_rows(bits.size(), row_words, n_rows, n_samples, kName));
    if (max_pick == 0) return fail(std::string(kMsgMaxPick));
    if (beam_width == 0) return fail(std::string(kMsgBeamWidth));
    // A rule cannot hold more rows than exist. Example: 5 rows with max_pick 10 allow at most 5
    // levels.
    const uint64_t kmax = std::min(n_rows, max_pick);
    const bool bnb = decide_bnb(sw, bits, row_words, n_rows, n_samples, need, kmax);
    const bool allow_vector = !sw.force_scalar;

    const uint64_t q = n_samples / 64;
    // Masks the partial last word. Example: 130 samples give q = 2 and tail = 0b11. With 128
    // samples tail is 0, and word q lies beyond need, so it is never read.
    const uint64_t tail = n_samples % 64 != 0 ? (uint64_t{1} << (n_samples % 64)) - 1 : 0;
    auto row_at = [&](uint64_t r) { return bits.subspan(r * row_words, need); };
    // The packed response has exactly need words, because validate_bit_rows has already required
    // n_samples > 0.
    const std::span<const uint64_t> ybits(resp.bits.data(), need);
    const BinaryBefore before;

    // Level 1.
    Beam current(beam_width, before);
    for (uint64_t r = 0; r < n_rows; ++r) {
        const auto row = row_at(r);
        uint64_t ones = popcount(row.first(q));
        uint64_t tp = and_popcount(row.first(q), ybits.first(q));
        if (tail != 0) {
            ones += static_cast<uint64_t>(std::popcount(row[q] & tail));
            tp += static_cast<uint64_t>(std::popcount(row[q] & tail & ybits[q]));
        }
        current.push({kNoParent, r, 1, tp, rule_mcc(resp, ones, tp)});
    }
    if (current.empty()) return fail(std::string(kMsgNoCandidates));
    // Sorting puts the best candidate at position 0. These sorted positions are the parent values
    // that the children of the next level record.
    current.sort();

    // For each level, the (parent, row) pair of every survivor in sorted order. It is enough to
    // walk any survivor back to its rows once the bits are gone.
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> history;
    auto record = [&](const Beam& b) {
        std::vector<std::pair<uint64_t, uint64_t>> level;
        level.reserve(b.size());
        for (const auto& c : b.items()) level.emplace_back(c.parent, c.row);
        history.push_back(std::move(level));
    };
    record(current);

    // The survivors' bits, need words each in beam order.
    TV_ASSIGN(const size_t first_words, buffer_elems(current.size(), need, kName.data()));
    TV_ASSIGN(std::vector<uint64_t> state_bits, try_alloc_vector<uint64_t>(first_words, kName.data()));
    for (size_t k = 0; k < current.size(); ++k) {
        uint64_t* dst = state_bits.data() + k * need;
        std::memcpy(dst, row_at(current.items()[k].row).data(), need * sizeof(uint64_t));
        // Clearing the tail here keeps it cleared in every AND result derived from these bits
        // later.
        if (tail != 0) dst[q] &= tail;
    }

    double best_score = current.items()[0].score;
    uint64_t best_depth = 1;
    std::vector<uint64_t> best_bits(state_bits.begin(), state_bits.begin() + static_cast<std::ptrdiff_t>(need));

    for (uint64_t level = 2; level <= kmax; ++level) {
        // On the last level, children are scored without the per-child bound test, because none of
        // them will be extended.
        const bool more = level < kmax;
        // Fixed for the whole level from the earlier levels' best, so the bound pruning does not
        // depend on the order in which states are expanded.
        const double best_b = rank_key(best_score);
        const auto& states = current.items();
        Beam next(beam_width, before);
        auto expand = [&](uint64_t i, Beam& sink, bool serial) {
            const BinaryBeamCandidate& s = states[i];
            if (bnb) {
                const double b = rank_key(rule_bound(resp, s.tp));
                if (b <= best_b) return;
                // This cutoff test runs only for a serial expansion. It uses a strict <, because a
                // bound equal to the cutoff's score could still enter through the tie-break on
                // depth, parent and row.
                if (const auto* cut = sink.cutoff(); serial && cut && b < rank_key(cut->score)) return;
            }
            const std::span<const uint64_t> a(state_bits.data() + i * need, need);
            // Only rows above the rule's highest row are added, so each set of rows is generated
            // once. For example, {2,5} extends with 6, 7 and so on, never with 3.
            for (uint64_t j = s.row + 1; j < n_rows; ++j) {
                const AndCounts c = and_count(a, row_at(j), ybits, n_samples, allow_vector);
                if (bnb && more) {
                    const double b = rank_key(rule_bound(resp, c.hits));
                    if (b <= best_b) continue;
                    if (const auto* cut = sink.cutoff(); serial && cut && b < rank_key(cut->score)) continue;
                }
                sink.push({i, j, level, c.hits, rule_mcc(resp, c.ones, c.hits)});
            }
        };
        beam::expand_level(states.size(), n_rows, beam_width, before, next, expand);
        if (next.empty()) break;
        next.sort();
        record(next);

        // Bits are rebuilt only for the survivors, each as its parent's bits AND its new row. The
        // tail is already clear in the parent.
        TV_ASSIGN(const size_t words, buffer_elems(next.size(), need, kName.data()));
        TV_ASSIGN(std::vector<uint64_t> next_bits, try_alloc_vector<uint64_t>(words, kName.data()));
        for (size_t k = 0; k < next.size(); ++k) {
            const BinaryBeamCandidate& c = next.items()[k];
            const uint64_t* a = state_bits.data() + c.parent * need;
            const uint64_t* row = row_at(c.row).data();
            uint64_t* dst = next_bits.data() + k * need;
            for (uint64_t w = 0; w < need; ++w) dst[w] = a[w] & row[w];
        }
        // Requires a strictly higher rank_key, so on a tie the shallower rule found earlier stays
        // best.
        if (rank_key(next.items()[0].score) > best_b) {
            best_score = next.items()[0].score;
            best_depth = level;
            best_bits.assign(next_bits.begin(), next_bits.begin() + static_cast<std::ptrdiff_t>(need));
        }
        current = std::move(next);
        // Replacing state_bits frees the previous level's bits. The history keeps enough to
        // recover the rows.
        state_bits = std::move(next_bits);
    }

    BeamSearchResult result;
    uint64_t pos = 0;
    // Starts at position 0 of the best level, which holds that level's best after sorting, and
    // follows the parent links down. Example at depth 3: history[2][0] gives (p, r3),
    // history[1][p] gives (p′, r2) and history[0][p′] gives r1; reversing yields r1 < r2 < r3.
    for (uint64_t d = best_depth; d >= 1; --d) {
        const auto& [parent, row] = history[d - 1][pos];
        result.selected.push_back(row);
        pos = parent;
    }
    std::reverse(result.selected.begin(), result.selected.end());
    result.rule_bits = std::move(best_bits);
    result.score = best_score;
    return result;
}

// The default entry point, using the process-wide switches from beam_switches.
Result<BeamSearchResult> beam_search_and_binary_mcc(std::span<const uint8_t> y, std::span<const uint64_t> bits,
                                                    uint64_t row_words, uint64_t n_rows, uint64_t n_samples,
                                                    uint64_t max_pick, uint64_t beam_width) {
    return beam_search_and_binary_mcc_with(beam_switches(), y, bits, row_words, n_rows, n_samples, max_pick,
                                           beam_width);
}

}  // namespace tavrel
