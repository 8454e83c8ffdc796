// The input side of bulk segregant analysis: header, row filters, per-site statistics, chromosome names and their
// order, the genome axis.
#include "stats/bsa/bsa.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "base/files.hpp"
#include "base/pool.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfcore/text.hpp"
#include "stats/bsa/tables.hpp"

namespace tavrel {

namespace {

// Byte length of a white-space character (Unicode White_Space) starting at s[i], or 0.
size_t ws_len_at(std::string_view s, size_t i) {
    // Requires i < s.size(). ASCII space and tab through CR take one byte; U+0085 and U+00A0 are
    // the two-byte forms starting with 0xC2.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0x80) return 0;
    // left bounds every b(k) read, so a truncated sequence at the end of s returns 0 and is never
    // read past.
    const size_t left = s.size() - i;
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (c == 0xC2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (left < 3) return 0;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;                                              // U+2000..U+200A, U+2028, U+2029, U+202F
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Byte length of a white-space character ending at s[end - 1], or 0.
size_t ws_len_before(std::string_view s, size_t end) {
    // Tries start points 1, 2 and 3 bytes back and lets the first one that is not a continuation
    // byte decide. Example: for "a" followed by U+00A0 with end = 3, length 1 lands on 0xA0, a
    // continuation byte, and is skipped; length 2 lands on 0xC2, where ws_len_at finds 2, so 2 is
    // returned.
    for (size_t len = 1; len <= 3 && len <= end; ++len) {
        const size_t start = end - len;
        // A continuation byte cannot start a character.
        if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;
        // Cutting s at end keeps ws_len_at from matching a sequence that runs past end.
        return ws_len_at(s.substr(0, end), start) == len ? len : 0;
    }
    return 0;
}

// Only a is folded to lower case, so b must already be lower-case ASCII; the callers pass literals
// such as "inf".
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// Whether a decimal text that std::from_chars found out of range overflows (its leading digit stands at a
// non-negative power of ten) rather than underflows.
bool decimal_overflows(std::string_view body) {
    // Finds the decimal power of the leading nonzero digit. Example: "12.5e307" has its leading
    // digit at 10^(1 + 307), which is at least 0, so it overflows; "0.001e-400" has it at 10^(−3 −
    // 400), so it underflows.
    const size_t e = body.find_first_of("eE");
    const std::string_view mant = body.substr(0, e);
    int64_t exp = 0;
    if (e != std::string_view::npos) {
        std::string_view t = body.substr(e + 1);
        bool neg = false;
        if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
            neg = t[0] == '-';
            t.remove_prefix(1);
        }
        // The cap keeps exp * 10 from overflowing on very long exponent strings.
        for (char ch : t) exp = std::min<int64_t>(exp * 10 + (ch - '0'), int64_t{1} << 40);
        if (neg) exp = -exp;
    }
    const size_t dot = mant.find('.');
    const std::string_view int_part = mant.substr(0, dot);
    const std::string_view frac = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
    const size_t nz = int_part.find_first_not_of('0');
    if (nz != std::string_view::npos) return static_cast<int64_t>(int_part.size() - nz - 1) + exp >= 0;
    const size_t fz = frac.find_first_not_of('0');
    if (fz == std::string_view::npos) return false;
    return -static_cast<int64_t>(fz + 1) + exp >= 0;
}

// The is_transparent tag, together with std::equal_to<>, lets find take a string_view without
// building a std::string.
struct TransparentHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, TransparentHash, std::equal_to<>>;

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Line without its trailing CR and LF characters.
std::string_view strip_line_end(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// The number after the last comma of an AD field (the whole field without a comma), parsed; 0 when empty.
int64_t alt_depth(std::string_view field) {
    // Example: "10,3" gives 3 and "7" gives 7; text that does not parse gives 0 through
    // parse_i64_or_zero.
    const std::string_view t = trim_unicode(field);
    if (t.empty()) return 0;
    const size_t comma = t.rfind(',');
    return parse_i64_or_zero(trim_unicode(comma == std::string_view::npos ? t : t.substr(comma + 1)));
}

std::string printable(std::string_view name) {
    std::string out;
    for (char c : name) {
        // The CR becomes the two characters backslash and r, so the error text stays on one line.
        if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
    size_t b = 0, e = s.size();
    // Each lookahead is cut at e, and the back loop stops before a character would cross b, so the
    // two ends never overlap. Example: a space, U+3000, "x" and a tab trim to "x".
    while (b < e) {
        const size_t n = ws_len_at(s.substr(0, e), b);
        if (n == 0) break;
        b += n;
    }
    while (e > b) {
        const size_t n = ws_len_before(s, e);
        if (n == 0 || e - n < b) break;
        e -= n;
    }
    return s.substr(b, e - b);
}

// Any text that from_chars does not consume entirely, including overflow, a lone sign and trailing
// characters, yields 0.
int64_t parse_i64_or_zero(std::string_view s) {
    if (s.empty()) return 0;
    if (s[0] == '+') {
        s.remove_prefix(1);
        // from_chars rejects a leading '+', so it is stripped here, and "+" followed by a
        // non-digit, such as "+-5", is turned away before a second sign could be parsed.
        if (s.empty() || s[0] < '0' || s[0] > '9') return 0;
    }
    int64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
    return v;
}

// The sign is taken off first, so "-Inf" gives −infinity and "-nan" gives a NaN whose sign is not
// set. The sign is applied after the range handling, so "-1e999" gives −infinity.
bool parse_f64(std::string_view s, double& out) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    if (ascii_iequals(s, "inf") || ascii_iequals(s, "infinity")) {
        out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    if (ascii_iequals(s, "nan")) {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    // Requiring a digit or dot first turns away texts such as "e5", a second sign, or words that
    // from_chars might otherwise accept.
    if (!((s[0] >= '0' && s[0] <= '9') || s[0] == '.')) return false;
    double v = 0.0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (p != s.data() + s.size()) return false;
    // from_chars reports a too-large or too-small text as out of range, and decimal_overflows
    // decides which of the two it is: too large maps to infinity, too small to 0.
    if (ec == std::errc::result_out_of_range) {
        v = decimal_overflows(s) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc()) {
        return false;
    }
    out = negative ? -v : v;
    return true;
}

// Trims, upper-cases, drops a leading "CHR" and trims again, then refuses empty and NA-like names.
// Numeric names become integer text truncated toward zero, so "chr01" becomes "1" and "chr2.7"
// becomes "2", while "chrX" stays "X".
bool normalize_chrom(std::string_view field, const UpperCaseFn& upper_non_ascii, std::string& out) {
    const std::string_view t = trim_unicode(field);
    std::string u = is_ascii(t) ? ascii_upper(t) : upper_non_ascii(t);
    std::string_view v = u;
    if (v.size() >= 3 && v.substr(0, 3) == "CHR") v = trim_unicode(v.substr(3));
    if (v.empty() || v == "NA" || v == "NAN" || v == "NULL") return false;
    double x = 0.0;
    if (parse_f64(v, x)) {
        int64_t i = 0;
        // The range checks come before the cast, which is undefined for NaN or values outside
        // int64_t; "chrInf" therefore becomes the int64_t maximum.
        if (std::isnan(x)) i = 0;
        else if (x >= 9223372036854775808.0) i = std::numeric_limits<int64_t>::max();
        else if (x < -9223372036854775808.0) i = std::numeric_limits<int64_t>::min();
        else i = static_cast<int64_t>(x);
        out = std::to_string(i);
    } else {
        out.assign(v);
    }
    return true;
}

// Names that parse as numbers sort before all others and among themselves by value, so "2" comes
// before "10"; other names compare byte by byte.
int compare_chrom_names(std::string_view a, std::string_view b) {
    double x = 0.0, y = 0.0;
    const bool na = parse_f64(a, x), nb = parse_f64(b, y);
    if (na != nb) return na ? -1 : 1;
    if (na) return x < y ? -1 : (y < x ? 1 : 0);
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// G-test on the 2×2 table of bulk by allele. A reference depth below 1 is set to 0, 1e-10 is added
// to the total, and each observed and expected count is floored at 1e-10 so that the log stays
// finite. Example: dp 10 with alt 2 against dp 10 with alt 8 gives all expected counts near 5 and
// G ≈ 2·(16·ln 1.6 + 4·ln 0.4) ≈ 7.71.
double bsa_g_statistic(int64_t dp1, int64_t alt1, int64_t dp2, int64_t alt2) {
    using I = __int128;
    // The reference depths and the totals in 128-bit integers: 64-bit inputs cannot overflow them.
    const I r1 = I(dp1) - I(alt1), r2 = I(dp2) - I(alt2);
    const I ref1 = r1 < 1 ? 0 : r1, ref2 = r2 < 1 ? 0 : r2;
    const I b1 = I(alt1) + ref1, b2 = I(alt2) + ref2;
    const I col_ref = ref1 + ref2, col_alt = I(alt1) + I(alt2);
    const I n = b1 + b2;
    // A table with no reads has no statistic and yields NaN.
    if (n <= 0) return std::numeric_limits<double>::quiet_NaN();
    const double t = static_cast<double>(n) + 1e-10;
    const double fb1 = static_cast<double>(b1), fb2 = static_cast<double>(b2);
    const double fr = static_cast<double>(col_ref), fa = static_cast<double>(col_alt);
    const double obs[4] = {static_cast<double>(ref1), static_cast<double>(alt1), static_cast<double>(ref2),
                           static_cast<double>(alt2)};
    const double expct[4] = {fb1 * fr / t, fb1 * fa / t, fb2 * fr / t, fb2 * fa / t};
    double sum = 0.0;
    for (int k = 0; k < 4; ++k) {
        const double o = std::max(obs[k], 1e-10);
        const double e = std::max(expct[k], 1e-10);
        sum = sum + o * std::log(o / e);
    }
    return 2.0 * sum;
}

// Gives, for each filter in the order build_bsa_tables applies them, the rows left after it and
// the rows it removed. Example: 100 input rows, 5 short rows and 10 low-depth rows in bulk1 give
// (95, 5), then (85, 10).
std::vector<std::tuple<std::string, uint64_t, uint64_t>> bsa_counts_list(const BsaFilterCounts& c) {
    std::vector<std::tuple<std::string, uint64_t, uint64_t>> out;
    uint64_t remaining = c.input_rows;
    out.emplace_back("input_rows", c.input_rows, 0);
    const std::pair<const char*, uint64_t> steps[] = {
        {"columns_available", c.columns_available}, {"min_dp_bulk1", c.min_dp_bulk1},
        {"min_dp_bulk2", c.min_dp_bulk2},           {"min_gq_bulk1", c.min_gq_bulk1},
        {"min_gq_bulk2", c.min_gq_bulk2},           {"total_dp_min", c.total_dp_min},
        {"total_dp_max", c.total_dp_max},           {"depth_difference", c.depth_difference},
        {"ref_allele_freq", c.ref_allele_freq},     {"valid_chr", c.valid_chr},
        {"valid_pos", c.valid_pos},
    };
    for (const auto& [key, counter] : steps) {
        // Capping removed at remaining keeps the unsigned subtraction from wrapping around.
        const uint64_t removed = std::min(counter, remaining);
        remaining -= removed;
        out.emplace_back(key, remaining, removed);
    }
    // kept_rows is taken from its own counter, not from the last remaining value.
    out.emplace_back("kept_rows", c.kept_rows, 0);
    return out;
}

namespace {

// A cache entry per raw chromosome field: normalize_chrom runs once per distinct spelling.
// table_index is set at the first kept row, so a chromosome with no kept row gets no table entry.
struct ChromKey {
    bool valid = false;
    int64_t table_index = -1;  // -1: no kept row yet
    std::string name;
};

struct Columns {
    // max is the largest of the eight indices; rows are split only that far.
    size_t chrom, pos, dp1, ad1, gq1, dp2, ad2, gq2, max;
};

// The first line must exist and be valid UTF-8. Column names must match exactly, with case
// counted, and a missing required name is reported by name.
Result<Columns> read_header(TextLineReader& lines, const PreprocessBsaArgs& a) {
    std::string_view line;
    auto got = lines.next_line(line);
    if (!got.ok()) return runtime_error("failed to read header: " + got.error().display_text());
    if (!*got) return runtime_error(kBsaEmptyText);
    if (!line_is_utf8(line)) return runtime_error("failed to read header: " + std::string(kMsgInvalidUtf8));
    line = strip_line_end(line);
    StringMap<size_t> index;
    size_t k = 0, start = 0;
    while (true) {
        const size_t tab = line.find('\t', start);
        const std::string_view f = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        // When a header name appears twice, insert_or_assign keeps its last position.
        index.insert_or_assign(std::string(f), k++);
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    const std::string names[8] = {"CHROM", "POS", a.bulk1 + ".DP", a.bulk1 + ".AD", a.bulk1 + ".GQ",
                                  a.bulk2 + ".DP", a.bulk2 + ".AD", a.bulk2 + ".GQ"};
    size_t pos[8];
    for (int i = 0; i < 8; ++i) {
        auto it = index.find(names[i]);
        if (it == index.end()) return runtime_error("missing column: " + names[i]);
        pos[i] = it->second;
    }
    return Columns{pos[0], pos[1], pos[2], pos[3], pos[4], pos[5], pos[6], pos[7], *std::max_element(pos, pos + 8)};
}

}  // namespace

// Checks the arguments and the output names, reads the header, then filters each row and files it
// under its chromosome. It then sorts the chromosomes and their sites, lays out the genome axis
// and writes both tables.
Result<BsaResult> build_bsa_tables(const PreprocessBsaArgs& a, const UpperCaseFn& upper_non_ascii) {
    if (a.window_mb <= 0.0 || a.step_mb <= 0.0) return runtime_error(kBsaWindowText);
    const std::string raw_path = a.out_prefix + "_raw.tsv";
    const std::string smooth_path = a.out_prefix + "_smooth.tsv";
    // Either table replacing the input would destroy it once read.
    for (const std::string* out : {&raw_path, &smooth_path}) {
        const std::string inputs[1] = {a.input_path};
        // This check runs before any file is opened or written.
        if (output_naming_input(*out, inputs))
            return value_error("output " + *out + " names the input " + a.input_path);
    }
    const LabelledOutput outputs[2] = {{"output _raw.tsv", raw_path}, {"output _smooth.tsv", smooth_path}};
    TV_TRY(check_outputs_name_distinct_files(outputs));
    auto opened = TextLineReader::open_plain(a.input_path);
    if (!opened.ok())
        return runtime_error("failed to open input " + a.input_path + ": " + opened.error().display_text());
    TextLineReader lines = std::move(opened).value();
    TV_ASSIGN(const Columns col, read_header(lines, a));

    BsaFilterCounts counts;
    std::vector<BsaChromosome> chroms;
    StringMap<size_t> chrom_of_name;
    StringMap<ChromKey> key_of_field;
    std::vector<std::string_view> fields;
    fields.reserve(col.max + 1);
    std::string_view line;
    const double r = a.ref_allele_freq;
    while (true) {
        auto got = lines.next_line(line);
        if (!got.ok()) return runtime_error("failed to read input line: " + got.error().display_text());
        if (!*got) break;
        if (!line_is_utf8(line)) return runtime_error("failed to read input line: " + std::string(kMsgInvalidUtf8));
        // Lines holding only white space count as no row at all, not even as an input row.
        if (trim_unicode(line).empty()) continue;
        ++counts.input_rows;
        line = strip_line_end(line);
        fields.clear();
        size_t start = 0;
        // Splitting stops after col.max + 1 fields, so the rest of a long line is never split; a
        // line with fewer fields is counted as short.
        while (fields.size() <= col.max) {
            const size_t tab = line.find('\t', start);
            if (tab == std::string_view::npos) {
                fields.push_back(line.substr(start));
                break;
            }
            fields.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        if (fields.size() <= col.max) {
            ++counts.columns_available;
            continue;
        }
        // A depth or quality that does not parse reads as 0, so it fails any positive minimum.
        const int64_t dp1 = parse_i64_or_zero(trim_unicode(fields[col.dp1]));
        const int64_t dp2 = parse_i64_or_zero(trim_unicode(fields[col.dp2]));
        const int64_t gq1 = parse_i64_or_zero(trim_unicode(fields[col.gq1]));
        const int64_t gq2 = parse_i64_or_zero(trim_unicode(fields[col.gq2]));
        // Sums and differences of parsed 64-bit depths in 128 bits, compared exactly.
        const __int128 total = __int128(dp1) + __int128(dp2);
        __int128 diff = __int128(dp1) - __int128(dp2);
        if (diff < 0) diff = -diff;
        // Each row is counted only by the first filter it fails, in the same order that
        // bsa_counts_list reports them.
        if (dp1 < a.min_dp) { ++counts.min_dp_bulk1; continue; }
        if (dp2 < a.min_dp) { ++counts.min_dp_bulk2; continue; }
        if (gq1 < a.min_gq) { ++counts.min_gq_bulk1; continue; }
        if (gq2 < a.min_gq) { ++counts.min_gq_bulk2; continue; }
        if (total < a.total_dp_min) { ++counts.total_dp_min; continue; }
        if (total > a.total_dp_max) { ++counts.total_dp_max; continue; }
        if (diff > a.depth_difference) { ++counts.depth_difference; continue; }
        const int64_t alt1 = alt_depth(fields[col.ad1]);
        const int64_t alt2 = alt_depth(fields[col.ad2]);
        // Guards the divisions below; rows dropped here raise no counter.
        if (dp1 <= 0 || dp2 <= 0) continue;
        const double s1 = static_cast<double>(alt1) / static_cast<double>(dp1);
        const double s2 = static_cast<double>(alt2) / static_cast<double>(dp2);
        // Drops a site where both bulks lie below r, or both lie above 1 − r. Example with r =
        // 0.3: frequencies 0.1 and 0.2 are dropped, while 0.1 and 0.5 are kept.
        if ((s1 < r && s2 < r) || (s1 > 1.0 - r && s2 > 1.0 - r)) {
            ++counts.ref_allele_freq;
            continue;
        }
        const std::string_view chrom_field = fields[col.chrom];
        auto kit = key_of_field.find(chrom_field);
        if (kit == key_of_field.end()) {
            ChromKey key;
            key.valid = normalize_chrom(chrom_field, upper_non_ascii, key.name);
            kit = key_of_field.emplace(std::string(chrom_field), std::move(key)).first;
        }
        ChromKey& key = kit->second;
        if (!key.valid) {
            ++counts.valid_chr;
            continue;
        }
        double pos = 0.0;
        // A position that does not parse, or that parses as infinity or NaN, drops the row.
        if (!parse_f64(trim_unicode(fields[col.pos]), pos) || !std::isfinite(pos)) {
            ++counts.valid_pos;
            continue;
        }
        if (key.table_index < 0) {
            // Spellings that normalize alike, such as "chr1" and "1", share one table entry
            // through the normalized name.
            auto nit = chrom_of_name.find(key.name);
            if (nit == chrom_of_name.end()) {
                // A CR inside a name would split a table line.
                if (key.name.find('\r') != std::string::npos)
                    return value_error("chromosome name holds a carriage return: " + printable(key.name));
                nit = chrom_of_name.emplace(key.name, chroms.size()).first;
                chroms.push_back(BsaChromosome{key.name, {}});
            }
            key.table_index = static_cast<int64_t>(nit->second);
        }
        const double delta = s2 - s1;
        // Equals |delta|·√2; for example, delta = 0.5 gives about 0.707.
        const double ed = std::sqrt((delta + delta) * delta);
        chroms[static_cast<size_t>(key.table_index)].sites.push_back(
            BsaSite{pos, s1, s2, delta, ed, bsa_g_statistic(dp1, alt1, dp2, alt2)});
        ++counts.kept_rows;
    }

    // Chromosome order (stable), then each chromosome's sites by position (stable: equal positions keep input
    // order), the chromosomes spread over the default pool.
    std::vector<size_t> order(chroms.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Only the indices are sorted, so chroms keeps its layout and each table_index stays valid.
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return compare_chrom_names(chroms[x].name, chroms[y].name) < 0;
    });
    run_in_pool(PoolRef{}, [&] {
        // Each task sorts the sites of its own chromosome, so no two tasks write to the same
        // vector.
        parallel_for_each_index(0, chroms.size(), [&](size_t i) {
            auto& s = chroms[i].sites;
            std::stable_sort(s.begin(), s.end(), [](const BsaSite& x, const BsaSite& y) { return x.pos < y.pos; });
        });
    });

    // Genome axis: chromosomes end to end, separated by 2% of the summed last positions.
    double sum_last = 0.0;
    for (size_t k : order)
        if (!chroms[k].sites.empty()) sum_last += chroms[k].sites.back().pos;
    // Example: last positions of 1000 and 3000 sum to 4000, giving a gap of 80; the second
    // chromosome in order then starts at 1000 + 80 = 1080.
    const double gap_bp = std::floor(0.02 * sum_last);
    std::vector<double> offsets(chroms.size(), 0.0);
    double offset = 0.0;
    for (size_t i = 0; i < order.size(); ++i) {
        if (i > 0) {
            const auto& prev = chroms[order[i - 1]].sites;
            offset = offset + ((prev.empty() ? 0.0 : prev.back().pos) + gap_bp);
        }
        // offsets is indexed by chromosome, not by rank in order.
        offsets[order[i]] = offset;
    }

    BsaTablesInput in{a, chroms, order, offsets, raw_path, smooth_path};
    TV_TRY(write_bsa_tables(in));
    return BsaResult{raw_path, smooth_path, counts};
}

}  // namespace tavrel
