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

// A beam of at most `capacity` candidates under the strict order `before` (a ranks before b). Below capacity a
// candidate is appended; at capacity it replaces the lowest-ranked entry when it ranks strictly before it. The
// lowest-ranked entry is found by a linear scan, kept until the beam changes. The content after any sequence of
// offers is the top `capacity` of all offered candidates, whatever their order.
template <class C, class Before>
class BoundedBeam {
public:
    BoundedBeam(uint64_t capacity, Before before) : capacity_(capacity), before_(std::move(before)) {}

    bool push(C c) {
        if (capacity_ == 0) return false;
        if (items_.size() < capacity_) {
            items_.push_back(std::move(c));
            worst_valid_ = false;
            return true;
        }
        const size_t w = worst();
        if (!before_(c, items_[w])) return false;
        items_[w] = std::move(c);
        worst_valid_ = false;
        return true;
    }
    bool full() const { return items_.size() >= capacity_; }
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    // The lowest-ranked entry (the beam must not be empty).
    const C& worst_item() { return items_[worst()]; }
    void sort() { std::sort(items_.begin(), items_.end(), before_); }
    std::vector<C>& items() { return items_; }
    const std::vector<C>& items() const { return items_; }

private:
    size_t worst() {
        if (!worst_valid_) {
            size_t w = 0;
            for (size_t i = 1; i < items_.size(); ++i)
                if (before_(items_[w], items_[i])) w = i;
            worst_ = w;
            worst_valid_ = true;
        }
        return worst_;
    }
    uint64_t capacity_;
    Before before_;
    std::vector<C> items_;
    size_t worst_ = 0;
    bool worst_valid_ = false;
};

// Expands the states 0 .. n_states-1 of a level into `next`: expand(i, sink, serial) offers state i's children to
// sink. Serially every state offers straight into `next` (serial = true: the state may consult next's fullness);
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
    parallel_tasks(n_states, [&](size_t i) { expand(i, lists[i], false); });
    for (auto& list : lists) {
        for (C& c : list.items()) next.push(std::move(c));
        std::vector<C>().swap(list.items());
    }
}

}  // namespace tavrel::beam
