/*
 * Implements the table's number and line formats, the model allele labels, a buffered staged file,
 * a bounded block queue and the writer thread of streaming scans. A scan starts the thread, which
 * creates the file and then loops on the queue, writing each received block through its
 * BufferedFile. The scan sends formatted blocks and finally calls finish, which closes the sending
 * end, joins the thread and merges both outcomes. The table is committed only when the sender
 * closed complete. The queue's mutex-guarded flags and the thread's outcome_, read only after the
 * join, are the state the two sides share.
 */
#include "io/gfreader/assoc_tsv.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <system_error>

#include "base/env.hpp"
#include "base/fixed_text.hpp"

namespace tavrel {

// ---- number forms -------------------------------------------------------------------------------------------

void append_sci4(std::string& out, double v) {
    // Non-finite values are written as words; everything past here is finite, so to_chars always
    // emits an 'e'.
    if (append_non_finite(out, v)) return;
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 4);
    // to_chars writes "d.dddde+XX" / "d.dddde-XXX": keep the mantissa and rewrite the exponent.
    const char* end = r.ptr;
    // Trace for 0.000123456: to_chars gives "1.2346e-04"; "1.2346e" is kept, '-' is copied, the
    // sign is skipped, the leading zero is dropped and "4" is appended, giving "1.2346e-4".
    const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<size_t>(end - buf)));
    out.append(buf, static_cast<size_t>(e + 1 - buf));
    const char* p = e + 1;
    if (*p == '-') out.push_back('-');
    // The loop stops one short of the end, so an all-zero exponent keeps one digit: 1.0 gives
    // "1.0000e+00", then "1.0000e0".
    if (*p == '+' || *p == '-') ++p;
    while (p + 1 < end && *p == '0') ++p;
    out.append(p, static_cast<size_t>(end - p));
}

// ---- lines --------------------------------------------------------------------------------------------------

void append_assoc_tsv_row(std::string& out, std::string_view chrom, int64_t pos, std::string_view allele0,
                          std::string_view allele1, const AssocTsvStats& stats, bool with_plrt) {
    out += chrom;
    out.push_back('\t');
    char num[24];
    // 24 bytes hold any int64 in decimal, whose longest form is 20 characters including the sign.
    const auto r = std::to_chars(num, num + sizeof num, pos);
    out.append(num, static_cast<size_t>(r.ptr - num));
    out.push_back('\t');
    out += allele0;
    out.push_back('\t');
    out += allele1;
    out.push_back('\t');
    // maf is widened from float to double, so its fixed form shows the float value exactly rounded
    // to four decimals.
    append_fixed4(out, static_cast<double>(stats.maf));
    out.push_back('\t');
    append_fixed4(out, stats.beta);
    out.push_back('\t');
    append_fixed4(out, stats.se);
    out.push_back('\t');
    append_sci4(out, stats.pwald);
    if (with_plrt) {
        out.push_back('\t');
        append_sci4(out, stats.plrt);
    }
    out.push_back('\n');
}

std::pair<std::string, std::string> assoc_allele_labels(GeneticModel model, std::string_view a0,
                                                        std::string_view a1) {
    // Joins the pieces into one new string; used for the two-letter genotype labels.
    auto cat = [](std::initializer_list<std::string_view> parts) {
        std::string s;
        for (auto p : parts) s += p;
        return s;
    };
    switch (model) {
        case GeneticModel::Add:
            return {std::string(a0), std::string(a1)};
        case GeneticModel::Dom:
            return {cat({a0, a0}), cat({a0, a1, "/", a1, a1})};
        case GeneticModel::Rec:
            return {cat({a0, a1, "/", a0, a0}), cat({a1, a1})};
        case GeneticModel::Het:
            return {cat({a0, a0, "/", a1, a1}), cat({a0, a1})};
    }
    // Reached only for a value outside the enumerators, which is then labelled as additive.
    return {std::string(a0), std::string(a1)};
}

std::optional<GeneticModel> parse_genetic_model_arg(std::string_view text) {
    return parse_genetic_model(trim_unicode_ws(text));
}

std::string_view genetic_model_name(GeneticModel model) {
    switch (model) {
        case GeneticModel::Dom:
            return "dom";
        case GeneticModel::Rec:
            return "rec";
        case GeneticModel::Het:
            return "het";
        case GeneticModel::Add:
            break;
    }
    return "add";
}

bool has_table_breaking_char(std::string_view text) { return text.find_first_of("\t\r\n") != std::string_view::npos; }

Status check_table_texts(std::span<const std::string> texts, std::string_view name) {
    for (size_t i = 0; i < texts.size(); ++i) {
        if (!has_table_breaking_char(texts[i])) continue;
        std::string quoted = "\"";
        // Escapes the text as a quoted literal, e.g. a, tab, b becomes "a\tb" with a backslash and
        // a letter t, and quotes and backslashes are preceded by a backslash.
        for (const char c : texts[i]) {
            if (c == '\t') quoted += "\\t";
            else if (c == '\r') quoted += "\\r";
            else if (c == '\n') quoted += "\\n";
            else if (c == '"' || c == '\\') (quoted += '\\') += c;
            else quoted += c;
        }
        quoted += '"';
        // Only the first offending text is reported, and its index is counted from zero.
        return value_error(std::string(name) + "[" + std::to_string(i) +
                           "] contains a tab, carriage return or line feed: " + quoted);
    }
    return {};
}

// ---- buffered output file -----------------------------------------------------------------------------------

BufferedFile::BufferedFile(BufferedFile&& o) noexcept
    : file_(std::move(o.file_)), buf_(std::move(o.buf_)), cap_(o.cap_), len_(std::exchange(o.len_, 0)) {}

// The self-move guard keeps the object's own buffer; len_ is zeroed in the source so that it holds
// no pending bytes.
BufferedFile& BufferedFile::operator=(BufferedFile&& o) noexcept {
    if (this != &o) {
        file_ = std::move(o.file_);
        buf_ = std::move(o.buf_);
        cap_ = o.cap_;
        len_ = std::exchange(o.len_, 0);
    }
    return *this;
}

Result<BufferedFile> BufferedFile::create(const std::string& path, size_t capacity) {
    BufferedFile f;
    TV_ASSIGN(f.file_, StagedOutputFile::create(path));
    // A zero capacity is raised to one byte.
    f.cap_ = capacity == 0 ? 1 : capacity;
    // new char[] leaves the memory untouched, so the pages are only committed as the buffer fills.
    f.buf_.reset(new char[f.cap_]);
    return f;
}

Status BufferedFile::flush() {
    // Writing to or flushing a closed file fails with the system's text for EBADF.
    if (!file_.is_open()) return io_error(io_error_to_text(EBADF));
    const size_t len = len_;
    // The buffer is emptied also when the write fails, so a failed write is not repeated by the next call.
    len_ = 0;
    return file_.write_all(buf_.get(), len);
}

Status BufferedFile::write(std::string_view bytes) {
    if (!file_.is_open()) return io_error(io_error_to_text(EBADF));
    // With >=, a write that exactly fills the free space also flushes first. Trace with cap 8 and
    // len 5: 3 bytes flush and go into the buffer, leaving len 3; 8 bytes flush and then go
    // straight to the file.
    if (bytes.size() >= cap_ - len_) {
        TV_TRY(flush());
        // The buffer was emptied just before, so a direct write keeps the bytes in order.
        if (bytes.size() >= cap_) return file_.write_all(bytes.data(), bytes.size());
    }
    std::memcpy(buf_.get() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
    return {};
}

Status BufferedFile::close() {
    // Closing an already closed file succeeds and does nothing.
    if (!file_.is_open()) return {};
    Status s = flush();
    // commit runs even when the flush failed, and the first error is the one returned.
    Status c = file_.commit();
    if (s.ok()) s = std::move(c);
    buf_.reset();
    return s;
}

// ---- bounded block queue --------------------------------------------------------------------------------------

bool AssocBlockQueue::send(std::string&& block) {
    std::unique_lock lock(mu_);
    // Waits for room or for the receiver to leave; the predicate also guards against spurious
    // wakeups.
    not_full_.wait(lock, [&] { return receiver_closed_ || items_.size() < cap_; });
    // The block is not queued, and the caller's string is not moved from.
    if (receiver_closed_) return false;
    items_.push_back(std::move(block));
    not_empty_.notify_one();
    return true;
}

std::optional<std::string> AssocBlockQueue::receive() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return sender_closed_ || !items_.empty(); });
    // Empty here only after the sender closed, so receive drains every queued block before it
    // reports the end.
    if (items_.empty()) return std::nullopt;
    std::string block = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return block;
}

void AssocBlockQueue::close_sender(bool complete) {
    // Declared before the lock, so the dropped blocks are freed after the mutex is released.
    std::deque<std::string> dropped;
    std::lock_guard lock(mu_);
    sender_closed_ = true;
    sender_complete_ = complete;
    // After an incomplete close nothing more is delivered, so the receiver sees the end at once.
    if (!complete) dropped.swap(items_);
    not_empty_.notify_all();
    not_full_.notify_all();
}

bool AssocBlockQueue::sender_complete() {
    std::lock_guard lock(mu_);
    return sender_closed_ && sender_complete_;
}

void AssocBlockQueue::close_receiver() {
    std::deque<std::string> dropped;
    {
        // The inner scope releases the lock before `dropped` frees the blocks.
        std::lock_guard lock(mu_);
        receiver_closed_ = true;
        dropped.swap(items_);
        // Wakes a sender blocked on a full queue so that its send returns false.
        not_full_.notify_all();
    }
}

// ---- writer thread --------------------------------------------------------------------------------------------

std::string writer_io_error(std::string_view path, std::string_view error_text) {
    return "write " + std::string(path) + ": " + std::string(error_text);
}

std::string writer_thread_panic_error(std::string_view path) {
    return "writer thread panicked for " + std::string(path);
}

std::string writer_send_failed_error(std::string_view path) {
    return "writer queue send failed for " + std::string(path) + ": " + std::string(kMsgClosedChannel);
}

Status assoc_tsv_writer_loop(AssocBlockQueue& queue, const std::string& path, const AssocTsvWriterOptions& options) {
    auto created = BufferedFile::create(path, options.buffer_bytes);
    if (!created.ok()) return runtime_error("create " + path + ": " + created.error().text());
    BufferedFile file = std::move(created).value();
    // The header goes into the empty buffer, which is always larger than it.
    (void)file.write(options.with_plrt ? kAssocTsvHeader : kAssocTsvHeaderNoPlrt);
    while (auto block = queue.receive()) {
        // Empty blocks are skipped.
        if (block->empty()) continue;
        Status s = file.write(*block);
        // Returning here destroys `file` without close, so the staged table is not published.
        if (!s.ok()) return runtime_error(writer_io_error(path, s.error().text()));
    }
    // A scan that failed leaves no table: the staged file is discarded with `file`.
    if (!queue.sender_complete()) return {};
    Status s = file.close();
    if (!s.ok()) return runtime_error("flush " + path + ": " + s.error().text());
    return {};
}

AssocTsvWriterThread::AssocTsvWriterThread(std::string path, AssocTsvWriterOptions options)
    : path_(std::move(path)), options_(options) {}

AssocTsvWriterThread::~AssocTsvWriterThread() {
    // A writer still running at destruction is closed as incomplete, so its table is discarded.
    if (!joined_) (void)close_and_join(false);
}

AssocTsvWriterOutcome AssocTsvWriterThread::close_and_join(bool complete) {
    // The sender is closed before the join; otherwise the thread would wait in receive and the
    // join would never return.
    queue_.close_sender(complete);
    if (thread_.joinable()) thread_.join();
    joined_ = true;
    return outcome_;
}

std::unique_ptr<AssocTsvWriterThread> start_assoc_tsv_writer(std::string path, AssocTsvWriterOptions options) {
    // Plain new is needed because the constructor is private to the friend functions.
    std::unique_ptr<AssocTsvWriterThread> w(new AssocTsvWriterThread(std::move(path), options));
    AssocTsvWriterThread* self = w.get();
    try {
        // The thread keeps a raw pointer to the heap object; the object outlives the thread
        // because close_and_join or the destructor joins it first.
        self->thread_ = std::thread([self] {
            try {
                Status s = assoc_tsv_writer_loop(self->queue_, self->path_, self->options_);
                if (!s.ok()) self->outcome_.error = s.error().text();
            } catch (const std::exception& e) {
                self->outcome_.panicked = true;
                self->outcome_.error = e.what();
            } catch (...) {
                self->outcome_.panicked = true;
                self->outcome_.error = "unknown exception";
            }
            // On every way out the receiving end goes, so a waiting or later send fails instead of blocking.
            self->queue_.close_receiver();
        });
    } catch (const std::system_error& e) {
        // Marked joined so that the destructor neither closes the queue nor joins a thread that
        // never started.
        self->joined_ = true;
        internal_failure(std::string("failed to spawn thread: ") + e.what());
    }
    return w;
}

Status send_assoc_tsv_block(AssocTsvWriterThread& writer, std::string&& block) {
    if (writer.queue_.send(std::move(block))) return {};
    // Recorded so that finish can tell its own send failure from other scan errors.
    writer.send_failed_ = true;
    return runtime_error(writer_send_failed_error(writer.path_));
}

Status finish_assoc_tsv_writer(AssocTsvWriterThread& writer, Status scan_status) {
    const AssocTsvWriterOutcome outcome = writer.close_and_join(scan_status.ok());
    // A thread that ended by an exception outranks the scan's own status.
    if (outcome.panicked) return runtime_error(writer_thread_panic_error(writer.path_) + ": " + outcome.error);
    if (!scan_status.ok()) {
        const Error& e = scan_status.error();
        // A failed send says only that the writer is gone; its own message says why.
        if (writer.send_failed_ && e.kind() == ErrorKind::Runtime && e.text() == writer_send_failed_error(writer.path_) &&
            !outcome.error.empty())
            return runtime_error(e.text() + "; writer error: " + outcome.error);
        return scan_status;
    }
    // The scan succeeded but the writer failed, for example in its final flush, so the writer's
    // message is returned.
    if (!outcome.error.empty()) return runtime_error(outcome.error);
    return {};
}

Status check_output_not_input(const std::string& out_path, std::span<const std::string> input_paths) {
    if (output_naming_input(out_path, input_paths)) return value_error("output path is also an input: " + out_path);
    return {};
}

}  // namespace tavrel
