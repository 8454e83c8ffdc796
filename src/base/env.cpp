/*
 * Reads and changes environment variables under one process-wide lock and supplies the text
 * helpers that settings use to interpret their values. Values are validated as UTF-8, trimmed of
 * Unicode white space, lower-cased in ASCII and then matched or parsed with strict number parsers
 * that accept the whole text or nothing. Trimming and splitting share one byte-level recogniser of
 * white-space characters, unicode_ws_prefix_len.
 */
#include "base/env.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <locale.h>

namespace tavrel {

namespace {
// A function-local static, so the mutex is constructed before first use whatever the order of
// static initialisation across files.
std::mutex& env_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

std::optional<std::string> env_get(const char* name) {
    std::lock_guard<std::mutex> lock(env_mutex());
    // The pointer getenv returns may be invalidated by a later setenv, so the value is copied into
    // a string while the lock is still held.
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> env_get_utf8(const char* name) {
    auto v = env_get(name);
    // Invalid UTF-8 yields nullopt, exactly as an unset variable does.
    if (!v || !is_valid_utf8(*v)) return std::nullopt;
    return v;
}

void env_set(const char* name, const std::string& value) {
    std::lock_guard<std::mutex> lock(env_mutex());
    ::setenv(name, value.c_str(), 1);
}

void env_unset(const char* name) {
    std::lock_guard<std::mutex> lock(env_mutex());
    ::unsetenv(name);
}

bool read_env_flag(const char* name) {
    auto v = env_get_utf8(name);
    if (!v) return false;
    const std::string s = ascii_lower(trim_unicode_ws(*v));
    // Example: " YES\t" trims to "YES", lowers to "yes" and gives true; "2" or "enabled" gives
    // false.
    return s == "1" || s == "y" || s == "on" || s == "yes" || s == "true";
}

void report_ignored_env_value(std::string_view prefix, std::string_view value, std::string_view suffix) {
    std::string line;
    // The whole line is built first and written with a single fwrite call, then flushed so it
    // appears at once.
    line.reserve(prefix.size() + value.size() + suffix.size());
    line.append(prefix).append(value).append(suffix);
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    (void)std::fflush(stderr);
}

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        // The lead byte's high bits give the sequence length (110xxxxx two, 1110xxxx three,
        // 11110xxx four) and its remaining bits start the code point; a stray continuation byte or
        // 0xF8 and above falls to the else branch.
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut short by the end of the text is invalid.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            // Every continuation byte must have the form 10xxxxxx; its six low bits are appended
            // to the code point.
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not valid UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

size_t unicode_ws_prefix_len(std::string_view s) {
    if (s.empty()) return 0;
    const auto c0 = static_cast<unsigned char>(s[0]);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
    // The size check comes first so s[1] is never read past the end.
    if (c0 == 0xC2 && s.size() >= 2) {
        const auto c1 = static_cast<unsigned char>(s[1]);
        if (c1 == 0x85 || c1 == 0xA0) return 2;  // U+0085, U+00A0
    }
    if (s.size() >= 3) {
        const auto c1 = static_cast<unsigned char>(s[1]);
        const auto c2 = static_cast<unsigned char>(s[2]);
        if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                  // U+1680
        if (c0 == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
            return 3;                                                             // U+2000..200A, 2028, 2029, 202F
        if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                  // U+205F
        if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                  // U+3000
    }
    return 0;
}

namespace {
size_t ws_prefix_len(std::string_view s) { return unicode_ws_prefix_len(s); }
// Length of the Unicode White_Space character at the end of s (0 when there is none).
size_t ws_suffix_len(std::string_view s) {
    // Tries tail lengths 1 to 3 and accepts the first tail that is exactly one white-space
    // character. For text ending in a two-byte character, the one-byte tail is a lone continuation
    // byte that matches nothing, and the two-byte tail matches.
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        const std::string_view tail = s.substr(s.size() - len);
        if (ws_prefix_len(tail) == len) return len;
    }
    return 0;
}
}  // namespace

std::string_view trim_unicode_ws(std::string_view s) {
    // Each loop repeats until no white-space character remains at that end, so whole runs are
    // removed.
    for (size_t k; (k = ws_prefix_len(s)) > 0;) s.remove_prefix(k);
    for (size_t k; (k = ws_suffix_len(s)) > 0;) s.remove_suffix(k);
    return s;
}

void split_unicode_ws(std::string_view s, std::vector<std::string_view>& out) {
    out.clear();
    size_t i = 0, start = 0;
    bool in_field = false;
    const size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t k;
        // ASCII bytes are tested inline; among other bytes only the lead bytes that can begin a
        // listed character are checked further, so every other byte of a multi-byte character is
        // walked as one field byte.
        if (c < 0x80) k = (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
        else k = (c == 0xC2 || c == 0xE1 || c == 0xE2 || c == 0xE3) ? unicode_ws_prefix_len(s.substr(i)) : 0;
        if (k > 0) {
            if (in_field) out.push_back(s.substr(start, i - start));
            in_field = false;
            i += k;
        } else {
            if (!in_field) start = i;
            in_field = true;
            ++i;
        }
    }
    // A field that runs to the end of the text has no closing white space, so it is added here.
    if (in_field) out.push_back(s.substr(start, n - start));
}

std::string_view trim_ascii_ws(std::string_view s) {
    auto is_ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::optional<int64_t> parse_i64(std::string_view s) {
    // One optional sign: after a '+' only digits may follow ("+-5" is not a number).
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    if (s.front() == '-' && s.size() == 1) return std::nullopt;
    int64_t v = 0;
    // from_chars accepts a leading '-' but not '+', hence the stripping above; trailing bytes
    // leave p short of the end, and out-of-range values give a non-zero ec, both yielding nullopt.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // Requiring a digit first rejects "-5", "++5" and a bare "+".
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> parse_decimal_f64(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        // Rejects "++5" and "+-5", since from_chars would otherwise read the sign after the
        // stripped '+'.
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
    }
    // A '(' is refused because the general format accepts "nan(...)" forms, which the strict
    // grammar does not allow.
    if (s.empty() || s.find('(') != std::string_view::npos) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // Trailing text is rejected before the range is considered, so "1e999x" gives nullopt rather
    // than an infinity.
    if (p != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Out of range: an infinity of that sign on overflow, a zero on underflow, as a correctly rounding parser
        // gives. Which of the two depends on the digits as well as on the exponent ("1000…0e-5" can overflow), so
        // the text, already checked above, is read again by strtod in the C locale, which reports exactly that.
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        // Without a C locale the out-of-range value cannot be resolved, so the text is refused.
        if (c_locale == static_cast<locale_t>(0)) return std::nullopt;
        const std::string text(s);
        // strtod_l needs a nul-terminated string, hence the copy into text.
        return strtod_l(text.c_str(), nullptr, c_locale);
    }
    if (ec != std::errc()) return std::nullopt;
    return v;
}

}  // namespace tavrel
