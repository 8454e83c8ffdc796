// The text matrix cache: a delimited text matrix parsed once into a float32 .npy file beside it.
//
// The values are streamed line by line into a temporary raw file (the row count is known only at the end), then
// the NPY header and the raw values are written to a second temporary file that is renamed over the cache. The
// matrix is never held whole in memory.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/env.hpp"
#include "io/gfcore/npy.hpp"
#include "io/gfcore/numeric.hpp"
#include "base/files.hpp"
#include "io/gfcore/sites.hpp"
#include "io/gfcore/text.hpp"

namespace tavrel {

namespace {

inline char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_upper(std::string_view s, std::string_view upper_word) {
    if (s.size() != upper_word.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (upper(s[i]) != upper_word[i]) return false;
    return true;
}

bool is_missing_marker(std::string_view p) {
    return p == "-" || p == "." || equals_upper(p, "NA") || equals_upper(p, "NAN") || equals_upper(p, "NULL");
}

// A decimal float32: an optional sign, then digits with an optional decimal point (at least one digit) and an
// optional exponent, or inf, infinity or nan in any letter case. Rounded to nearest; beyond the float32 range it
// becomes infinity or zero.
bool parse_float32(std::string_view s, float& out) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (equals_upper(s, "INF") || equals_upper(s, "INFINITY")) {
        out = neg ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
        return true;
    }
    if (equals_upper(s, "NAN")) {
        out = std::numeric_limits<float>::quiet_NaN();
        return true;
    }
    size_t i = 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const size_t exp_start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == exp_start) return false;
    }
    if (i != s.size()) return false;
    float v = 0.0f;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Only the exponent can carry a value out of range: huge magnitudes become infinity, tiny ones zero.
        const double d = std::strtod(std::string(s).c_str(), nullptr);
        v = std::fabs(d) >= 1.0 ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        return false;
    }
    out = neg ? -v : v;
    return true;
}

}  // namespace

Result<std::pair<uint64_t, uint64_t>> ensure_text_matrix_cache(const std::string& text_path,
                                                               const std::string& cache_path,
                                                               std::string_view delimiter, uint64_t expected_cols) {
    const std::string tp = path_text(text_path);
    // Reuse a cache that is not older than its text and whose header is valid.
    const auto text_time = file_mtime_ns(text_path);
    const auto cache_time = file_mtime_ns(cache_path);
    if (cache_time && text_time && *cache_time >= *text_time) {
        auto f = ReadOnlyFile::open(cache_path);
        if (!f.ok()) return runtime_error(f.error().display_text());
        auto map = map_whole_file(*f);
        if (!map.ok()) return runtime_error(map.error().display_text());
        auto layout = parse_npy_f32_header(map->bytes());
        if (layout.ok() && map->check_intact().ok()) return std::pair<uint64_t, uint64_t>{layout->rows, layout->cols};
    }
    if (!has_cache_prefix(cache_path)) internal_failure("text cache path without the cache prefix: " + cache_path);

    TV_ASSIGN(TextLineReader lines, TextLineReader::open_plain(text_path));
    TV_ASSIGN(AtomicFileWriter raw, AtomicFileWriter::create(cache_path + ".rawtmp"));
    std::vector<std::string_view> pieces;
    std::vector<float> row;
    row.reserve(static_cast<size_t>(std::min<uint64_t>(expected_cols, 1 << 20)));
    uint64_t rows = 0;
    std::string_view raw_line;
    for (uint64_t line_no = 1;; ++line_no) {
        TV_ASSIGN(const bool more, next_utf8_line(lines, raw_line, tp, line_no));
        if (!more) break;
        const std::string_view line = trim_unicode_ws(raw_line);
        if (line.empty()) continue;
        split_matrix_line(line, delimiter, pieces);
        if (pieces.empty()) continue;
        if (pieces.size() != expected_cols)
            return runtime_error("column count mismatch at " + tp + ":" + std::to_string(line_no) + ": expected " +
                                 std::to_string(expected_cols) + ", got " + std::to_string(pieces.size()));
        row.clear();
        for (const std::string_view piece : pieces) {
            float v = -9.0f;
            if (!is_missing_marker(piece) && !parse_float32(piece, v))
                return runtime_error("invalid float at " + tp + ":" + std::to_string(line_no) + " -> " +
                                     std::string(piece));
            row.push_back(v);
        }
        TV_TRY(raw.write(row.data(), row.size() * sizeof(float)));
        ++rows;
    }
    TV_TRY(raw.flush());
    if (rows == 0) return runtime_error("no numeric matrix rows found in " + tp);

    TV_ASSIGN(const std::string header, npy_f32_header_v1(rows, expected_cols));
    TV_ASSIGN(AtomicFileWriter cache, AtomicFileWriter::create(cache_path));
    TV_TRY(cache.write(header.data(), header.size()));
    const uint64_t total = rows * expected_cols * sizeof(float);
    std::vector<char> piece(1 << 20);
    for (uint64_t at = 0; at < total;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), total - at));
        TV_TRY(raw.read_at(at, piece.data(), n));
        TV_TRY(cache.write(piece.data(), n));
        at += n;
    }
    TV_TRY(cache.commit());
    return std::pair<uint64_t, uint64_t>{rows, expected_cols};
}

}  // namespace tavrel
