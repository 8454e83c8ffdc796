// The continuous AND-rule search scored by the absolute Pearson correlation (no branch-and-bound).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

#include "base/checked.hpp"
#include "base/numtext.hpp"
#include "math/bitwise/bitwise.hpp"
#include "rivuredo/beam.hpp"
#include "rivuredo/beam_core.hpp"
#include "stats/score/score.hpp"

namespace tavrel {

namespace {

using beam::kNoParent;
using beam::rank_key;

constexpr std::string_view kResponseName = "beam_search_and_continuous_abs_corr";
constexpr std::string_view kName = "beam_search_and_with_score";
constexpr std::string_view kMsgYLength = ": y length=";
constexpr std::string_view kMsgSmallerThanN = " smaller than n_samples=";
constexpr std::string_view kMsgNotFinite = ": y must be finite for continuous mode; found y[";
constexpr std::string_view kMsgMaxPick = ": max_pick must be > 0";
constexpr std::string_view kMsgBeamWidth = ": beam_width must be > 0";
constexpr std::string_view kMsgNoCandidates = ": no candidates";

Error fail(std::string_view name, std::string rest) { return runtime_error(std::string(name) + rest); }

// One rule of a level: its rows are the parent state's rows followed by `row`. Within a level every rule has the
// same number of rows, so the order "score, then fewer rows, then the lexicographically smaller row list" is the
// score, then the parent's lexicographic rank among the states, then the row.
struct ScoreBeamCandidate {
    uint64_t parent = kNoParent;
    uint64_t row = 0;
    double score = 0.0;
};

struct ScoreBefore {
    const std::vector<uint64_t>* parent_rank = nullptr;  // lexicographic rank of each state's rows
    bool operator()(const ScoreBeamCandidate& a, const ScoreBeamCandidate& b) const {
        const double ka = rank_key(a.score), kb = rank_key(b.score);
        if (ka != kb) return ka > kb;
        if (a.parent != b.parent) {
            if (a.parent == kNoParent) return true;
            if (b.parent == kNoParent) return false;
            const uint64_t ra = (*parent_rank)[a.parent], rb = (*parent_rank)[b.parent];
            if (ra != rb) return ra < rb;
        }
        return a.row < b.row;
    }
};

using Beam = beam::BoundedBeam<ScoreBeamCandidate, ScoreBefore>;

// The states of a level: their rows (depth each, flat) and bits (need each), in beam order.
struct States {
    uint64_t depth = 0;
    std::vector<uint64_t> rows;
    std::vector<uint64_t> bits;
    const uint64_t* rows_of(uint64_t i) const { return rows.data() + i * depth; }
};

// The rank of every state's row list in lexicographic order (lists are distinct within a level).
std::vector<uint64_t> lexicographic_ranks(const States& s, uint64_t n_states) {
    std::vector<uint64_t> order(n_states);
    std::iota(order.begin(), order.end(), uint64_t{0});
    std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
        return std::lexicographical_compare(s.rows_of(a), s.rows_of(a) + s.depth, s.rows_of(b),
                                            s.rows_of(b) + s.depth);
    });
    std::vector<uint64_t> rank(n_states);
    for (uint64_t k = 0; k < n_states; ++k) rank[order[k]] = k;
    return rank;
}

}  // namespace

Result<BeamSearchResult> beam_search_and_continuous_abs_corr(std::span<const double> y,
                                                             std::span<const uint64_t> bits, uint64_t row_words,
                                                             uint64_t n_rows, uint64_t n_samples,
                                                             uint64_t max_pick, uint64_t beam_width) {
    if (y.size() < n_samples)
        return fail(kResponseName, std::string(kMsgYLength) + std::to_string(y.size()) +
                                       std::string(kMsgSmallerThanN) + std::to_string(n_samples));
    for (uint64_t i = 0; i < n_samples; ++i)
        if (!std::isfinite(y[i]))
            return fail(kResponseName,
                        std::string(kMsgNotFinite) + std::to_string(i) + "]=" + format_shortest_decimal(y[i]));
    TV_ASSIGN(const uint64_t need, validate_bit_rows(bits.size(), row_words, n_rows, n_samples, kName));
    if (max_pick == 0) return fail(kName, std::string(kMsgMaxPick));
    if (beam_width == 0) return fail(kName, std::string(kMsgBeamWidth));
    const uint64_t kmax = std::min(n_rows, max_pick);

    const ResponseSums sums = response_sums(y, n_samples);
    auto score_of = [&](std::span<const uint64_t> x) {
        return std::fabs(mean_diff_corr_from_sums(y, x, n_samples, sums.sy, sums.syy).corr);
    };
    const uint64_t q = n_samples / 64;
    const uint64_t tail = n_samples % 64 != 0 ? (uint64_t{1} << (n_samples % 64)) - 1 : 0;
    auto row_at = [&](uint64_t r) { return bits.subspan(r * row_words, need); };

    std::vector<uint64_t> ranks;
    const ScoreBefore before{&ranks};

    // Level 1.
    Beam current(beam_width, before);
    {
        std::vector<uint64_t> scratch(need);
        for (uint64_t r = 0; r < n_rows; ++r) {
            std::memcpy(scratch.data(), row_at(r).data(), need * sizeof(uint64_t));
            if (tail != 0) scratch[q] &= tail;
            current.push({kNoParent, r, score_of(scratch)});
        }
    }
    if (current.empty()) return fail(kName, std::string(kMsgNoCandidates));
    current.sort();

    States states;
    states.depth = 1;
    TV_ASSIGN(const size_t first_words, buffer_elems(current.size(), need, kName.data()));
    TV_ASSIGN(states.bits, try_alloc_vector<uint64_t>(first_words, kName.data()));
    for (size_t k = 0; k < current.size(); ++k) {
        const uint64_t r = current.items()[k].row;
        states.rows.push_back(r);
        uint64_t* dst = states.bits.data() + k * need;
        std::memcpy(dst, row_at(r).data(), need * sizeof(uint64_t));
        if (tail != 0) dst[q] &= tail;
    }

    BeamSearchResult best;
    best.selected = {states.rows[0]};
    best.rule_bits.assign(states.bits.begin(), states.bits.begin() + static_cast<std::ptrdiff_t>(need));
    best.score = current.items()[0].score;

    for (uint64_t level = 2; level <= kmax; ++level) {
        const auto& cands = current.items();
        const uint64_t n_states = cands.size();
        // Candidates of this level compare their parents by these ranks (read-only during the expansion).
        ranks = lexicographic_ranks(states, n_states);
        Beam next(beam_width, before);
        auto expand = [&](uint64_t i, Beam& sink, bool) {
            const std::span<const uint64_t> a(states.bits.data() + i * need, need);
            std::vector<uint64_t> scratch(need);
            for (uint64_t j = cands[i].row + 1; j < n_rows; ++j) {
                std::copy(a.begin(), a.end(), scratch.begin());
                bitand_assign(scratch, row_at(j));
                sink.push({i, j, score_of(scratch)});
            }
        };
        beam::expand_level(n_states, n_rows, beam_width, before, next, expand);
        if (next.empty()) break;
        next.sort();

        States next_states;
        next_states.depth = level;
        TV_ASSIGN(const size_t row_count, buffer_elems(next.size(), level, kName.data()));
        TV_ASSIGN(const size_t words, buffer_elems(next.size(), need, kName.data()));
        TV_ASSIGN(next_states.rows, try_alloc_vector<uint64_t>(row_count, kName.data()));
        TV_ASSIGN(next_states.bits, try_alloc_vector<uint64_t>(words, kName.data()));
        for (size_t k = 0; k < next.size(); ++k) {
            const ScoreBeamCandidate& c = next.items()[k];
            uint64_t* rows = next_states.rows.data() + k * level;
            std::copy(states.rows_of(c.parent), states.rows_of(c.parent) + states.depth, rows);
            rows[level - 1] = c.row;
            const uint64_t* a = states.bits.data() + c.parent * need;
            const uint64_t* row = row_at(c.row).data();
            uint64_t* dst = next_states.bits.data() + k * need;
            for (uint64_t w = 0; w < need; ++w) dst[w] = a[w] & row[w];
        }
        if (rank_key(next.items()[0].score) > rank_key(best.score)) {
            best.selected.assign(next_states.rows.begin(),
                                 next_states.rows.begin() + static_cast<std::ptrdiff_t>(level));
            best.rule_bits.assign(next_states.bits.begin(),
                                  next_states.bits.begin() + static_cast<std::ptrdiff_t>(need));
            best.score = next.items()[0].score;
        }
        current = std::move(next);
        states = std::move(next_states);
    }
    return best;
}

}  // namespace tavrel
