// The progress and Ctrl+C gate of every long computation: when a report is due (the cadence), the Ctrl+C check and
// the progress callback through the caller's Interaction, and what their failures become (the interruption rule).
//
// A gate belongs to the thread that entered the operation and is used only there, between parallel phases (pool
// workers never report; see base/interact.hpp). Using it from another thread is an internal failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "base/interact.hpp"

namespace tavrel {

// The text of KeyboardInterrupt when a computation stops at a Ctrl+C check.
inline constexpr std::string_view kInterruptedText = "Interrupted by user (Ctrl+C).";

// KeyboardInterrupt "Interrupted by user (Ctrl+C).".
inline Error interrupted_error() { return Error(ErrorKind::KeyboardInterrupt, std::string(kInterruptedText)); }

// What a failed Ctrl+C check (an exception raised by a signal handler) or a failed callback ends the operation
// with. Each operation keeps the rule its callers have always seen.
enum class InterruptRule : unsigned char {
    // A KeyboardInterrupt from the handler becomes interrupted_error(); any other exception of the handler, and
    // the callback's own, propagate unchanged.
    KeyboardInterrupt,
    // Whatever the handler raised becomes interrupted_error(); the callback's exception propagates unchanged.
    AnyInterrupts,
    // The handler's and the callback's exceptions propagate unchanged (a KeyboardInterrupt stays the foreign one).
    Unchanged,
    // A KeyboardInterrupt from the handler becomes interrupted_error() and one raised by the callback propagates
    // unchanged, so that `except KeyboardInterrupt` works; any other exception of either becomes RuntimeError
    // "TypeName: text" (error_to_pyerr).
    RuntimeText,
};

// When a report is due, given the done count of the report point (done <= total).
enum class ProgressCadence : unsigned char {
    // done reaches total, or has advanced by at least `step` since the last report (the sum saturating).
    Advance,
    // done is a multiple of `step`, or reaches total.
    Multiple,
    // done has reached the next mark; marks are the multiples of `step`, and a report moves the mark past done.
    Mark,
};

// Spaces the Ctrl+C checks that no progress report asks for by time: a check runs once the interaction's
// signal_poll_interval() has passed since the last one (or since the throttle was made). Checks at the end of an
// operation, and those before a progress callback, go through check_now() so that they always run.
class SignalPollThrottle {
public:
    SignalPollThrottle() : last_(std::chrono::steady_clock::now()) {}

    // Checks Ctrl+C when the interval has passed; otherwise success without taking the interpreter lock.
    Status poll(Interaction& inter);
    // Checks Ctrl+C now and starts a new interval.
    Status check_now(Interaction& inter);

private:
    std::chrono::steady_clock::time_point last_;
};

struct ProgressRules {
    ProgressCadence cadence = ProgressCadence::Advance;
    InterruptRule interrupt = InterruptRule::KeyboardInterrupt;
    // Report points check Ctrl+C also when no callback was given; otherwise they do nothing without one.
    bool poll_without_callback = true;
    uint64_t step = 1;  // 0 acts as 1
};

class ProgressGate {
public:
    ProgressGate(Interaction& inter, uint64_t total, ProgressRules rules);
    ProgressGate(const ProgressGate&) = delete;
    ProgressGate& operator=(const ProgressGate&) = delete;

    uint64_t total() const { return total_; }
    bool has_callback() const { return inter_.has_callback(); }

    // True when a report at `done` is due under the cadence.
    bool due(uint64_t done) const;

    // A report point: when due (or forced), checks Ctrl+C, then calls the callback with (done, total). Without a
    // callback the check alone is spaced by time (poll), except at done == total, where it always runs.
    Status report(uint64_t done, bool force = false);

    // The Ctrl+C check between rows, spaced by time (SignalPollThrottle).
    Status poll();

    // The Ctrl+C check now: the last look before an operation commits its results.
    Status poll_now();

    // Counts rows done since the last poll and, once at least `step` rows have passed, polls (spaced by time).
    Status poll_after_rows(uint64_t rows);

private:
    Status report_now(uint64_t done);
    Status checked(Status s) const;
    Status signal_failure(Error e) const;
    Status callback_failure(Error e) const;
    void check_thread() const;

    Interaction& inter_;
    uint64_t total_;
    ProgressRules rules_;
    uint64_t last_ = 0;   // Advance: done at the last report
    uint64_t mark_ = 0;   // Mark: the next mark
    uint64_t rows_since_poll_ = 0;
    SignalPollThrottle throttle_;
    std::thread::id owner_;
};

}  // namespace tavrel
