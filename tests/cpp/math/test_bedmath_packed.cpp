// Packed analyses: what Python cannot reach (the Ctrl+C poll cadence, buffer-size overflow before allocating).
#include <gtest/gtest.h>

#include <vector>

#include "stats/packed/packed.hpp"

using namespace tavrel;

namespace {

// Counts the polls; from poll number `fail_at` on (1-based), reports a pending exception.
class CountingInteraction final : public Interaction {
public:
    explicit CountingInteraction(int fail_at = 0) : fail_at_(fail_at) {}
    bool has_callback() const override { return false; }
    Status check_signals() override {
        ++polls;
        if (fail_at_ > 0 && polls >= fail_at_) return runtime_error("KeyboardInterrupt");
        return {};
    }
    Status progress(uint64_t, uint64_t) override { return {}; }
    Status progress3(uint64_t, uint64_t, double) override { return {}; }
    std::chrono::steady_clock::duration signal_poll_interval() const override { return {}; }  // every point
    int polls = 0;

private:
    int fail_at_;
};

// A matrix of `rows` one-byte rows for four samples.
struct Tiny {
    std::vector<uint8_t> packed;
    std::vector<uint8_t> flip;
    std::vector<float> maf;
    std::vector<int64_t> samples{0, 1, 2, 3};
    std::vector<double> alpha{1, 2, 3, 4};

    explicit Tiny(size_t rows) : packed(rows, 0xE4), flip(rows, 0), maf(rows, 0.25f) {}

    PackedMalphaArgs malpha(uint64_t block_rows, uint64_t threads = 0) const {
        PackedMalphaArgs in;
        in.matrix.packed = packed.data();
        in.matrix.rows = packed.size();
        in.matrix.cols = 1;
        in.matrix.n_samples = 4;
        in.matrix.row_flip = ArrayArg<bool>(reinterpret_cast<const bool*>(flip.data()), flip.size());
        in.matrix.row_maf = ArrayArg<float>(maf.data(), maf.size());
        in.sample_indices = ArrayArg<int64_t>(samples.data(), samples.size());
        in.alpha = ArrayArg<double>(alpha.data(), alpha.size());
        in.block_rows = block_rows;
        in.threads = threads;
        return in;
    }
};

}  // namespace

TEST(PackedMalpha, PollCadence) {
    struct Case {
        size_t rows;
        uint64_t block_rows;
        int polls;
    } cases[] = {
        {64 * 3 - 1, 3, 0},  // fewer than 64·block rows: never
        {64 * 3, 3, 1},      // exactly 64·block: once, after the last block
        {64 * 3 * 2 + 5, 3, 2},
        {64 * 7, 0, 7},      // block_rows 0 acts as 1: a poll every 64 rows
        {262143, 4096, 0},   // the default block: the first poll after 262144 rows
        {262144, 4096, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        Tiny t(c.rows);
        CountingInteraction inter;
        auto r = run_packed_malpha_f64(t.malpha(c.block_rows), inter);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(inter.polls, c.polls);
        // Codes 0, 1, 2, 3 with weights 1..4: 0 + 0.5·2 + 1·3 + 2·4.
        EXPECT_EQ((*r)[c.rows - 1], 12.0);
    }
}

TEST(PackedMalpha, PendingSignalStopsWithTheInterruptionText) {
    Tiny t(64 * 10);
    for (uint64_t threads : {0, 2}) {
        CountingInteraction inter(2);
        auto r = run_packed_malpha_f64(t.malpha(1, threads), inter);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::KeyboardInterrupt);
        EXPECT_EQ(r.error().text(), "Interrupted by user (Ctrl+C).");
        EXPECT_EQ(inter.polls, 2);  // stopped at the failing poll
    }
}

TEST(PackedDecode, ResultSizeOverflowIsAMemoryErrorBeforeAllocating) {
    // Checks read only lengths, so a matrix of 2^62 rows can be described without memory behind it.
    const uint8_t byte = 0;
    const bool flag = false;
    const float maf = 0;
    const size_t rows = size_t{1} << 62;
    PackedInput in;
    in.packed = &byte;
    in.rows = rows;
    in.cols = 1;
    in.n_samples = 4;
    in.row_flip = ArrayArg<bool>(&flag, rows);
    in.row_maf = ArrayArg<float>(&maf, rows);
    const std::vector<int64_t> samples = {0, 1, 2, 3, 0, 1, 2, 3};
    auto r = compute_decode_stats(in, ArrayArg<int64_t>(samples.data(), samples.size()), 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Memory);
    EXPECT_EQ(r.error().text(), "bed_packed_decode_stats_f64: buffer size overflows");
}
