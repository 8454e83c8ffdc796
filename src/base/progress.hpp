// The progress and Ctrl+C gate of every long computation: when a report is due (the cadence), the Ctrl+C check and
// the progress callback through the caller's Interaction, and what their failures become (the interruption rule).
//
// A gate belongs to the thread that entered the operation and is used only there, between parallel phases (pool
// workers never report; see base/interact.hpp). Using it from another thread is an internal failure.
#pragma once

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

    // A report point: when due (or forced), checks Ctrl+C, then calls the callback with (done, total).
    Status report(uint64_t done, bool force = false);

    // The Ctrl+C check alone, unthrottled.
    Status poll();

    // Counts rows done since the last poll and checks Ctrl+C once at least `step` rows have passed.
    Status poll_after_rows(uint64_t rows);

private:
    Status report_now(uint64_t done);
    Status signal_failure(Error e) const;
    Status callback_failure(Error e) const;
    void check_thread() const;

    Interaction& inter_;
    uint64_t total_;
    ProgressRules rules_;
    uint64_t last_ = 0;   // Advance: done at the last report
    uint64_t mark_ = 0;   // Mark: the next mark
    uint64_t rows_since_poll_ = 0;
    std::thread::id owner_;
};

}  // namespace tavrel
