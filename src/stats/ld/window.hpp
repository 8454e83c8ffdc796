// The windowed pair rule of the LD prune, shared by the in-memory block worker and the streaming prune: windows of
// base pairs or of variants slide along one chromosome's rows; inside a window, passes of anchors test their
// untested partners in order, and of the first pair in LD the row with the clearly lower MAF goes (the later one
// when neither is clearly lower). `next` remembers, per anchor, the first partner not yet tested, so each pair is
// tested once wherever the window ends never decrease. The outcome depends on the test order, so one chromosome is
// always pruned by one thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/checked.hpp"

namespace tavrel {

struct LdWindowRule {
    std::optional<int64_t> window_bp;         // decides when given (>= 1)
    std::optional<uint64_t> window_variants;  // >= 1 when given
    uint64_t step_variants = 1;               // >= 1
    double r2_threshold = 0.2;                // in (0, 1]
};

// A pair is in LD when its r² is finite and above r2_threshold × kLdThresholdFactor; the earlier row goes only
// when its MAF is below kLdMafMargin × the later row's.
inline constexpr double kLdThresholdFactor = 1.000000000001;
inline constexpr double kLdMafMargin = 0.999999999999;

inline int64_t ld_saturating_add_i64(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max()
                                                       : std::numeric_limits<int64_t>::min();
    return r;
}
inline int64_t ld_saturating_sub_i64(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max()
                                                       : std::numeric_limits<int64_t>::min();
    return r;
}

// The window state of one chromosome, in local indexes (the order its rows arrive). Rows are pushed with their
// positions; advance() prunes every window whose end is known. r2(a, b) gives the r² of local rows a < b (NaN when
// it has none); maf(a) the row's MAF.
class LdWindowPruner {
public:
    // `sorted`: positions never decrease along the rows (always so for windows by variants or streaming input). An
    // unsorted chromosome must be complete before advance() (base-pair windows then scan from each start).
    LdWindowPruner(const LdWindowRule& rule, bool sorted)
        : rule_(rule), sorted_(sorted), threshold_(rule.r2_threshold * kLdThresholdFactor),
          width_(rule.window_variants.value_or(1)) {}

    void push(int64_t position) {
        positions_.push_back(position);
        removed_.push_back(0);
        next_.push_back(saturating_add(positions_.size() - 1, 1));
    }
    uint64_t size() const { return positions_.size(); }
    bool removed(uint64_t local) const { return removed_[local] != 0; }
    const std::vector<uint8_t>& removed_flags() const { return removed_; }
    // Every row below this local index is final (no later window reaches it).
    uint64_t window_start() const { return done_ ? positions_.size() : start_; }

    // Prunes the windows whose rows are all present; `last`: no further row will come.
    template <class R2, class Maf>
    void advance(bool last, R2&& r2, Maf&& maf) {
        advance(last, r2, maf, [](uint64_t) {});
    }
    // The same, calling removed_now(local) for every row removed.
    template <class R2, class Maf, class OnRemove>
    void advance(bool last, R2&& r2, Maf&& maf, OnRemove&& removed_now) {
        const uint64_t d = positions_.size();
        while (!done_ && start_ < d) {
            const uint64_t f = start_;
            uint64_t p;
            if (rule_.window_bp) {
                if (sorted_) {
                    const int64_t limit = ld_saturating_add_i64(positions_[f], *rule_.window_bp);
                    end_ptr_ = std::max(end_ptr_, f + 1);
                    while (end_ptr_ < d && positions_[end_ptr_] <= limit) ++end_ptr_;
                    if (end_ptr_ < d) p = end_ptr_;
                    else if (last) p = d;
                    else return;
                } else {
                    p = f + 1;
                    while (p < d && ld_saturating_sub_i64(positions_[p], positions_[f]) <= *rule_.window_bp) ++p;
                }
            } else {
                const uint64_t reach = saturating_add(f, width_);
                if (d < reach && !last) return;
                p = std::min(d, reach);
            }
            if (p > f + 1) prune_window(f, p, r2, maf, removed_now);
            if (p >= d && last) {
                done_ = true;
                return;
            }
            start_ = saturating_add(f, rule_.step_variants);
        }
    }

private:
    template <class R2, class Maf, class OnRemove>
    void prune_window(uint64_t s, uint64_t e, R2& r2, Maf& maf, OnRemove& removed_now) {
        bool changed = true;
        while (changed) {
            changed = false;
            for (uint64_t k = s; k + 1 < e; ++k) {
                if (removed_[k]) continue;
                const uint64_t j = std::max(next_[k], s + 1);
                if (j >= e) {
                    next_[k] = e;
                    continue;
                }
                bool found = false;
                for (uint64_t q = j; q < e; ++q) {
                    if (removed_[q]) continue;
                    const double v = r2(k, q);
                    if (!(std::isfinite(v) && v > threshold_)) continue;
                    if (maf(k) < maf(q) * kLdMafMargin) {
                        removed_[k] = 1;
                        removed_now(k);
                    } else {
                        removed_[q] = 1;
                        removed_now(q);
                        uint64_t nq = q + 1;
                        while (nq < e && removed_[nq]) ++nq;
                        next_[k] = nq;
                    }
                    changed = found = true;
                    break;
                }
                if (!found) next_[k] = e;
            }
        }
    }

    LdWindowRule rule_;
    bool sorted_;
    double threshold_;
    uint64_t width_;
    std::vector<int64_t> positions_;
    std::vector<uint8_t> removed_;
    std::vector<uint64_t> next_;
    uint64_t start_ = 0;
    uint64_t end_ptr_ = 1;
    bool done_ = false;
};

}  // namespace tavrel
