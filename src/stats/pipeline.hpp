// The shared pieces of the scans: the block pipeline (block k + 1 decoded on a scoped worker while block k is
// consumed on the calling thread, with stage timers) and the association-table sink (rows formatted in parallel
// pieces, joined in order and handed to the writer thread).
//
// Everything that reports progress or checks Ctrl+C runs on the calling thread, through base/progress.hpp, between
// the parallel phases; pools are used only through base/pool.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "io/gfreader/assoc_tsv.hpp"

namespace tavrel {

// ---- stage timers -----------------------------------------------------------------------------------------------

using StageClock = std::chrono::steady_clock;

inline double seconds_since(StageClock::time_point t0) {
    return std::chrono::duration<double>(StageClock::now() - t0).count();
}

// Seconds spent decoding blocks (wherever the decode ran) and consuming them on the calling thread.
struct StageTimes {
    double decode = 0.0;
    double consume = 0.0;
};

// "decode=<s>s (<p>%), <consume_label>=<s>s (<p>%), other=<s>s (<p>%)[, overlap=<s>s (<p>%)], total=<s>s": the
// stage times of a run of `total` seconds (seconds with three decimals, shares of the total with one). other is
// the time outside both stages; overlap, the time both stages ran at once (their sum beyond the total).
std::string stage_timing_text(const StageTimes& times, double total, std::string_view consume_label,
                              bool with_overlap);
// The number with the given decimals ("%.*f").
std::string fixed_decimals(double v, int decimals);

// ---- scoped worker --------------------------------------------------------------------------------------------

// One step on its own thread: started with the work, joined before the step ends (also when the calling thread
// leaves the step by an exception), so it never outlives the buffers it writes. A thread that cannot be started is
// an internal failure of the call.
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

// ---- block pipeline -------------------------------------------------------------------------------------------

struct BlockPipelineOptions {
    PoolRef first_pool;   // decodes the first block, while nothing else runs
    PoolRef decode_pool;  // decodes every later block
    bool overlap = false;  // decode block k + 1 on a scoped worker while block k is consumed
    std::string_view worker_failed;  // RuntimeError text when the decode worker ends by an exception
    // When set and more than one block comes, the first block is consumed without overlap, then
    // calibrate(first decode seconds, first consume seconds, options) may change overlap and decode_pool for every
    // later block: how to split the threads is chosen from what the two stages cost on this data and machine.
    std::function<void(double, double, BlockPipelineOptions&)> calibrate;
};

// The stages of a block pipeline over two buffer slots (0 and 1). Block describes a decoded block.
//   decode(slot, pool) -> Result<Block>: decodes the next block into the slot's buffer; decodes run one at a time,
//                                        in block order (on the calling thread or on the scoped worker).
//   is_last(block) -> bool:              no block follows.
//   before(block) -> Status:             calling thread, before the block is consumed.
//   consume(slot, block) -> Status:      calling thread, while the next block is decoded into the other slot.
//   after(slot, block) -> Status:        calling thread, once the block is consumed and the next one decoded.
template <class Decode, class IsLast, class Before, class Consume, class After>
struct BlockStages {
    Decode decode;
    IsLast is_last;
    Before before;
    Consume consume;
    After after;
};

// Runs the blocks through the stages in order. A decode overlaps the consumption of the block before it when the
// options ask for it; otherwise it follows that consumption on the calling thread. With an overlapped decode the
// errors come in this order: the worker's failure, the consumption's error, the decode's error.
template <class Block, class Stages>
Status run_block_pipeline(const BlockPipelineOptions& options, StageTimes& times, Stages&& stages) {
    BlockPipelineOptions opt = options;
    int slot = 0;
    const auto t_first = StageClock::now();
    TV_ASSIGN(Block current, stages.decode(slot, opt.first_pool));
    const double first_decode = seconds_since(t_first);
    times.decode += first_decode;
    bool calibrating = static_cast<bool>(opt.calibrate);
    for (;;) {
        TV_TRY(stages.before(current));
        const bool last = stages.is_last(current);
        std::optional<Block> next;
        if (opt.overlap && !last && !calibrating) {
            struct Decoded {
                Result<Block> block;
                double seconds = 0.0;
            };
            ScopedWorker<Decoded> worker([&] {
                const auto t0 = StageClock::now();
                Result<Block> block = stages.decode(slot ^ 1, opt.decode_pool);
                return Decoded{std::move(block), seconds_since(t0)};
            });
            const auto t0 = StageClock::now();
            Status consumed = stages.consume(slot, current);
            times.consume += seconds_since(t0);
            std::optional<Decoded> decoded = worker.join();
            if (!decoded) return runtime_error(std::string(opt.worker_failed));
            TV_TRY(consumed);
            if (!decoded->block.ok()) return std::move(decoded->block).error();
            next.emplace(std::move(decoded->block).value());
            times.decode += decoded->seconds;
        } else {
            const auto t0 = StageClock::now();
            TV_TRY(stages.consume(slot, current));
            const double consumed = seconds_since(t0);
            times.consume += consumed;
            if (calibrating) {
                calibrating = false;
                if (!last) opt.calibrate(first_decode, consumed, opt);
            }
            if (!last) {
                const auto t1 = StageClock::now();
                TV_ASSIGN(Block b, stages.decode(slot ^ 1, opt.decode_pool));
                times.decode += seconds_since(t1);
                next.emplace(std::move(b));
            }
        }
        TV_TRY(stages.after(slot, current));
        if (last) return {};
        current = std::move(*next);
        slot ^= 1;
    }
}

// ---- association-table sink -------------------------------------------------------------------------------------

// An association table written by its own writer thread (io/gfreader/assoc_tsv.hpp). A scan formats the rows of a
// chunk in parallel pieces of a fixed number of rows, each piece into its own text; the pieces are joined in order
// into the pending block, so the table does not depend on the pool. The writer thread is joined on every way out.
class AssocTableSink {
public:
    // max_rows: the most rows one format call is given; piece_rows: rows per piece (at least 1); options: the
    // writer's (the plrt column).
    AssocTableSink(std::string path, size_t max_rows, size_t piece_rows, AssocTsvWriterOptions options = {});

    // Formats rows [0, count) (count <= max_rows) on the pool: format(lo, hi, text) appends the lines of rows
    // [lo, hi) to the piece's text (empty, with room reserved) and returns how many it wrote.
    template <class Format>
    void format(const PoolRef& pool, size_t count, Format&& format_rows) {
        const size_t n_pieces = (count + piece_rows_ - 1) / piece_rows_;
        run_in_pool(pool, [&] {
            parallel_chunks(0, count, piece_rows_, [&](size_t lo, size_t hi) {
                Piece& piece = pieces_[lo / piece_rows_];
                piece.text.clear();
                piece.text.reserve((hi - lo) * kAssocTsvLineReserve);
                piece.lines = format_rows(lo, hi, piece.text);
            });
        });
        append_pieces(n_pieces);
    }

    // Hands the pending block to the writer thread when it holds a line (waiting while four blocks are queued).
    Status send();
    // Lines handed to the writer thread so far.
    uint64_t lines_sent() const { return lines_sent_; }
    // Ends the table: joins the writer and combines its outcome with the scan's (finish_assoc_tsv_writer).
    Status finish(Status scan_status);

private:
    struct Piece {
        std::string text;
        uint64_t lines = 0;
    };
    void append_pieces(size_t n_pieces);

    std::unique_ptr<AssocTsvWriterThread> writer_;
    std::vector<Piece> pieces_;
    size_t piece_rows_;
    std::string pending_;
    uint64_t pending_lines_ = 0;
    uint64_t lines_sent_ = 0;
};

}  // namespace tavrel
