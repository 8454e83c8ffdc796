// The progress and Ctrl+C gate: when reports are due under each cadence, and what failures become under each
// interruption rule.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/progress.hpp"

using namespace tavrel;

namespace {

// A captured Python exception of one kind.
class FakeForeign final : public ForeignError {
public:
    FakeForeign(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    std::string display_text() const override { return text_; }
    bool matches(ErrorKind kind) const override { return kind == kind_; }

private:
    ErrorKind kind_;
    std::string text_;
};

Error foreign(ErrorKind kind, std::string text) { return Error(std::make_shared<FakeForeign>(kind, std::move(text))); }

// Records the checks and reports; fails the next check or report with a given error.
class RecordingInteraction final : public Interaction {
public:
    explicit RecordingInteraction(bool callback) : callback_(callback) {}
    bool has_callback() const override { return callback_; }
    Status check_signals() override {
        ++checks;
        if (signal_error) return *std::exchange(signal_error, std::nullopt);
        return {};
    }
    Status progress(uint64_t done, uint64_t total) override {
        reports.push_back({done, total});
        if (callback_error) return *std::exchange(callback_error, std::nullopt);
        return {};
    }
    Status progress3(uint64_t, uint64_t, double) override { return {}; }
    std::chrono::steady_clock::duration signal_poll_interval() const override { return interval; }

    std::chrono::steady_clock::duration interval{};  // zero: a check at every point offered
    int checks = 0;
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    std::optional<Error> signal_error, callback_error;

private:
    bool callback_;
};

struct CadenceCase {
    ProgressCadence cadence;
    uint64_t step;
    std::vector<uint64_t> points;    // done at each report point (the last one forced)
    std::vector<uint64_t> reported;  // done of each report made
};

}  // namespace

TEST(ProgressGate, CadencesChooseTheReports) {
    const CadenceCase cases[] = {
        // Advance: at least step since the last report, or the total; the forced last point always reports.
        {ProgressCadence::Advance, 3, {1, 2, 3, 5, 6, 7, 10, 10}, {3, 6, 10, 10}},
        {ProgressCadence::Advance, 0, {1, 2, 2, 10}, {1, 2, 10}},  // step 0 acts as 1
        // Multiple: done a multiple of step, or the total.
        {ProgressCadence::Multiple, 4, {3, 4, 6, 8, 9, 10}, {4, 8, 10}},
        // Mark: done reaching the next multiple of step; a report moves the mark past done.
        {ProgressCadence::Mark, 4, {3, 5, 7, 9, 10, 10}, {5, 9, 10}},
    };
    for (const CadenceCase& c : cases) {
        RecordingInteraction inter(true);
        ProgressGate gate(inter, 10, {c.cadence, InterruptRule::Unchanged, true, c.step});
        for (size_t k = 0; k < c.points.size(); ++k)
            ASSERT_TRUE(gate.report(c.points[k], k + 1 == c.points.size()).ok());
        std::vector<uint64_t> got;
        for (const auto& [done, total] : inter.reports) {
            EXPECT_EQ(total, 10u);
            got.push_back(done);
        }
        EXPECT_EQ(got, c.reported) << "cadence " << static_cast<int>(c.cadence);
        EXPECT_EQ(inter.checks, static_cast<int>(c.reported.size()));  // one Ctrl+C check per report
    }
}

TEST(ProgressGate, WithoutCallbackPollsOnlyWhenAsked) {
    for (const bool poll : {true, false}) {
        RecordingInteraction inter(false);
        ProgressGate gate(inter, 4, {ProgressCadence::Advance, InterruptRule::Unchanged, poll, 1});
        for (uint64_t d = 1; d <= 4; ++d) ASSERT_TRUE(gate.report(d).ok());
        EXPECT_EQ(inter.checks, poll ? 4 : 0);
        EXPECT_TRUE(inter.reports.empty());
    }
}

TEST(ProgressGate, InterruptRulesMapFailures) {
    struct Case {
        InterruptRule rule;
        bool from_signal;
        ErrorKind raised;
        ErrorKind expected;  // Foreign: the raised error itself
        const char* text;    // expected text of a non-foreign result
    };
    const Case cases[] = {
        {InterruptRule::KeyboardInterrupt, true, ErrorKind::KeyboardInterrupt, ErrorKind::KeyboardInterrupt,
         "Interrupted by user (Ctrl+C)."},
        {InterruptRule::KeyboardInterrupt, true, ErrorKind::Value, ErrorKind::Foreign, ""},
        {InterruptRule::KeyboardInterrupt, false, ErrorKind::KeyboardInterrupt, ErrorKind::Foreign, ""},
        {InterruptRule::AnyInterrupts, true, ErrorKind::Value, ErrorKind::KeyboardInterrupt,
         "Interrupted by user (Ctrl+C)."},
        {InterruptRule::AnyInterrupts, false, ErrorKind::Value, ErrorKind::Foreign, ""},
        {InterruptRule::Unchanged, true, ErrorKind::KeyboardInterrupt, ErrorKind::Foreign, ""},
        {InterruptRule::Unchanged, false, ErrorKind::Value, ErrorKind::Foreign, ""},
        {InterruptRule::RuntimeText, true, ErrorKind::KeyboardInterrupt, ErrorKind::KeyboardInterrupt,
         "Interrupted by user (Ctrl+C)."},
        {InterruptRule::RuntimeText, true, ErrorKind::Value, ErrorKind::Runtime, "raised: text"},
        {InterruptRule::RuntimeText, false, ErrorKind::KeyboardInterrupt, ErrorKind::Foreign, ""},
        {InterruptRule::RuntimeText, false, ErrorKind::Value, ErrorKind::Runtime, "raised: text"},
    };
    for (const Case& c : cases) {
        RecordingInteraction inter(true);
        const Error raised = foreign(c.raised, "raised: text");
        (c.from_signal ? inter.signal_error : inter.callback_error) = raised;
        ProgressGate gate(inter, 1, {ProgressCadence::Advance, c.rule, true, 1});
        const Status s = gate.report(1);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().kind(), c.expected) << static_cast<int>(c.rule) << " " << c.from_signal;
        if (c.expected == ErrorKind::Foreign) EXPECT_EQ(s.error().foreign(), raised.foreign());
        else EXPECT_EQ(s.error().text(), c.text);
        EXPECT_EQ(inter.reports.size(), c.from_signal ? 0u : 1u);  // a failed check skips the callback
    }
}

TEST(ProgressGate, PollAfterRowsCountsSinceTheLastPoll) {
    RecordingInteraction inter(true);
    ProgressGate gate(inter, 100, {ProgressCadence::Advance, InterruptRule::AnyInterrupts, true, 5});
    std::vector<int> checks;
    for (const uint64_t rows : {2, 2, 2, 4, 1, 5}) {
        ASSERT_TRUE(gate.poll_after_rows(rows).ok());
        checks.push_back(inter.checks);
    }
    EXPECT_EQ(checks, (std::vector<int>{0, 0, 1, 1, 2, 3}));
    EXPECT_TRUE(inter.reports.empty());
}

TEST(ProgressGate, ChecksWithoutAReportAreSpacedByTime) {
    using namespace std::chrono_literals;
    // An interval no test run reaches: only the checks that must run do.
    for (const bool callback : {false, true}) {
        RecordingInteraction inter(callback);
        inter.interval = 1h;
        ProgressGate gate(inter, 10, {ProgressCadence::Advance, InterruptRule::Unchanged, true, 1});
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(gate.poll().ok());
        ASSERT_TRUE(gate.poll_after_rows(100).ok());
        EXPECT_EQ(inter.checks, 0);
        // Reports: with a callback each one checks first; without, the check alone is spaced, but not at the end.
        for (uint64_t d = 1; d <= 9; ++d) ASSERT_TRUE(gate.report(d).ok());
        ASSERT_TRUE(gate.report(9, true).ok());
        EXPECT_EQ(inter.checks, callback ? 10 : 0);
        ASSERT_TRUE(gate.report(10).ok());
        EXPECT_EQ(inter.checks, callback ? 11 : 1);
        ASSERT_TRUE(gate.poll_now().ok());
        EXPECT_EQ(inter.checks, callback ? 12 : 2);
        EXPECT_EQ(inter.reports.size(), callback ? 11u : 0u);
    }
    // Once the interval has passed the next poll checks, and a pending signal ends the operation there.
    RecordingInteraction inter(false);
    inter.interval = 5ms;
    ProgressGate gate(inter, 10, {ProgressCadence::Advance, InterruptRule::AnyInterrupts, true, 1});
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(gate.poll().ok());
    EXPECT_EQ(inter.checks, 1);
    inter.signal_error = foreign(ErrorKind::KeyboardInterrupt, "pending");
    std::this_thread::sleep_for(10ms);
    const Status s = gate.poll();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "Interrupted by user (Ctrl+C).");
    EXPECT_EQ(inter.checks, 2);
}

TEST(ProgressGate, OtherThreadsAreRefused) {
    RecordingInteraction inter(true);
    ProgressGate gate(inter, 1, {});
    bool refused = false;
    std::thread t([&] {
        try {
            (void)gate.poll();
        } catch (const InternalFailure&) {
            refused = true;
        }
    });
    t.join();
    EXPECT_TRUE(refused);
    EXPECT_EQ(inter.checks, 0);
}
