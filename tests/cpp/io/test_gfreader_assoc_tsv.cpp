// The association-table writer thread: block order across buffer sizes, the outcome precedence of the join, a
// thread that fails unexpectedly, and back-pressure of the queue.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "io/gfreader/assoc_tsv.hpp"
#include "testing.hpp"

using namespace tavrel;
using tavrel::testing::read_file;

namespace {

// One directory for the whole binary run, removed at its end.
std::string temp_path(const std::string& name) {
    // A function-local static, so the directory is made on the first call and every test in the
    // binary gets its files from it; the same name always yields the same path.
    static tavrel::testing::TempDir dir;
    return dir.file(name);
}

}  // namespace

TEST(AssocTsvWriter, BlocksArriveInOrderWhateverTheirSizeAgainstTheBuffer) {
    const std::string path = temp_path("order.tsv");
    // A 64-byte buffer: blocks smaller than it, one that overflows the free space, one larger than the buffer.
    auto w = start_assoc_tsv_writer(path, AssocTsvWriterOptions{false, 64});
    // With the first option false, the file must start with the no-PLRT header before any block.
    std::string expect(kAssocTsvHeaderNoPlrt);
    // With a 64-byte buffer, 10 and 30 fit together, 40 overflows the 24 bytes left, 200 exceeds
    // the whole buffer, 0 is an empty block and 64 fills it exactly. Each block is filled with 'a'
    // + len % 26 (10 gives 'k', 30 gives 'e', 200 gives 's'), so a block written out of order
    // shows up in the comparison.
    for (const size_t len : {10u, 30u, 40u, 200u, 0u, 5u, 64u}) {
        std::string block(len, static_cast<char>('a' + len % 26));
        expect += block;
        ASSERT_TRUE(send_assoc_tsv_block(*w, std::move(block)).ok());
    }
    // An empty status stands for a scan that succeeded, so the writer commits the file.
    ASSERT_TRUE(finish_assoc_tsv_writer(*w, {}).ok());
    EXPECT_EQ(read_file(path), expect);
}

TEST(AssocTsvWriter, CreateFailureAndTheSendThatFollowsIt) {
    // The subdirectory does not exist, so the writer thread cannot create the file.
    const std::string path = temp_path("no_such_dir/x.tsv");
    {
        auto w = start_assoc_tsv_writer(path);
        const Status s = finish_assoc_tsv_writer(*w, {});
        ASSERT_FALSE(s.ok());
        // rfind(..., 0) == 0 checks a prefix, so anything after the system message is not compared
        // here.
        EXPECT_EQ(s.error().text().rfind("create " + path + ": No such file or directory", 0), 0u) << s.error().text();
    }
    {
        auto w = start_assoc_tsv_writer(path);
        Status send;
        // The writer ends as soon as it fails to create the file; sends then fail instead of blocking.
        for (int i = 0; i < 100 && send.ok(); ++i) send = send_assoc_tsv_block(*w, "line\n");
        ASSERT_FALSE(send.ok());
        EXPECT_EQ(send.error().text(), writer_send_failed_error(path));
        // Handing the failed send to finish makes the returned text carry both the send failure
        // and the writer's own error, in that order.
        const Status s = finish_assoc_tsv_writer(*w, send);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().text(), "writer queue send failed for " + path +
                                        ": sending on a closed channel; writer error: create " + path +
                                        ": No such file or directory (os error 2)");
    }
}

TEST(AssocTsvWriter, ScanErrorWinsOverWriterErrorAndPanicWinsOverBoth) {
    {
        auto w = start_assoc_tsv_writer(temp_path("missing_dir/y.tsv"));
        // A scan error given to finish is returned unchanged and hides the writer's create
        // failure.
        const Status s = finish_assoc_tsv_writer(*w, runtime_error("scan failed"));
        EXPECT_EQ(s.error().text(), "scan failed");
    }
    if (tavrel::testing::kAddressSanitizer) GTEST_SKIP() << tavrel::testing::kSkipFailedAllocation;
    // A buffer that cannot be allocated makes the thread fail unexpectedly.
    const std::string path = temp_path("panic.tsv");
    // A buffer of SIZE_MAX / 2 bytes cannot be allocated inside the writer thread.
    auto w = start_assoc_tsv_writer(path, AssocTsvWriterOptions{true, SIZE_MAX / 2});
    // Even with a scan error passed in, the text must start with the panic message.
    const Status s = finish_assoc_tsv_writer(*w, runtime_error("scan failed"));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text().rfind("writer thread panicked for " + path + ": ", 0), 0u) << s.error().text();
}

TEST(AssocTsvWriter, TheTableReplacesAnEarlierOneOnlyWhenTheScanSucceeds) {
    const std::string path = temp_path("replace.tsv");
    tavrel::testing::write_file(path, "earlier");
    // Counts entries in the directory whose names start with "replace.tsv.", which must be none
    // after every outcome.
    const auto temporaries = [&] {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
            n += e.path().filename().string().rfind("replace.tsv.", 0) == 0;
        return n;
    };
    // With early_exit true the writer is destroyed without finish ever being called.
    for (const bool early_exit : {false, true}) {
        auto w = start_assoc_tsv_writer(path);
        ASSERT_TRUE(send_assoc_tsv_block(*w, "a\tb\n").ok());
        // A scan that fails, or one that leaves without finishing (an exception), discards the table.
        if (!early_exit) {
            const Status s = finish_assoc_tsv_writer(*w, runtime_error("scan failed"));
            EXPECT_EQ(s.error().text(), "scan failed");
        }
        // Destroying the writer must leave the earlier file untouched whichever way the scan
        // ended.
        w.reset();
        EXPECT_EQ(read_file(path), "earlier");
        EXPECT_EQ(temporaries(), 0u);
    }
    // Only this successful finish replaces "earlier" with the header and the block.
    auto w = start_assoc_tsv_writer(path, AssocTsvWriterOptions{false, 64});
    ASSERT_TRUE(send_assoc_tsv_block(*w, "a\tb\n").ok());
    ASSERT_TRUE(finish_assoc_tsv_writer(*w, {}).ok());
    EXPECT_EQ(read_file(path), std::string(kAssocTsvHeaderNoPlrt) + "a\tb\n");
    EXPECT_EQ(temporaries(), 0u);
}

TEST(AssocTsvWriter, FullDeviceFailsAtTheFinalWriteOut) {
    // Skipped where /dev/full cannot be opened for writing.
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    auto w = start_assoc_tsv_writer("/dev/full");
    // The send still succeeds; the device error only shows in the status that finish returns,
    // whose text starts with "flush".
    ASSERT_TRUE(send_assoc_tsv_block(*w, "a\tb\n").ok());
    const Status s = finish_assoc_tsv_writer(*w, {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "flush /dev/full: No space left on device (os error 28)");
}

TEST(AssocBlockQueue, SenderWaitsWhileFourBlocksAreQueued) {
    // The queue holds at most four blocks.
    AssocBlockQueue q(4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.send(std::to_string(i)));
    std::atomic<bool> sent{false};
    std::thread t([&] {
        q.send("4");
        sent = true;
    });
    // The 50 ms sleep gives the fifth send time to finish if it were not blocked; the check rests
    // on this timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(sent.load());
    // Taking the first block frees a slot, so the blocked send completes and the join returns.
    EXPECT_EQ(*q.receive(), "0");
    t.join();
    EXPECT_TRUE(sent.load());
    // Blocks already queued are still delivered after the sender closes; only then does receive
    // return an empty optional.
    q.close_sender();
    for (const char* want : {"1", "2", "3", "4"}) EXPECT_EQ(*q.receive(), want);
    EXPECT_FALSE(q.receive().has_value());
    // Once the receiver is closed, send returns false instead of waiting.
    q.close_receiver();
    EXPECT_FALSE(q.send("late"));
}
