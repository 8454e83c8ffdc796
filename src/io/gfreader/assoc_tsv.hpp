// The association table: its line format, the number forms, the allele labels of the genetic models, a buffered
// output file, and the writer thread through which streaming scans write the table.
//
// Table: UTF-8 text, fields separated by one tab, lines ended by one line feed, no quoting. Header
// "chrom pos allele0 allele1 maf beta se pwald [plrt]" (tab-separated), then one line per variant: chromosome,
// position (signed decimal), the two allele texts, maf (float32) and beta, se (float64) in the fixed form, pwald and
// plrt in the scientific form.
//
// A scan talks to its writer thread only through start_assoc_tsv_writer, send_assoc_tsv_block and
// finish_assoc_tsv_writer. The thread alone creates, writes, flushes and closes the file; blocks reach it through
// a bounded queue of four, so formatting and file output overlap with the computation of the next chunks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/fixed_text.hpp"
#include "io/gfcore/qc.hpp"

namespace tavrel {

inline constexpr std::string_view kAssocTsvHeader = "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\tplrt\n";
inline constexpr std::string_view kAssocTsvHeaderNoPlrt = "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\n";

// Buffer of the writer thread and of GwasAssocTsvWriter; a writer of a secondary table may use the smaller one.
inline constexpr size_t kAssocTsvBufferBytes = size_t{64} << 20;
inline constexpr size_t kAssocTsvSecondaryBufferBytes = size_t{16} << 20;
// Blocks that may wait in the queue of a writer thread.
inline constexpr size_t kAssocTsvQueueBlocks = 4;
// Room reserved per line when a scan formats a block.
inline constexpr size_t kAssocTsvLineReserve = 96;

inline constexpr std::string_view kMsgClosedChannel = "sending on a closed channel";
inline constexpr std::string_view kMsgGeneticModelArg = "genetic_model must be one of: add, dom, rec, het";

// ---- number forms -------------------------------------------------------------------------------------------

// Fixed form, four decimals: the exact binary value rounded to a multiple of 0.0001 (ties to even), never an
// exponent; "-0.0000" keeps the sign of a negative value that rounds to zero; "NaN", "inf", "-inf".
inline void append_fixed4(std::string& out, double v) { append_fixed(out, v, 4); }
// Scientific form, four decimals: five significant digits, "e", the exponent without "+" or leading zeros
// (0.000123456 -> "1.2346e-4", 1 -> "1.0000e0", 0 -> "0.0000e0"); "NaN", "inf", "-inf".
void append_sci4(std::string& out, double v);

// ---- lines --------------------------------------------------------------------------------------------------

// The statistics of one table line; plrt is written only by tables that carry the column.
struct AssocTsvStats {
    float maf = 0.0f;
    double beta = 0.0;
    double se = 0.0;
    double pwald = 0.0;
    double plrt = 0.0;
};

// Appends one line: chrom, pos, allele0, allele1 (texts unchanged), then the statistics; with_plrt adds the ninth
// field.
void append_assoc_tsv_row(std::string& out, std::string_view chrom, int64_t pos, std::string_view allele0,
                          std::string_view allele1, const AssocTsvStats& stats, bool with_plrt);

// The allele columns of a genetic model from the alleles a0 and a1 (a1 counted): add a0 | a1; dom a0a0 | a0a1/a1a1;
// rec a0a1/a0a0 | a1a1; het a0a0/a1a1 | a0a1. allele1 names the genotype classes coded 1.
std::pair<std::string, std::string> assoc_allele_labels(GeneticModel model, std::string_view a0,
                                                        std::string_view a1);

// The genetic model of a genetic_model argument: white space trimmed and ASCII letters lower-cased, then exactly
// "add", "dom", "rec" or "het"; none for anything else (callers report kMsgGeneticModelArg).
std::optional<GeneticModel> parse_genetic_model_arg(std::string_view text);
// The three-letter name of a model.
std::string_view genetic_model_name(GeneticModel model);

// True when a text holds a tab, a carriage return or a line feed, which would break the table's lines.
bool has_table_breaking_char(std::string_view text);
// The first text of the list that holds such a character: ValueError "<name>[<i>] contains a tab, carriage return
// or line feed: <text as a quoted literal>"; success when there is none.
Status check_table_texts(std::span<const std::string> texts, std::string_view name);

// ---- buffered output file -----------------------------------------------------------------------------------

// A staged output file (base/files: built under a temporary name, renamed into place by close; devices and pipes
// written in place) written through an in-memory buffer of a fixed capacity: a write that does not fit into the
// free space first writes out the buffer, and a write at least as large as the whole buffer then goes to the file
// directly. Errors carry the system's text (io_error_to_text) without a path. Destroyed without close, the file is
// not published (its temporary is removed) and what the buffer holds is dropped.
class BufferedFile {
public:
    BufferedFile() = default;
    BufferedFile(BufferedFile&& o) noexcept;
    BufferedFile& operator=(BufferedFile&& o) noexcept;
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    ~BufferedFile() = default;

    // Creates the staged file with a buffer of `capacity` bytes; the buffer's memory is taken from the system
    // lazily, as it is filled.
    static Result<BufferedFile> create(const std::string& path, size_t capacity);

    bool is_open() const { return file_.is_open(); }
    Status write(std::string_view bytes);
    // Writes out the buffer.
    Status flush();
    // Writes out the buffer and commits the file (renamed into place); the file is closed whatever the outcome,
    // and on a failure, also one of an earlier write, its temporary is removed.
    Status close();

private:
    StagedOutputFile file_;
    std::unique_ptr<char[]> buf_;
    size_t cap_ = 0;
    size_t len_ = 0;
};

// ---- bounded block queue --------------------------------------------------------------------------------------

// A first-in first-out channel of text blocks between one sender and one receiver. send waits while `capacity`
// blocks are queued and fails once the receiver has closed its end; receive waits until a block arrives or the
// sender has closed its end and the queue is empty.
class AssocBlockQueue {
public:
    explicit AssocBlockQueue(size_t capacity) : cap_(capacity) {}
    // False (the block is dropped) when the receiver is gone.
    bool send(std::string&& block);
    // Nothing once the queue is closed by the sender and empty.
    std::optional<std::string> receive();
    // `complete` false: the sender gives up; the blocks still queued are dropped.
    void close_sender(bool complete = true);
    // Whether the sender closed its end with the whole output sent (read after receive gave nothing).
    bool sender_complete();
    // Drops every queued block and makes later sends fail.
    void close_receiver();

private:
    std::mutex mu_;
    std::condition_variable not_full_, not_empty_;
    std::deque<std::string> items_;
    size_t cap_;
    bool sender_closed_ = false;
    bool sender_complete_ = false;
    bool receiver_closed_ = false;
};

// ---- writer thread --------------------------------------------------------------------------------------------

struct AssocTsvWriterOptions {
    bool with_plrt = true;
    size_t buffer_bytes = kAssocTsvBufferBytes;
};

// How the writer thread ended.
struct AssocTsvWriterOutcome {
    bool panicked = false;      // an unexpected failure (an exception) ended the thread
    std::string error;          // the writer's own message: "create ...", "write ...", "flush ...", or the failure
};

// The body of the writer thread: creates the staged file at `path` ("create <path>: <system text>" on failure),
// puts the header into a buffer of options.buffer_bytes, appends every received block in order ("write <path>:
// <text>"), and when the queue is closed and empty writes out the buffer and renames the table into place
// ("flush <path>: <text>"), only when the sender closed it complete; otherwise the table is discarded and an earlier
// file of that name stays. A failure closes the receiving end, so the scan's next send fails. Empty blocks are
// skipped.
Status assoc_tsv_writer_loop(AssocBlockQueue& queue, const std::string& path, const AssocTsvWriterOptions& options);

// "write <path>: <error text>"
std::string writer_io_error(std::string_view path, std::string_view error_text);
// "writer thread panicked for <path>"
std::string writer_thread_panic_error(std::string_view path);
// "writer queue send failed for <path>: sending on a closed channel"
std::string writer_send_failed_error(std::string_view path);

// One writer thread for one table file. The thread is joined on every way out: by finish_assoc_tsv_writer, or by
// the destructor when a scan leaves early (an exception included; the table is then discarded).
class AssocTsvWriterThread {
public:
    AssocTsvWriterThread(const AssocTsvWriterThread&) = delete;
    AssocTsvWriterThread& operator=(const AssocTsvWriterThread&) = delete;
    ~AssocTsvWriterThread();

    const std::string& path() const { return path_; }

private:
    friend std::unique_ptr<AssocTsvWriterThread> start_assoc_tsv_writer(std::string, AssocTsvWriterOptions);
    friend Status send_assoc_tsv_block(AssocTsvWriterThread&, std::string&&);
    friend Status finish_assoc_tsv_writer(AssocTsvWriterThread&, Status);
    AssocTsvWriterThread(std::string path, AssocTsvWriterOptions options);
    AssocTsvWriterOutcome close_and_join(bool complete);

    std::string path_;
    AssocTsvWriterOptions options_;
    AssocBlockQueue queue_{kAssocTsvQueueBlocks};
    AssocTsvWriterOutcome outcome_;  // written by the thread, read after the join
    std::thread thread_;
    bool send_failed_ = false;
    bool joined_ = false;
};

// Starts the writer thread on `path`; it does not wait for the file to be created. A thread that cannot be started
// is an internal failure whose text begins "failed to spawn thread".
std::unique_ptr<AssocTsvWriterThread> start_assoc_tsv_writer(std::string path, AssocTsvWriterOptions options = {});

// Queues one block, waiting while four are queued. When the writer has ended: RuntimeError
// "writer queue send failed for <path>: sending on a closed channel".
Status send_assoc_tsv_block(AssocTsvWriterThread& writer, std::string&& block);

// Closes the queue (complete when scan_status is a success: only then is the table renamed into place), joins the
// thread and combines the outcomes: a thread that failed unexpectedly gives
// "writer thread panicked for <path>" (followed by ": <failure>"); else the scan's own error, where a failed send
// is completed by the writer's own message ("...: sending on a closed channel; writer error: create <path>: ...");
// else the writer's message; else success.
Status finish_assoc_tsv_writer(AssocTsvWriterThread& writer, Status scan_status);

// An output path that names one of the inputs (output_naming_input) is refused before anything is written:
// ValueError "output path is also an input: <path>".
Status check_output_not_input(const std::string& out_path, std::span<const std::string> input_paths);

}  // namespace tavrel
