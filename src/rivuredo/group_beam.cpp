#include "rivuredo/group_beam.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <unordered_map>

#include "base/checked.hpp"
#include "rivuredo/beam_core.hpp"
#include "stats/score/score.hpp"

namespace tavrel::rivuredo {

namespace {

using beam::kNoParent;
using beam::rank_key;

constexpr std::string_view kName = "rivuredo::beam_search_and_with_group_exclusion";
constexpr std::string_view kMsgNotPrepared = "binary y is not prepared";
constexpr std::string_view kMsgNRows = ": n_rows must be > 0";
constexpr std::string_view kMsgRowWords = ": row_words must be > 0";
constexpr std::string_view kMsgNSamples = ": n_samples must be > 0";
constexpr std::string_view kMsgMaxPick = ": max_pick must be > 0";
constexpr std::string_view kMsgBeamWidth = ": beam_width must be > 0";
constexpr std::string_view kMsgIdsLength = ": group_ids length mismatch: ";
constexpr std::string_view kMsgVsNRows = " vs n_rows=";
constexpr std::string_view kMsgRowWordsSmall = ": row_words=";
constexpr std::string_view kMsgSmallerThanRequired = " smaller than required ";
constexpr std::string_view kMsgOverflow = ": n_rows*row_words overflow";
constexpr std::string_view kMsgBitsLength = ": bits length=";

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Error fail(std::string rest) { return runtime_error(std::string(kName) + rest); }

// One child of a level: the parent state's rows followed by `row`. Within a level all rules have the same length,
// so the order "score, fewer rows, lexicographically smaller list" is the score, then the parent's lexicographic
// rank among the states, then the row (level 1: the row).
struct Candidate {
    uint64_t parent = kNoParent;
    uint64_t row = 0;
    double score = 0.0;
};

struct Before {
    const std::vector<uint64_t>* parent_rank = nullptr;
    bool operator()(const Candidate& a, const Candidate& b) const {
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

using Beam = beam::BoundedBeam<Candidate, Before>;

// The states of a level in beam order: rows (depth each) and bits (need each), flat.
struct States {
    uint64_t depth = 0;
    std::vector<uint64_t> rows;
    std::vector<uint64_t> bits;
    const uint64_t* rows_of(uint64_t i) const { return rows.data() + i * depth; }
};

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

// Tests of the grouped search, in their order.
Result<uint64_t> validate(const GroupBeamInput& in) {
    if (in.n_rows == 0) return fail(std::string(kMsgNRows));
    if (in.row_words == 0) return fail(std::string(kMsgRowWords));
    if (in.n_samples == 0) return fail(std::string(kMsgNSamples));
    if (in.max_pick == 0) return fail(std::string(kMsgMaxPick));
    if (in.beam_width == 0) return fail(std::string(kMsgBeamWidth));
    if (in.group_ids->size() != in.n_rows)
        return fail(std::string(kMsgIdsLength) + std::to_string(in.group_ids->size()) + std::string(kMsgVsNRows) +
                    std::to_string(in.n_rows));
    const uint64_t need = in.n_samples / 64 + (in.n_samples % 64 != 0 ? 1 : 0);
    if (in.row_words < need)
        return fail(std::string(kMsgRowWordsSmall) + std::to_string(in.row_words) +
                    std::string(kMsgSmallerThanRequired) + std::to_string(need));
    const auto total = checked_mul(in.n_rows, in.row_words);
    if (!total) return fail(std::string(kMsgOverflow));
    if (in.bits.size() < *total)
        return fail(std::string(kMsgBitsLength) + std::to_string(in.bits.size()) +
                    std::string(kMsgSmallerThanRequired) + std::to_string(*total));
    return need;
}

// The score of a rule's bits (tail cleared). A response shorter than n_samples scores NaN, as the packed scores do.
class RuleScore {
public:
    explicit RuleScore(const GroupBeamInput& in) : in_(in), allow_vector_(!beam_switches().force_scalar) {
        if (in.kind == ResponseKind::Binary) {
            ok_ = in.y_binary->size() >= in.n_samples;
            if (ok_) response_ = pack_binary_response(*in.y_binary, in.n_samples);
        } else {
            ok_ = in.y.size() >= in.n_samples;
            if (ok_) sums_ = response_sums(in.y, in.n_samples);
        }
    }
    bool binary() const { return in_.kind == ResponseKind::Binary; }

    double of_bits(std::span<const uint64_t> x) const {
        if (!ok_) return kNaN;
        if (binary()) {
            const PrefixCounts c = prefix_and_popcounts(x, response_.bits, in_.n_samples);
            return ba_mcc_from_counts(in_.n_samples, response_.positives, c.ones, c.hits).mcc;
        }
        return std::fabs(mean_diff_corr_from_sums(in_.y, x, in_.n_samples, sums_.sy, sums_.syy).corr);
    }
    // The score of a AND row, with scratch (need words) as room for the AND when the score needs it stored.
    double of_and(std::span<const uint64_t> a, std::span<const uint64_t> row, std::span<uint64_t> scratch) const {
        if (!ok_) return kNaN;
        if (binary()) {
            const AndCounts c = and_count(a, row, response_.bits, in_.n_samples, allow_vector_);
            return ba_mcc_from_counts(in_.n_samples, response_.positives, c.ones, c.hits).mcc;
        }
        for (size_t w = 0; w < scratch.size(); ++w) scratch[w] = a[w] & row[w];
        return of_bits(scratch);
    }

private:
    const GroupBeamInput& in_;
    bool allow_vector_;
    bool ok_ = false;
    PackedResponse response_;
    ResponseSums sums_;
};

Result<BeamSearchResult> grouped_search(const GroupBeamInput& in) {
    TV_ASSIGN(const uint64_t need, validate(in));
    const uint64_t n_rows = in.n_rows;
    const std::span<const uint64_t> ids = *in.group_ids;
    const uint64_t kmax = std::min(n_rows, in.max_pick);
    const uint64_t cap = std::min(n_rows, in.beam_width);
    const uint64_t q = in.n_samples / 64;
    const uint64_t tail = in.n_samples % 64 != 0 ? (uint64_t{1} << (in.n_samples % 64)) - 1 : 0;
    auto row_at = [&](uint64_t r) { return in.bits.subspan(r * in.row_words, need); };
    const RuleScore score(in);
    const char* what = kName.data();

    std::vector<uint64_t> ranks;
    const Before before{&ranks};
    std::vector<uint64_t> scratch(need);

    Beam current(cap, before);
    for (uint64_t r = 0; r < n_rows; ++r) {
        std::memcpy(scratch.data(), row_at(r).data(), need * sizeof(uint64_t));
        if (tail != 0) scratch[q] &= tail;
        current.push({kNoParent, r, score.of_bits(scratch)});
    }
    current.sort();

    States states;
    states.depth = 1;
    TV_ASSIGN(const size_t first_words, buffer_elems(current.size(), need, what));
    TV_ASSIGN(states.bits, try_alloc_vector<uint64_t>(first_words, what));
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
        ranks = lexicographic_ranks(states, n_states);
        Beam next(cap, before);
        for (uint64_t i = 0; i < n_states; ++i) {
            const uint64_t* rows = states.rows_of(i);
            const std::span<const uint64_t> a(states.bits.data() + i * need, need);
            for (uint64_t j = cands[i].row + 1; j < n_rows; ++j) {
                if (std::any_of(rows, rows + states.depth, [&](uint64_t r) { return ids[r] == ids[j]; })) continue;
                next.push({i, j, score.of_and(a, row_at(j), scratch)});
            }
        }
        if (next.empty()) break;
        next.sort();

        States next_states;
        next_states.depth = level;
        TV_ASSIGN(const size_t row_count, buffer_elems(next.size(), level, what));
        TV_ASSIGN(const size_t words, buffer_elems(next.size(), need, what));
        TV_ASSIGN(next_states.rows, try_alloc_vector<uint64_t>(row_count, what));
        TV_ASSIGN(next_states.bits, try_alloc_vector<uint64_t>(words, what));
        for (size_t k = 0; k < next.size(); ++k) {
            const Candidate& c = next.items()[k];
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

}  // namespace

Result<BeamSearchResult> beam_search_and_with_group_exclusion(const GroupBeamInput& in) {
    if (in.kind == ResponseKind::Binary && !in.y_binary) return runtime_error(std::string(kMsgNotPrepared));
    if (in.group_ids) return grouped_search(in);
    if (in.kind == ResponseKind::Binary)
        return beam_search_and_binary_mcc(*in.y_binary, in.bits, in.row_words, in.n_rows, in.n_samples, in.max_pick,
                                          in.beam_width);
    return beam_search_and_continuous_abs_corr(in.y, in.bits, in.row_words, in.n_rows, in.n_samples, in.max_pick,
                                               in.beam_width);
}

std::vector<uint64_t> locus_group_ids(std::span<const BimSite> sites, uint64_t n_rows) {
    std::vector<uint64_t> ids(n_rows, 0);
    std::unordered_map<std::string, std::unordered_map<int32_t, uint64_t>> by_key;
    uint64_t next = 0;
    const uint64_t paired = std::min<uint64_t>(n_rows, sites.size());
    for (uint64_t i = 0; i < paired; ++i) {
        auto& by_pos = by_key[rule_chrom_key(sites[i].chrom)];
        const auto [it, fresh] = by_pos.try_emplace(sites[i].pos, next);
        if (fresh) ++next;
        ids[i] = it->second;
    }
    // A row without a site is no locus of another row: sharing one id would let a rule hold only one of them.
    for (uint64_t i = paired; i < n_rows; ++i) ids[i] = next++;
    return ids;
}

}  // namespace tavrel::rivuredo
