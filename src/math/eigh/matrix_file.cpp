/*
 * Reads a square matrix of 64-bit floats from an .npy file or a numeric text file and passes it to
 * the eigendecomposition frame. read_matrix_file_f64 picks the reader by the path's extension. The
 * NPY reader checks the magic, version, header length, UTF-8, order, shape, dtype and sizes before
 * it allocates any payload, then copies 8-byte values or widens 4-byte ones. The text reader
 * parses one line at a time and requires equal row widths and as many rows as columns. Both
 * readers reject non-finite values, and load_matrix_file_f64 decomposes only after reading has
 * succeeded.
 */
#include "math/eigh/matrix_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>


#include "base/checked.hpp"
#include "base/env.hpp"
#include "math/linalg/linalg.hpp"

namespace tavrel {

namespace {

constexpr const char* kNotSquarePrefix = "GRM/kinship matrix must be non-empty square, got (";

// Owns one descriptor and closes it on scope exit, so every early error return in
// read_npy_matrix_f64 releases the file. A negative value, such as a failed open, is never closed.
// Copying is deleted so two owners can never close the same descriptor.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads up to `len` bytes (fewer only at the end of the file); -1 with errno on failure.
ssize_t read_full(int fd, void* buf, size_t len) {
    size_t done = 0;
    auto* p = static_cast<char*>(buf);
    while (done < len) {
        const ssize_t r = ::read(fd, p + done, len - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

// Assembles `bytes` little-endian bytes, the last one first. For example, the bytes 0x76 0x00 give
// 118, and 4-byte fields are read the same way.
uint32_t load_le(const unsigned char* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The first occurrence of key in single quotes, else in double quotes.
size_t find_key(std::string_view header, std::string_view name) {
    const std::string single = "'" + std::string(name) + "'";
    size_t pos = header.find(single);
    if (pos != std::string_view::npos) return pos;
    return header.find("\"" + std::string(name) + "\"");
}

std::string join_dims(const std::vector<uint64_t>& dims) {
    std::string s = "[";
    for (size_t i = 0; i < dims.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(dims[i]);
    }
    return s + "]";
}

}  // namespace

// Walks the string one sequence at a time and stops at the first fault. The lead byte fixes the
// width, and the ranges of the second byte exclude overlong forms, surrogates and values above the
// Unicode maximum. The k in "invalid ... of k bytes" counts the bytes accepted before the bad one.
// For example, E1 80 41 gives "invalid utf-8 sequence of 2 bytes from index i", while a lone C2 at
// the end gives "incomplete ... from index i".
std::string utf8_error_text(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    auto invalid = [&](size_t len) {
        return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(i);
    };
    auto incomplete = [&] { return "incomplete utf-8 byte sequence from index " + std::to_string(i); };
    auto cont = [&](size_t k) { return (s[k] & 0xC0) == 0x80; };
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        const int width = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        if (width == 0) return invalid(1);
        // A valid lead byte with nothing after it counts as incomplete, not invalid, and the same
        // holds at each later position checked in the branches below.
        if (i + 1 >= n) return incomplete();
        const unsigned char c1 = s[i + 1];
        if (width == 2) {
            if (!cont(i + 1)) return invalid(1);
        } else if (width == 3) {
            const bool ok = (c == 0xE0 && c1 >= 0xA0 && c1 <= 0xBF) || (c >= 0xE1 && c <= 0xEC && cont(i + 1)) ||
                            (c == 0xED && c1 >= 0x80 && c1 <= 0x9F) || (c >= 0xEE && cont(i + 1));
            if (!ok) return invalid(1);
            if (i + 2 >= n) return incomplete();
            if (!cont(i + 2)) return invalid(2);
        } else {
            const bool ok = (c == 0xF0 && c1 >= 0x90 && c1 <= 0xBF) || (c >= 0xF1 && c <= 0xF3 && cont(i + 1)) ||
                            (c == 0xF4 && c1 >= 0x80 && c1 <= 0x8F);
            if (!ok) return invalid(1);
            if (i + 2 >= n) return incomplete();
            if (!cont(i + 2)) return invalid(2);
            if (i + 3 >= n) return incomplete();
            if (!cont(i + 3)) return invalid(3);
        }
        i += static_cast<size_t>(width);
    }
    return {};
}

// The loop runs once past the last comma, so a trailing comma produces an empty piece, which is
// skipped. For example, "3," gives [3] and "4, 4" gives [4, 4]. Empty text gives no dimensions,
// which parse_npy_shape then rejects as rank [].
Result<std::vector<uint64_t>> parse_npy_shape_tokens(std::string_view text) {
    std::vector<uint64_t> dims;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view piece = trim_unicode_ws(text.substr(start, comma - start));
        if (!piece.empty()) {
            auto v = parse_u64(piece);
            if (!v) return runtime_error("invalid NPY shape dimension: " + std::string(piece));
            dims.push_back(*v);
        }
        start = comma + 1;
    }
    return dims;
}

Result<std::pair<uint64_t, uint64_t>> parse_npy_shape(std::string_view header) {
    const size_t key = find_key(header, "shape");
    if (key == std::string_view::npos) return runtime_error("NPY header missing shape field");
    const size_t open = header.find('(', key);
    // When no "(" follows the key, close stays npos and the tuple is reported as malformed, so
    // open + 1 is never used with npos.
    const size_t close = open == std::string_view::npos ? open : header.find(')', open);
    if (close == std::string_view::npos) return runtime_error("NPY header has malformed shape tuple");
    TV_ASSIGN(std::vector<uint64_t> dims, parse_npy_shape_tokens(header.substr(open + 1, close - open - 1)));
    if (dims.size() == 2) return std::make_pair(dims[0], dims[1]);
    if (dims.size() == 1) return std::make_pair(dims[0], uint64_t{1});
    return runtime_error("unsupported NPY shape rank: " + join_dims(dims));
}

// Goes from the key to the next colon and skips white space to the opening quote. The view is
// re-anchored in the full header so that the closing quote can be searched up to the header's end.
// The value is lowercased, so "<F8" is accepted. Big-endian ">f4" and ">f8" get their own message,
// and every other dtype, such as "<i8", fails as unsupported.
Result<int> parse_npy_descr(std::string_view header) {
    const size_t key = find_key(header, "descr");
    if (key == std::string_view::npos) return runtime_error("NPY header missing descr field");
    size_t pos = header.find(':', key);
    if (pos == std::string_view::npos) return runtime_error("NPY header has malformed descr field");
    std::string_view rest = header.substr(pos + 1);
    const std::string_view trimmed = trim_unicode_ws(rest);
    if (trimmed.empty()) return runtime_error("NPY header has empty descr field");
    rest = header.substr(static_cast<size_t>(trimmed.data() - header.data()));
    const char quote = rest.front();
    if (quote != '\'' && quote != '"') return runtime_error("NPY header has malformed descr quote");
    const size_t end = rest.find(quote, 1);
    if (end == std::string_view::npos) return runtime_error("NPY header has unterminated descr field");
    const std::string value = ascii_lower(trim_unicode_ws(rest.substr(1, end - 1)));
    if (value == "<f4" || value == "|f4" || value == "=f4") return 4;
    if (value == "<f8" || value == "|f8" || value == "=f8") return 8;
    if (value.starts_with(">f4") || value.starts_with(">f8"))
        return runtime_error("big-endian NPY float dtype is not supported");
    return runtime_error("NPY dtype is not supported for eigh: " + value);
}

Result<SquareMatrixF64> read_npy_matrix_f64(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return runtime_error("open NPY failed: " + io_error_to_text(errno));
    // The size from fstat bounds every later check. A file that shrinks afterwards shows up as a
    // short read_full count.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return runtime_error(io_error_to_text(errno));
    const uint64_t file_len = static_cast<uint64_t>(st.st_size);
    if (file_len < 10) return runtime_error("NPY file too small");

    unsigned char pre[12] = {};
    // Only 10 bytes are read for files of 10 or 11 bytes. Version 1 needs just those bytes, while
    // versions 2 and 3 are rejected below when fewer than 12 arrived.
    const size_t pre_len = file_len >= 12 ? 12 : 10;
    const ssize_t got = read_full(fd.get(), pre, pre_len);
    if (got < 0) return runtime_error(io_error_to_text(errno));
    if (static_cast<size_t>(got) < 10) return runtime_error("NPY file too small");
    if (std::memcmp(pre, "\x93NUMPY", 6) != 0) return runtime_error("invalid NPY magic");
    const int major = pre[6], minor = pre[7];
    uint64_t header_start, header_len;
    if (major == 1) {
        // Version 1 stores the header length in 2 bytes at offset 8, and versions 2 and 3 store it
        // in 4 bytes. The header then starts at byte 10 or 12, and the data begins at header_end.
        header_len = load_le(pre + 8, 2);
        header_start = 10;
    } else if (major == 2 || major == 3) {
        if (file_len < 12 || got < 12) return runtime_error("NPY file too small for v2/v3 header");
        header_len = load_le(pre + 8, 4);
        header_start = 12;
    } else {
        return runtime_error("unsupported NPY version: " + std::to_string(major) + "." + std::to_string(minor));
    }
    const uint64_t header_end = header_start + header_len;
    if (header_end > file_len) return runtime_error("NPY header exceeds file size");

    // The seek returns to header_start because the prefix read may have consumed 2 bytes past a
    // version 1 prefix. After this read the file position is header_end, where the payload read
    // below begins.
    std::string header(header_len, '\0');
    if (::lseek(fd.get(), static_cast<off_t>(header_start), SEEK_SET) < 0)
        return runtime_error(io_error_to_text(errno));
    const ssize_t hgot = read_full(fd.get(), header.data(), header_len);
    if (hgot < 0) return runtime_error(io_error_to_text(errno));
    if (static_cast<uint64_t>(hgot) < header_len) return runtime_error("NPY header exceeds file size");
    if (std::string err = utf8_error_text(header); !err.empty()) return runtime_error(std::move(err));
    // Only these two exact spellings, without a space after the colon, are recognized as Fortran
    // order.
    if (header.find("fortran_order': True") != std::string::npos ||
        header.find("fortran_order\": true") != std::string::npos)
        return runtime_error("fortran_order=True NPY is not supported");

    TV_ASSIGN(auto shape, parse_npy_shape(header));
    TV_ASSIGN(const int width, parse_npy_descr(header));
    const auto [rows, cols] = shape;
    // A one-dimensional shape (d,) arrives as (d, 1), so only d = 1 passes this test.
    if (rows != cols || rows == 0)
        return runtime_error(std::string(kNotSquarePrefix) + std::to_string(rows) + ", " + std::to_string(cols) + ")");
    // Element count, payload bytes and data end are each overflow-checked before any comparison
    // with the file length. For example, 3×3 "<f4" after a 118-byte header ending at 128 needs 164
    // bytes in the file.
    const auto count = checked_mul(rows, rows);
    if (!count) return runtime_error("matrix element count overflow");
    const auto payload = checked_mul(*count, static_cast<uint64_t>(width));
    if (!payload) return runtime_error("matrix payload size overflow");
    const auto data_end = checked_add(header_end, *payload);
    if (!data_end) return runtime_error("matrix payload end overflow");
    if (file_len < *data_end) return runtime_error("NPY data truncated");

    TV_ASSIGN(std::vector<double> values, try_alloc_vector<double>(*count, "NPY matrix"));
    if (width == 8) {
        // The 8-byte values are read straight into the vector's storage without conversion.
        const ssize_t r = read_full(fd.get(), values.data(), *payload);
        if (r < 0) return runtime_error(io_error_to_text(errno));
        if (static_cast<uint64_t>(r) < *payload) return runtime_error("NPY data truncated");
    } else {
        // 4-byte values are read in blocks of at most 1<<20 floats (4 MiB), so the temporary
        // buffer stays bounded however large the matrix is. Each float is widened exactly into its
        // double slot.
        constexpr size_t kChunk = size_t(1) << 20;  // values per read
        std::vector<float> buf(std::min<uint64_t>(kChunk, *count));
        for (size_t done = 0; done < *count;) {
            const size_t take = std::min<size_t>(buf.size(), *count - done);
            const ssize_t r = read_full(fd.get(), buf.data(), take * sizeof(float));
            if (r < 0) return runtime_error(io_error_to_text(errno));
            if (static_cast<size_t>(r) < take * sizeof(float)) return runtime_error("NPY data truncated");
            for (size_t i = 0; i < take; ++i) values[done + i] = buf[i];
            done += take;
        }
    }
    // The whole matrix is checked, not just one triangle, so a NaN anywhere fails the read before
    // any decomposition.
    for (double v : values)
        if (!std::isfinite(v)) return runtime_error(std::string(kMsgNonFiniteMatrix));
    return SquareMatrixF64{std::move(values), static_cast<size_t>(rows)};
}

Result<SquareMatrixF64> read_text_matrix_f64(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return runtime_error("open text matrix failed: " + io_error_to_text(errno));
    struct Closer {
        FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{f};
    char iobuf[8192];
    // The line loop reads byte by byte with getc_unlocked, and this stack buffer serves those
    // reads. It must outlive every read, which holds because the file is closed by closer,
    // declared before it, only after iobuf is destroyed; the declaration order keeps this.
    std::setvbuf(f, iobuf, _IOFBF, sizeof iobuf);

    std::vector<double> values;
    size_t width = 0, retained = 0;
    std::string line;
    for (uint64_t line_no = 1;; ++line_no) {
        line.clear();
        int c;
        bool any = false;
        while ((c = getc_unlocked(f)) != EOF) {
            any = true;
            if (c == '\n') break;
            line.push_back(static_cast<char>(c));
        }
        // getc returns EOF both at the end and on error, so ferror tells a failed read apart from
        // the end of the file.
        if (c == EOF && std::ferror(f))
            return runtime_error("read line " + std::to_string(line_no) + " failed: " + io_error_to_text(errno));
        // `any` is false only when EOF arrives before any byte, so a last line without a newline
        // is still processed, and the loop then stops at the end of the iteration.
        if (!any) break;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!is_valid_utf8(line))
            return runtime_error("read line " + std::to_string(line_no) +
                                 " failed: stream did not contain valid UTF-8");
        const std::string_view trimmed = trim_unicode_ws(line);
        if (trimmed.empty()) continue;

        std::vector<std::string_view> pieces;
        // One separator is chosen for each line: a tab beats a comma, and a line with neither is
        // split on white space. Empty pieces are dropped, so "1,,2" yields two values.
        const char sep = trimmed.find('\t') != std::string_view::npos   ? '\t'
                         : trimmed.find(',') != std::string_view::npos ? ','
                                                                       : '\0';
        if (sep == '\0') {
            split_unicode_ws(trimmed, pieces);
        } else {
            size_t start = 0;
            while (start <= trimmed.size()) {
                size_t at = trimmed.find(sep, start);
                if (at == std::string_view::npos) at = trimmed.size();
                const std::string_view piece = trim_unicode_ws(trimmed.substr(start, at - start));
                if (!piece.empty()) pieces.push_back(piece);
                start = at + 1;
            }
        }
        if (pieces.empty()) continue;
        // The first non-blank row fixes the width, and every later row must match it, for example
        // a first row of 3 values and then a row of 2 fails at that line.
        if (retained == 0) width = pieces.size();
        else if (pieces.size() != width)
            return runtime_error("text matrix row width mismatch at line " + std::to_string(line_no) + ": got " +
                                 std::to_string(pieces.size()) + ", expected " + std::to_string(width));
        for (std::string_view piece : pieces) {
            auto v = parse_decimal_f64(piece);
            if (!v)
                return runtime_error("invalid float at line " + std::to_string(line_no) + ": " + std::string(piece));
            if (!std::isfinite(*v))
                return runtime_error("non-finite value at line " + std::to_string(line_no) + ": " +
                                     std::string(piece));
            values.push_back(*v);
        }
        ++retained;
        if (c == EOF) break;
    }
    if (retained == 0) return runtime_error("text matrix is empty");
    // Rows must equal columns. For example, two lines of three values fail with "(2, 3)".
    if (retained != width)
        return runtime_error(std::string(kNotSquarePrefix) + std::to_string(retained) + ", " + std::to_string(width) +
                             ")");
    if (!checked_mul(width, width)) return runtime_error("text matrix size overflow");
    return SquareMatrixF64{std::move(values), width};
}

Result<SquareMatrixF64> read_matrix_file_f64(std::string_view path_text) {
    const std::string path(trim_unicode_ws(path_text));
    if (path.empty()) return runtime_error("path must not be empty");
    // The extension: the text after the last dot of the final component, unless that dot is its first character.
    std::string_view name = path;
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    bool is_npy = false;
    // "." and ".." have no extension, and a dot at index 0 does not start one. For example,
    // "data/K.NPY" reads as NPY while "dir/.npy" reads as text.
    if (name != "." && name != "..") {
        const size_t dot = name.rfind('.');
        if (dot != std::string_view::npos && dot > 0) is_npy = ascii_lower(name.substr(dot + 1)) == "npy";
    }
    return is_npy ? read_npy_matrix_f64(path) : read_text_matrix_f64(path);
}

Result<EighCall> load_matrix_file_f64(std::string_view path, uint64_t threads,
                                      const std::optional<std::string>& driver, std::string_view jobz,
                                      bool require_lapack) {
    TV_ASSIGN(SquareMatrixF64 m, read_matrix_file_f64(path));
    // The lambda refers to m, which lives in this frame until run_eigh_call returns. A reading
    // failure returns before the BLAS thread count is touched.
    return run_eigh_call("rust_eigh_from_matrix_file_f64", threads, driver, jobz, require_lapack, m.n,
                         [&](EighDriver d, bool want) { return symmetric_eigh_f64_row_major(m.values, m.n, d, want); });
}

}  // namespace tavrel
