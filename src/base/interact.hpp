// What a long-running operation may ask of its Python caller while it runs: whether Ctrl+C is pending and
// progress reports. The frame implements it for the calling Python thread; the core code sees only this
// interface and never a Python object.
//
// Every method but signal_poll_interval takes the interpreter lock itself and must be called from the thread that
// entered the operation (CPython runs signal handlers only on its main thread, and callbacks belong to the caller);
// never from a pool worker. Calls from another thread are an internal failure.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/error.hpp"

namespace tavrel {

// The least time between two Ctrl+C checks that no progress report asks for. A check takes the interpreter lock,
// which waits up to the interpreter's switch interval (5 ms) whenever another Python thread holds it, so checks
// every few hundred rows would slow a computation several times beside one busy thread; spaced by time, Ctrl+C still
// lands within about 0.1 s.
inline constexpr std::chrono::milliseconds kSignalPollInterval{50};

class Interaction {
public:
    virtual ~Interaction() = default;

    // True when a progress callback was given.
    virtual bool has_callback() const = 0;

    // Runs the interpreter's pending signal handlers; an exception they raise (KeyboardInterrupt after Ctrl+C)
    // is returned unchanged as a foreign error. Without a pending signal: success.
    virtual Status check_signals() = 0;

    // Calls the progress callback with (done, total) as two Python ints; its result is ignored and an
    // exception it raises is returned unchanged as a foreign error. Without a callback: success.
    virtual Status progress(uint64_t done, uint64_t total) = 0;

    // Calls the callback with (done, total, value); when the callable rejects three arguments with TypeError,
    // calls it again with (done, total).
    virtual Status progress3(uint64_t done, uint64_t total, double value) = 0;

    // The least time between two Ctrl+C checks not tied to a progress report (SignalPollThrottle). Zero: a check
    // at every point offered (for interactions whose checks cost nothing).
    virtual std::chrono::steady_clock::duration signal_poll_interval() const { return kSignalPollInterval; }
};

// For callers without a Python caller (C++ tests, internal reuse): nothing pending, no callback.
class NoInteraction final : public Interaction {
public:
    bool has_callback() const override { return false; }
    Status check_signals() override { return {}; }
    Status progress(uint64_t, uint64_t) override { return {}; }
    Status progress3(uint64_t, uint64_t, double) override { return {}; }
    std::chrono::steady_clock::duration signal_poll_interval() const override { return {}; }
};

}  // namespace tavrel
