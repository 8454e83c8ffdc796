// The borrow counter kept in every instance of the module's Python classes.
//
// 0: not borrowed; n > 0: n shared borrows live; -1: one exclusive borrow live. Changed only atomically, never
// waits: a borrow that conflicts fails at once. Methods that only read take a shared borrow, methods that change
// the object an exclusive one; a method keeps its borrow while it runs without the interpreter lock, so a second
// thread (or a re-entrant callback) is refused instead of seeing the object mid-change.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavrel {

class BorrowFlag {
public:
    bool try_shared() {
        int64_t cur = v_.load(std::memory_order_relaxed);
        do {
            if (cur == -1) return false;
        } while (!v_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed));
        return true;
    }
    bool try_exclusive() {
        int64_t expected = 0;
        return v_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void release_shared() { v_.fetch_sub(1, std::memory_order_release); }
    void release_exclusive() { v_.store(0, std::memory_order_release); }
    int64_t value() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> v_{0};
};

}  // namespace tavrel
