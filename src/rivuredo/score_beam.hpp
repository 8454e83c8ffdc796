// The level-wise search of the score-ranked beams (the continuous search and the search with group exclusion):
// level 1 scores every row, level k extends each kept rule by one row above its highest, and each level keeps the
// best `capacity` rules under the candidate order below. The callers supply the scores and which extensions are
// allowed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "rivuredo/beam.hpp"
#include "rivuredo/beam_core.hpp"

namespace tavrel::beam {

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

// The states of a level: their rows (depth each, flat) and bits (need each), in beam order.
struct LevelStates {
    uint64_t depth = 0;
    std::vector<uint64_t> rows;
    std::vector<uint64_t> bits;
    const uint64_t* rows_of(uint64_t i) const { return rows.data() + i * depth; }
};

// The rank of every state's row list in lexicographic order (lists are distinct within a level).
inline std::vector<uint64_t> lexicographic_ranks(const LevelStates& s, uint64_t n_states) {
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

inline constexpr std::string_view kMsgNoCandidates = ": no candidates";

// How a caller's search is scored and bounded. first(bits) scores a level-1 rule (one row, tail cleared);
// child(parent_bits, row, scratch) scores parent AND row (tail already clear in the parent), scratch being need
// words of room; allow(rows, depth, row) says whether the rule rows[0 .. depth) may take `row`. With `parallel`
// a level may be expanded on the current pool (expand_level; the same result), else on the calling thread.
template <class RowAt, class First, class Child, class Allow>
Result<BeamSearchResult> score_levels(std::string_view name, uint64_t n_rows, uint64_t n_samples, uint64_t need,
                                      uint64_t kmax, uint64_t capacity, bool parallel, RowAt row_at, First first,
                                      Child child, Allow allow) {
    using Beam = BoundedBeam<ScoreBeamCandidate, ScoreBefore>;
    const std::string what(name);
    const uint64_t q = n_samples / 64;
    const uint64_t tail = n_samples % 64 != 0 ? (uint64_t{1} << (n_samples % 64)) - 1 : 0;
    std::vector<uint64_t> ranks;
    const ScoreBefore before{&ranks};

    Beam current(capacity, before);
    {
        std::vector<uint64_t> scratch(need);
        for (uint64_t r = 0; r < n_rows; ++r) {
            std::memcpy(scratch.data(), row_at(r).data(), need * sizeof(uint64_t));
            if (tail != 0) scratch[q] &= tail;
            current.push({kNoParent, r, first(std::span<const uint64_t>(scratch))});
        }
    }
    if (current.empty()) return runtime_error(what + std::string(kMsgNoCandidates));
    current.sort();

    LevelStates states;
    states.depth = 1;
    TV_ASSIGN(const size_t first_words, buffer_elems(current.size(), need, what.c_str()));
    TV_ASSIGN(states.bits, try_alloc_vector<uint64_t>(first_words, what.c_str()));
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
        Beam next(capacity, before);
        auto expand = [&](uint64_t i, Beam& sink, bool) {
            const uint64_t* rows = states.rows_of(i);
            const std::span<const uint64_t> a(states.bits.data() + i * need, need);
            std::vector<uint64_t> scratch(need);
            for (uint64_t j = cands[i].row + 1; j < n_rows; ++j)
                if (allow(rows, states.depth, j)) sink.push({i, j, child(a, j, std::span<uint64_t>(scratch))});
        };
        if (parallel) {
            expand_level(n_states, n_rows, capacity, before, next, expand);
        } else {
            for (uint64_t i = 0; i < n_states; ++i) expand(i, next, true);
        }
        if (next.empty()) break;
        next.sort();

        LevelStates next_states;
        next_states.depth = level;
        TV_ASSIGN(const size_t row_count, buffer_elems(next.size(), level, what.c_str()));
        TV_ASSIGN(const size_t words, buffer_elems(next.size(), need, what.c_str()));
        TV_ASSIGN(next_states.rows, try_alloc_vector<uint64_t>(row_count, what.c_str()));
        TV_ASSIGN(next_states.bits, try_alloc_vector<uint64_t>(words, what.c_str()));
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
        // A deeper rule never ranks before the best on an equal score (it has more rows).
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

}  // namespace tavrel::beam
