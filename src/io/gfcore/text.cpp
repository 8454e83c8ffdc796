// The line reader of the text inputs and the text helpers shared by the VCF and HapMap streams.
#include "io/gfcore/text.hpp"

#include <cerrno>
#include <cstring>
#include <limits>

#include <unistd.h>

#include "base/env.hpp"
#include "io/gfcore/gzip.hpp"

namespace tavrel {

// Only the last path component counts, and its last dot starts the extension. For example,
// "data/x.vcf.gz" gives "gz" (true), "a.gz/file" has no dot in "file" (false), and ".gz" has its
// dot at position 0 (false).
bool path_has_gz_extension(std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "gz";
}

// ---- line reader ----------------------------------------------------------------------------------------------

namespace {
// The buffer starts at this size and doubles while a line does not fit. Each fill offers the decoder at least
// kMinFillBytes of room, so that inflate writes straight into the buffer in large pieces.
constexpr size_t kInitialBufferBytes = 1 << 20;
constexpr size_t kMinFillBytes = 256 * 1024;
}  // namespace

Result<TextLineReader> TextLineReader::open(const std::string& path, InflateBackend backend) {
    return open_file(path, path_has_gz_extension(path), backend);
}

Result<TextLineReader> TextLineReader::open_plain(const std::string& path) {
    return open_file(path, false, InflateBackend::Fastest);
}

// The file is opened before the gzip stream so that the stream can read from its descriptor. Any
// failure, whether opening, building the decoder or allocating the first 1 MiB buffer, is returned
// at once, and no reader is made.
Result<TextLineReader> TextLineReader::open_file(const std::string& path, bool gzip, InflateBackend backend) {
    TextLineReader r;
    auto f = ReadOnlyFile::open(path);
    if (!f.ok()) return runtime_error(f.error().display_text());
    r.file_ = std::move(f).value();
    if (gzip) {
        TV_ASSIGN(r.gz_, make_gzip_stream(r.file_.fd(), backend, path));
    }
    TV_ASSIGN(r.buf_, try_alloc_uninit<char>(kInitialBufferBytes, "text reader"));
    return r;
}

Status TextLineReader::fill() {
    // Keep the unread bytes, moved to the front, and make room for at least kMinFillBytes more.
    if (start_ > 0) {
        // Compaction moves the unread bytes [start_, end_) to the front. scan_ shifts by the same
        // amount, so bytes already searched for '\n' are not searched again.
        const size_t keep = end_ - start_;
        if (keep > 0) std::memmove(buf_.data(), buf_.data() + start_, keep);
        scan_ -= start_;
        end_ = keep;
        start_ = 0;
    }
    // Growth happens only when the free room is under kMinFillBytes. For example, a 1 MiB buffer
    // holding 900 KiB leaves 124 KiB free, so it becomes max(2 MiB, 900 KiB + 256 KiB) = 2 MiB.
    if (buf_.size() - end_ < kMinFillBytes) {
        const size_t want = std::max(buf_.size() * 2, end_ + kMinFillBytes);
        try {
            buf_.resize(want);
        } catch (const std::bad_alloc&) {
            // A line too long to hold becomes a memory error naming the bytes held so far, rather
            // than an exception.
            return memory_error("text reader: out of memory for a line of " + std::to_string(end_) + " bytes");
        }
    }
    auto* dst = reinterpret_cast<uint8_t*>(buf_.data() + end_);
    const size_t room = buf_.size() - end_;
    if (gz_) {
        // Zero decompressed bytes is the end of the text; decoder errors return through TV_ASSIGN
        // and do not set eof_.
        TV_ASSIGN(const size_t got, gzip_stream_read(*gz_, dst, room));
        if (got == 0) eof_ = true;
        end_ += got;
        return ok_status();
    }
    for (;;) {
        // A read interrupted by a signal is retried, and any other failure becomes an IOError. A
        // short read needs no loop here, because next_line calls fill again until it finds a line
        // end or eof_.
        const ssize_t got = ::read(file_.fd(), dst, room);
        if (got < 0) {
            if (errno == EINTR) continue;
            return io_error(io_error_to_text(errno));
        }
        if (got == 0) eof_ = true;
        end_ += static_cast<size_t>(got);
        return ok_status();
    }
}

Result<bool> TextLineReader::next_line(std::string_view& line) {
    // After one failed fill, every later call returns the same error, so a failure is never
    // mistaken for the end of the file.
    if (failed_) return *failed_;
    for (;;) {
        const char* base = buf_.data();
        // base is reloaded on each pass because fill may resize the buffer and move its data.
        const void* nl = scan_ < end_ ? std::memchr(base + scan_, '\n', end_ - scan_) : nullptr;
        if (nl != nullptr) {
            const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
            // The returned view excludes the '\n' but keeps any '\r' before it.
            line = std::string_view(base + start_, at - start_);
            start_ = scan_ = at + 1;
            return true;
        }
        // Everything up to end_ is now known to hold no line end, so the search after the next
        // fill begins at the new bytes only.
        scan_ = end_;
        if (eof_) {
            // At the end of the file, leftover bytes form a last line without a terminator. After
            // that start_ equals end_, so every later call returns false.
            if (start_ == end_) return false;
            line = std::string_view(base + start_, end_ - start_);
            start_ = scan_ = end_;
            return true;
        }
        Status s = fill();
        if (!s.ok()) {
            failed_ = std::move(s).error();
            return *failed_;
        }
    }
}

// ---- text helpers ---------------------------------------------------------------------------------------------

Result<bool> next_utf8_line(TextLineReader& lines, std::string_view& line, const std::string& path_text,
                            uint64_t line_no) {
    auto more = lines.next_line(line);
    if (!more.ok())
        return runtime_error(path_text + ":" + std::to_string(line_no) + ": " + more.error().display_text());
    // Validity is checked only when a line was read; the end of the text passes through as
    // Ok(false).
    if (*more && !line_is_utf8(line))
        return runtime_error(path_text + ":" + std::to_string(line_no) + ": " + std::string(kMsgInvalidUtf8));
    return *more;
}

bool line_is_utf8(std::string_view line) {
    const char* p = line.data();
    size_t n = line.size();
    uint64_t acc = 0;
    // This pass looks for ASCII in bulk: it ORs 32 bytes at a time and copies them through memcpy
    // to avoid unaligned loads. The first byte with its high bit set sends the whole line to full
    // UTF-8 validation.
    while (n >= 32) {
        uint64_t w[4];
        std::memcpy(w, p, 32);
        acc |= w[0] | w[1] | w[2] | w[3];
        if (acc & 0x8080808080808080ull) return is_valid_utf8(line);
        p += 32;
        n -= 32;
    }
    for (; n > 0; --n, ++p)
        if (static_cast<unsigned char>(*p) >= 0x80) return is_valid_utf8(line);
    return true;
}

namespace {

// A used field's bytes [b, e) (the slow path of a line that is not valid UTF-8 as a whole).
bool bytes_are_utf8(const char* b, const char* e) {
    return is_valid_utf8(std::string_view(b, static_cast<size_t>(e - b)));
}

}  // namespace

bool vcf_line_is_readable(std::string_view line) {
    // The fast path handles almost every line; the walk below runs only for lines with invalid
    // bytes. Fields are numbered from 0 and split at each tab.
    if (line_is_utf8(line)) return true;
    const char* p = line.data();
    const char* const e = p + line.size();
    for (size_t field = 0;; ++field) {
        const auto* tab = static_cast<const char*>(std::memchr(p, '\t', static_cast<size_t>(e - p)));
        const char* const end = tab != nullptr ? tab : e;
        // Fields 9 onward are the sample columns, and only the call before the first ':' is
        // checked.
        if (field >= 9) {
            // A sample column: its call, up to the first ':'.
            const auto* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(end - p)));
            if (!bytes_are_utf8(p, colon != nullptr ? colon : end)) return false;
        } else if (field == 0 || field == 1 || field == 3 || field == 4) {  // CHROM, POS, REF, ALT
            if (!bytes_are_utf8(p, end)) return false;
        }
        // The last field ends the walk, so a short line is checked only in the fields it has.
        if (tab == nullptr) return true;
        p = tab + 1;
    }
}

bool hapmap_line_is_readable(std::string_view line, std::vector<std::string_view>& scratch) {
    if (line_is_utf8(line)) return true;
    hapmap_line_fields(line, scratch);
    // Index 0 (the variant name) is never checked. Indexes 4 to 10 are skipped, and all others,
    // calls included, must be valid UTF-8.
    for (size_t i = 1; i < scratch.size(); ++i) {
        if (i >= 4 && i < 11) continue;  // strand, assembly, center, protLSID, assayLSID, panelLSID, QCcode
        if (!is_valid_utf8(scratch[i])) return false;
    }
    return true;
}

std::string_view trim_end_unicode_ws(std::string_view s) {
    for (;;) {
        if (s.empty()) return s;
        const auto c = static_cast<unsigned char>(s.back());
        if (c < 0x80) {
            // ASCII white space here is a space or 0x09 to 0x0D.
            if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
                s.remove_suffix(1);
                continue;
            }
            return s;
        }
        // A multi-byte white-space character ends the text: U+0085 and U+00A0 take two bytes, the others three.
        size_t len = 0;
        // A two-byte suffix is tried, then a three-byte one. It is removed only when
        // unicode_ws_prefix_len consumes the whole suffix as one white-space character; otherwise
        // trimming stops.
        for (size_t k = 2; k <= 3 && k <= s.size(); ++k) {
            if (unicode_ws_prefix_len(s.substr(s.size() - k)) == k) {
                len = k;
                break;
            }
        }
        if (len == 0) return s;
        s.remove_suffix(len);
    }
}

std::optional<int32_t> parse_decimal_i32(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        // Stopping past INT32_MAX + 1 keeps int64 from overflowing on long digit strings, and it
        // lets 2147483648 through only so that "-2147483648" parses. "2147483648" without a sign
        // fails the range check below, and a lone sign is rejected as empty.
        if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
    }
    if (neg) v = -v;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(v);
}

}  // namespace tavrel
