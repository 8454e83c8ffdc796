// What the two beam searches share: the bounded beam, the score key and the serial-or-parallel level expansion.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "base/checked.hpp"
#include "base/pool.hpp"

namespace tavrel::beam {

inline constexpr uint64_t kNoParent = std::numeric_limits<uint64_t>::max();

// Scores rank by this key: NaN counts as minus infinity.
inline double rank_key(double score) { return std::isnan(score) ? -std::numeric_limits<double>::infinity() : score; }

// A level is expanded in parallel when the pool has two threads or more, there are two states or more and
// states * n_rows reaches this (or overflows).
inline constexpr uint64_t kParallelWork = 100000;

inline bool expand_in_parallel(uint64_t states, uint64_t n_rows) {
    return current_pool_concurrency() >= 2 && states >= 2 && saturating_mul(states, n_rows) >= kParallelWork;
}

// A beam of at most `capacity` candidates under the strict order `before` (a ranks before b): after any sequence of
// offers it holds the top `capacity` of all offered candidates, whatever their order (the order is total within a
// level). Offers go into a buffer of up to twice the capacity (at least 64 more); a full buffer is cut back to the
// top `capacity` (nth_element), and the lowest-ranked entry kept then becomes the cutoff that later offers must
// rank strictly before. A linear scan for the worst entry at every replacement instead costs beam_width compares
// per accepted offer, which made the per-state lists of a parallel level (each starting empty) quadratic.
template <class C, class Before>
class BoundedBeam {
public:
    BoundedBeam(uint64_t capacity, Before before)
        : capacity_(capacity),
          limit_(saturating_add(capacity, capacity > kMinSlack ? capacity : kMinSlack)),
          before_(std::move(before)) {}

    // Offers c; false when it cannot be among the top `capacity` (capacity 0, or not before the cutoff).
    bool push(C c) {
        if (capacity_ == 0) return false;
        if (has_cut_ && !before_(c, cut_)) return false;
        items_.push_back(std::move(c));
        if (items_.size() >= limit_) cut_back();
        return true;
    }
    // The entry that an offer must rank strictly before, once `capacity` entries rank at or before it; null until
    // then. It never ranks before the lowest-ranked entry of the final beam, so a candidate bound to rank after it
    // cannot enter.
    const C* cutoff() const { return has_cut_ ? &cut_ : nullptr; }
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    // Cuts the buffer back to the top `capacity` (unsorted).
    void finish() {
        if (items_.size() > capacity_) cut_back();
    }
    // The top `capacity`, sorted.
    void sort() {
        finish();
        std::sort(items_.begin(), items_.end(), before_);
    }
    std::vector<C>& items() { return items_; }
    const std::vector<C>& items() const { return items_; }

private:
    static constexpr uint64_t kMinSlack = 64;

    void cut_back() {
        const auto keep = static_cast<std::ptrdiff_t>(capacity_);
        std::nth_element(items_.begin(), items_.begin() + keep - 1, items_.end(), before_);
        items_.resize(capacity_);
        cut_ = items_.back();
        has_cut_ = true;
    }
    uint64_t capacity_;
    uint64_t limit_;
    Before before_;
    std::vector<C> items_;
    C cut_{};
    bool has_cut_ = false;
};

// Expands the states 0 .. n_states-1 of a level into `next`: expand(i, sink, serial) offers state i's children to
// sink. Serially every state offers straight into `next` (serial = true: the state may consult next's cutoff);
// in parallel each state fills its own beam of the same capacity and order, and the lists are offered to `next` in
// state order. Both give the same next beam.
template <class C, class Before, class Expand>
void expand_level(uint64_t n_states, uint64_t n_rows, uint64_t capacity, const Before& before,
                  BoundedBeam<C, Before>& next, Expand&& expand) {
    if (!expand_in_parallel(n_states, n_rows)) {
        for (uint64_t i = 0; i < n_states; ++i) expand(i, next, true);
        return;
    }
    std::vector<BoundedBeam<C, Before>> lists(n_states, BoundedBeam<C, Before>(capacity, before));
    parallel_tasks(n_states, [&](size_t i) {
        expand(i, lists[i], false);
        lists[i].finish();
    });
    for (auto& list : lists) {
        for (C& c : list.items()) next.push(std::move(c));
        std::vector<C>().swap(list.items());
    }
}

}  // namespace tavrel::beam
