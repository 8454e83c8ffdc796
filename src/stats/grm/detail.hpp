// Pieces shared by the GRM cores: the scoped decode thread, the progress-and-interruption report and small
// formatting helpers. Internal to src/stats/grm*.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "base/interact.hpp"

namespace tavrel::grm_detail {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// One decode step on its own thread: started with the work, joined before the step ends (also when the calling
// thread leaves the step by an exception), so it never outlives the buffers it writes. A thread that cannot be
// started is an internal failure of the call.
template <class R>
class ScopedWorker {
public:
    template <class F>
    explicit ScopedWorker(F&& fn) {
        try {
            thread_ = std::thread([this, f = std::forward<F>(fn)]() mutable {
                try {
                    result_.emplace(f());
                } catch (...) {
                    failure_ = std::current_exception();
                }
            });
        } catch (const std::system_error& e) {
            internal_failure(std::string("failed to spawn thread: ") + e.what());
        }
    }
    ScopedWorker(const ScopedWorker&) = delete;
    ScopedWorker& operator=(const ScopedWorker&) = delete;
    ~ScopedWorker() {
        if (thread_.joinable()) thread_.join();
    }

    // Waits for the thread; its result, or nothing when it ended by an exception.
    std::optional<R> join() {
        thread_.join();
        if (failure_) return std::nullopt;
        return std::move(result_);
    }

private:
    std::optional<R> result_;
    std::exception_ptr failure_;
    std::thread thread_;
};

// A failed signal check: Ctrl+C becomes the interruption error, anything else a signal handler raised ends the
// call unchanged.
inline Error interruption_error(Error e) {
    if (e.kind() == ErrorKind::KeyboardInterrupt ||
        (e.foreign() && e.foreign()->matches(ErrorKind::KeyboardInterrupt)))
        return interrupted_error();
    return e;
}

// Tests for Ctrl+C, then calls the progress callback (when there is one) with (done, total).
inline Status report_progress(Interaction& inter, uint64_t done, uint64_t total) {
    if (Status s = inter.check_signals(); !s.ok()) return interruption_error(std::move(s).error());
    if (inter.has_callback()) return inter.progress(done, total);
    return {};
}

inline std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

inline double percent_of(double part, double total) { return total > 0.0 ? 100.0 * part / total : 0.0; }

}  // namespace tavrel::grm_detail
