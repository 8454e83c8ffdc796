// The scan pipeline: block order, slot alternation and overlap of the block pipeline, the order of its errors, and
// the association-table sink (pieces joined in order whatever the pool, empty blocks not sent, writer failures).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stats/pipeline.hpp"
#include "testing.hpp"

using namespace tavrel;
using tavrel::testing::read_file;

namespace {

struct Block {
    int index = 0;
    int slot = 0;
};

// A run over n blocks that records which block each stage saw, in order.
struct Recorder {
    int n = 0;
    int next = 0;
    std::vector<std::string> log;
    std::vector<std::thread::id> decoders;  // the thread of each decode (decodes run one at a time)
    int fail_decode_at = -1, fail_consume_at = -1, throw_decode_at = -1;

    auto stages() {
        return BlockStages{
            .decode = [this](int slot, const PoolRef&) -> Result<Block> {
                const int k = next++;
                if (k == throw_decode_at) internal_failure("decode broke");
                if (k == fail_decode_at) return runtime_error("decode " + std::to_string(k));
                decoders.push_back(std::this_thread::get_id());
                return Block{k, slot};
            },
            .is_last = [this](const Block& b) { return b.index + 1 == n; },
            .before = [this](const Block& b) {
                log.push_back("before " + std::to_string(b.index));
                return Status();
            },
            .consume = [this](int slot, const Block& b) -> Status {
                if (slot != b.slot) return runtime_error("slot mismatch");
                if (b.index == fail_consume_at) return runtime_error("consume " + std::to_string(b.index));
                log.push_back("consume " + std::to_string(b.index) + " slot " + std::to_string(slot));
                return {};
            },
            .after = [this](int, const Block& b) {
                log.push_back("after " + std::to_string(b.index));
                return Status();
            },
        };
    }
};

BlockPipelineOptions options(bool overlap) {
    BlockPipelineOptions opt;
    opt.overlap = overlap;
    opt.worker_failed = "decode worker failed";
    return opt;
}

}  // namespace

TEST(BlockPipeline, ConsumesEveryBlockInOrderAlternatingSlots) {
    for (const bool overlap : {false, true}) {
        Recorder r;
        r.n = 3;
        StageTimes times;
        ASSERT_TRUE(run_block_pipeline<Block>(options(overlap), times, r.stages()).ok());
        EXPECT_EQ(r.log, (std::vector<std::string>{"before 0", "consume 0 slot 0", "after 0", "before 1",
                                                   "consume 1 slot 1", "after 1", "before 2", "consume 2 slot 0",
                                                   "after 2"}));
        ASSERT_EQ(r.decoders.size(), 3u);
        // The first block is always decoded on the calling thread; the later ones on the worker when overlapped.
        EXPECT_EQ(r.decoders[0], std::this_thread::get_id());
        for (size_t k = 1; k < 3; ++k) EXPECT_EQ(r.decoders[k] != std::this_thread::get_id(), overlap);
        EXPECT_GE(times.decode, 0.0);
        EXPECT_GE(times.consume, 0.0);
    }
}

TEST(BlockPipeline, ErrorsComeInOrderAndStopTheRun) {
    struct Case {
        bool overlap;
        int fail_decode_at, fail_consume_at, throw_decode_at;
        const char* text;
        size_t log_size;  // entries logged before the run stopped
    };
    const Case cases[] = {
        {true, 1, 0, -1, "consume 0", 1},               // the consumption's error before the decode's
        {true, 1, -1, -1, "decode 1", 2},
        {true, -1, 0, 1, "decode worker failed", 1},    // the worker's failure before both
        {false, 1, -1, -1, "decode 1", 2},
        {false, -1, 1, -1, "consume 1", 4},
        {false, 0, -1, -1, "decode 0", 0},              // the first decode
    };
    for (const Case& c : cases) {
        Recorder r;
        r.n = 3;
        r.fail_decode_at = c.fail_decode_at;
        r.fail_consume_at = c.fail_consume_at;
        r.throw_decode_at = c.throw_decode_at;
        StageTimes times;
        const Status s = run_block_pipeline<Block>(options(c.overlap), times, r.stages());
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().text(), c.text);
        EXPECT_EQ(r.log.size(), c.log_size) << c.text;
    }
}

namespace {

// Writes `rows` rows in chunks of `chunk` through a sink with pieces of `piece` rows; row r is "r\n", and rows
// divisible by 7 write nothing.
std::string write_table(const std::string& path, size_t rows, size_t chunk, size_t piece, const PoolRef& pool) {
    AssocTableSink table(path, chunk, piece);
    Status loop = [&]() -> Status {
        for (size_t start = 0; start < rows; start += chunk) {
            const size_t len = std::min(chunk, rows - start);
            table.format(pool, len, [&](size_t lo, size_t hi, std::string& text) {
                uint64_t lines = 0;
                for (size_t r = start + lo; r < start + hi; ++r) {
                    if (r % 7 == 0) continue;
                    text += std::to_string(r) + "\n";
                    ++lines;
                }
                return lines;
            });
            TV_TRY(table.send());
        }
        return {};
    }();
    EXPECT_TRUE(table.finish(std::move(loop)).ok());
    return read_file(path);
}

}  // namespace

TEST(AssocTableSink, JoinsPiecesInOrderWhateverThePool) {
    tavrel::testing::TempDir dir;
    std::string expected(kAssocTsvHeader);
    for (size_t r = 0; r < 1000; ++r)
        if (r % 7 != 0) expected += std::to_string(r) + "\n";
    for (const uint64_t threads : {1, 3, 8}) {
        auto pool = pool_for_threads(threads);
        ASSERT_TRUE(pool.ok());
        EXPECT_EQ(write_table(dir.file("t.tsv"), 1000, 300, 16, *pool), expected) << threads;
        EXPECT_EQ(write_table(dir.file("t.tsv"), 1000, 1000, 1, *pool), expected) << threads;
    }
}

TEST(AssocTableSink, WriterFailureEndsTheScan) {
    tavrel::testing::TempDir dir;
    const std::string path = dir.file("missing/t.tsv");
    AssocTableSink table(path, 4, 2);
    Status loop = [&]() -> Status {
        // Blocks are sent until the failed writer refuses one (it may take a few sends to notice).
        for (int k = 0; k < 100; ++k) {
            table.format(nullptr, 4, [](size_t lo, size_t hi, std::string& text) {
                text.append(hi - lo, 'x');
                return uint64_t{hi - lo};
            });
            TV_TRY(table.send());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return {};
    }();
    const Status s = table.finish(std::move(loop));
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().text().find("create " + path), std::string::npos) << s.error().text();
}
