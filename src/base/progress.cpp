/*
 * Implements the time-spaced Ctrl+C check and the progress gate built on it. A report clamps done
 * to total, returns early when there is no callback and polling without one is off, then applies
 * the cadence test. When due it records the report point, then report_now checks Ctrl+C before
 * calling the callback. Failures are rewritten by signal_failure or callback_failure according to
 * the interrupt rule, and each poll first checks that it runs on the owner thread.
 */
#include "base/progress.hpp"

#include <algorithm>
#include <limits>

#include "base/checked.hpp"

namespace tavrel {

Status SignalPollThrottle::poll(Interaction& inter) {
    const std::chrono::steady_clock::duration interval = inter.signal_poll_interval();
    // A zero or negative interval makes every poll check.
    if (interval > std::chrono::steady_clock::duration::zero() &&
        std::chrono::steady_clock::now() - last_ < interval)
        return {};
    return check_now(inter);
}

Status SignalPollThrottle::check_now(Interaction& inter) {
    Status s = inter.check_signals();
    // The interval restarts after the check, even a failed one.
    last_ = std::chrono::steady_clock::now();
    return s;
}

ProgressGate::ProgressGate(Interaction& inter, uint64_t total, ProgressRules rules)
    : inter_(inter), total_(total), rules_(rules), owner_(std::this_thread::get_id()) {
    // Keeps Multiple from dividing by zero and Mark from never advancing; the first mark is step.
    rules_.step = std::max<uint64_t>(rules_.step, 1);
    mark_ = rules_.step;
}

void ProgressGate::check_thread() const {
    if (std::this_thread::get_id() != owner_) internal_failure("progress gate used off its calling thread");
}

bool ProgressGate::due(uint64_t done) const {
    switch (rules_.cadence) {
        // Example: last report 10, step 5 gives the next report at 15.
        case ProgressCadence::Advance: return done == total_ || done >= saturating_add(last_, rules_.step);
        case ProgressCadence::Multiple: return done == total_ || done % rules_.step == 0;
        case ProgressCadence::Mark: return done >= mark_;
    }
    return false;
}

Status ProgressGate::report(uint64_t done, bool force) {
    done = std::min(done, total_);
    if (!rules_.poll_without_callback && !inter_.has_callback()) return {};
    if (!force && !due(done)) return {};
    // Moves the mark past done (step 4, done 9 gives mark 12); the loop stops at the maximum,
    // where saturation would stop the mark moving.
    last_ = done;
    while (mark_ <= done && mark_ != std::numeric_limits<uint64_t>::max()) mark_ = saturating_add(mark_, rules_.step);
    return report_now(done);
}

Status ProgressGate::report_now(uint64_t done) {
    // Without a callback, only the final report forces a check; others are spaced by time.
    if (!inter_.has_callback()) return done == total_ ? poll_now() : poll();
    TV_TRY(poll_now());
    if (Status s = inter_.progress(done, total_); !s.ok()) return callback_failure(std::move(s).error());
    return {};
}

Status ProgressGate::checked(Status s) const {
    if (!s.ok()) return signal_failure(std::move(s).error());
    return {};
}

Status ProgressGate::poll() {
    check_thread();
    return checked(throttle_.poll(inter_));
}

Status ProgressGate::poll_now() {
    check_thread();
    return checked(throttle_.check_now(inter_));
}

Status ProgressGate::poll_after_rows(uint64_t rows) {
    rows_since_poll_ = saturating_add(rows_since_poll_, rows);
    // The count resets only once a poll runs.
    if (rows_since_poll_ < rules_.step) return {};
    rows_since_poll_ = 0;
    return poll();
}

namespace {

bool is_keyboard_interrupt(const Error& e) {
    // A foreign exception that matches KeyboardInterrupt counts as one too.
    return e.kind() == ErrorKind::KeyboardInterrupt || (e.foreign() && e.foreign()->matches(ErrorKind::KeyboardInterrupt));
}

}  // namespace

Status ProgressGate::signal_failure(Error e) const {
    switch (rules_.interrupt) {
        case InterruptRule::KeyboardInterrupt:
            if (is_keyboard_interrupt(e)) return interrupted_error();
            return e;
        case InterruptRule::AnyInterrupts: return interrupted_error();
        case InterruptRule::Unchanged: return e;
        case InterruptRule::RuntimeText:
            if (is_keyboard_interrupt(e)) return interrupted_error();
            return error_to_pyerr(e);
    }
    return e;
}

Status ProgressGate::callback_failure(Error e) const {
    if (rules_.interrupt == InterruptRule::RuntimeText && !is_keyboard_interrupt(e)) return error_to_pyerr(e);
    return e;
}

}  // namespace tavrel
