/*
 * Loads the chromosome, position and p-value columns of a delimited text table, reading it as gzip
 * when the extension says so. One TableLines yields lines that have passed a UTF-8 check and been
 * trimmed, and it is consumed first by find_header and then by read_rows, so only lines after the
 * header become rows. find_header takes the first line whose fields name all three columns through
 * the candidate lists, and the delimiter found on that line is used for every row. read_rows keeps
 * rows with a non-empty chromosome, a finite position and a p-value in (0, 1]; if no row is kept,
 * that is an error.
 */
#include "io/gwasio/loader.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "base/env.hpp"
#include "io/gfcore/text.hpp"

namespace tavrel {

namespace {

// Each of the three row vectors starts with room for 1,048,576 entries; a failed reserve or later
// growth raises bad_alloc, which load_gwas_triplet turns into a memory error.
constexpr size_t kInitialRows = size_t{1} << 20;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Only the last path component is checked: "run/x.TSV.GZ" gives "GZ" and true, while ".gz" (dot at
// position 0) and "data.gz/x" give false.
bool extension_is_gz_any_case(std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return ascii_lower(name.substr(dot + 1)) == "gz";
}

// Every repeat of c is removed at each end independently, so unbalanced quotes go too: a
// leading-only quote on chr still yields chr.
std::string_view strip_both(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

// Trailing CR/LF removed, then Unicode white space trimmed at both ends.
std::string_view prepare_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return trim_unicode_ws(line);
}

// path_ is a reference, so the string passed in must outlive the object; load_gwas_triplet's path
// parameter does.
class TableLines {
public:
    TableLines(TextLineReader reader, const std::string& path) : reader_(std::move(reader)), path_(path) {}

    // Ok(true) with the next prepared line, Ok(false) at the end; a failed read or a line that is not UTF-8 is
    // the read error.
    Result<bool> next(std::string_view& line) {
        auto more = reader_.next_line(line);
        if (!more.ok()) return read_error(more.error().display_text());
        if (!*more) return false;
        if (!line_is_utf8(line)) return read_error(kMsgInvalidUtf8);
        line = prepare_line(line);
        return true;
    }

private:
    Error read_error(std::string_view why) const {
        return runtime_error("failed to read " + path_ + ": " + std::string(why));
    }
    TextLineReader reader_;
    const std::string& path_;
};

struct HeaderColumns {
    DelimiterKind kind;
    size_t chrom, pos, p;
    std::string chrom_name, pos_name, p_name;
};

Result<HeaderColumns> find_header(TableLines& lines, const std::vector<std::string>& chrom_candidates,
                                  const std::vector<std::string>& pos_candidates,
                                  const std::vector<std::string>& p_candidates) {
    std::vector<std::string_view> fields;
    std::vector<std::string> normalized;
    std::string_view line;
    while (true) {
        TV_ASSIGN(const bool more, lines.next(line));
        if (!more) return runtime_error(std::string(kMsgGwasNoHeader));
        // Only "##" lines are skipped here, so a header such as "#CHROM POS P" is still tried; its
        // first field normalizes to "#chrom" and matches only a candidate written that way.
        if (line.empty() || line.starts_with("##")) continue;
        const DelimiterKind kind = detect_delimiter(line);
        split_delimited_line(line, kind, fields);
        // Lines too short to be a header are passed over. So are lines that miss any of the three
        // columns, which means preamble text before the header is tolerated.
        if (fields.size() < 3) continue;
        normalized.clear();
        for (const std::string_view f : fields) normalized.push_back(normalize_header_name(f));
        const long c = find_candidate_column(normalized, chrom_candidates);
        const long q = find_candidate_column(normalized, pos_candidates);
        const long p = find_candidate_column(normalized, p_candidates);
        if (c < 0 || q < 0 || p < 0) continue;
        // The names kept for the result are only trimmed of white space; quotes and letter case
        // stay as in the file.
        const auto written = [&](long i) { return std::string(trim_unicode_ws(fields[static_cast<size_t>(i)])); };
        return HeaderColumns{kind,       static_cast<size_t>(c), static_cast<size_t>(q), static_cast<size_t>(p),
                             written(c), written(q),             written(p)};
    }
}

Status read_rows(TableLines& lines, const HeaderColumns& h, GwasTriplet& out) {
    // Splitting stops once the highest needed column is reached: chrom 0, pos 1 and p 7 give need
    // 8, so only eight fields are split.
    const size_t need = std::max({h.chrom, h.pos, h.p}) + 1;
    std::vector<std::string_view> fields;
    std::string_view line;
    while (true) {
        TV_ASSIGN(const bool more, lines.next(line));
        if (!more) return ok_status();
        // Unlike the header search, any line starting with '#' is skipped here.
        if (line.empty() || line.front() == '#') continue;
        split_delimited_line(line, h.kind, fields, need);
        if (fields.size() < need) continue;
        const std::string_view chrom = trim_unicode_ws(fields[h.chrom]);
        if (chrom.empty()) continue;
        const auto pos = parse_decimal_f64(trim_unicode_ws(fields[h.pos]));
        if (!pos || !std::isfinite(*pos)) continue;
        const auto p = parse_decimal_f64(trim_unicode_ws(fields[h.p]));
        // The negated range test also rejects NaN; 0, negative values and values above 1 are
        // dropped.
        if (!p || !(*p > 0.0 && *p <= 1.0)) continue;
        // Only consecutive repeats share a name: chr1, chr1, chr2, chr1 gives names [chr1, chr2,
        // chr1] and index [0, 0, 1, 2].
        if (out.chrom_names.empty() || out.chrom_names.back() != chrom) out.chrom_names.emplace_back(chrom);
        out.chrom_index.push_back(out.chrom_names.size() - 1);
        out.pos.push_back(*pos);
        out.p.push_back(*p);
    }
}

}  // namespace

DelimiterKind detect_delimiter(std::string_view line) {
    // A tab anywhere wins, so a tab-separated line with commas inside a field is still split at
    // tabs.
    if (line.find('\t') != std::string_view::npos) return DelimiterKind::Tab;
    if (line.find(',') != std::string_view::npos) return DelimiterKind::Comma;
    return DelimiterKind::WhiteSpace;
}

void split_delimited_line(std::string_view line, DelimiterKind kind, std::vector<std::string_view>& out,
                          size_t max_fields) {
    if (kind == DelimiterKind::WhiteSpace) {
        split_unicode_ws(line, out);
        return;
    }
    out.clear();
    const char delim = kind == DelimiterKind::Tab ? '\t' : ',';
    size_t start = 0;
    // Once max_fields fields are stored the loop ends and the rest of the line is dropped. A
    // trailing delimiter yields an empty last field, so "a,b," gives a, b and an empty field.
    while (out.size() < max_fields) {
        const size_t at = line.find(delim, start);
        if (at == std::string_view::npos) {
            out.push_back(line.substr(start));
            return;
        }
        out.push_back(line.substr(start, at - start));
        start = at + 1;
    }
}

std::string normalize_header_name(std::string_view name) {
    std::string_view s = strip_both(strip_both(trim_unicode_ws(name), '"'), '\'');
    while (s.starts_with(kBom)) s.remove_prefix(kBom.size());
    return ascii_lower(s);
}

long find_candidate_column(const std::vector<std::string>& normalized, const std::vector<std::string>& candidates) {
    // Candidate order decides, not column order: with candidates [chr, chrom] and header "chrom
    // chr", chr is checked first and column 1 is returned. Candidates are only lower-cased, not
    // trimmed or unquoted.
    for (const std::string& candidate : candidates) {
        const std::string want = ascii_lower(candidate);
        const auto it = std::find(normalized.begin(), normalized.end(), want);
        if (it != normalized.end()) return static_cast<long>(it - normalized.begin());
    }
    return -1;
}

Result<GwasTriplet> load_gwas_triplet(const std::string& path, const std::vector<std::string>& chrom_candidates,
                                      const std::vector<std::string>& pos_candidates,
                                      const std::vector<std::string>& p_candidates) {
    auto opened = TextLineReader::open_file(path, extension_is_gz_any_case(path));
    if (!opened.ok()) {
        // Errors other than runtime ones pass through unchanged; runtime errors get the path
        // prefix.
        if (opened.error().kind() != ErrorKind::Runtime) return opened.error();
        return runtime_error("failed to open " + path + ": " + opened.error().display_text());
    }
    TableLines lines(std::move(opened).value(), path);
    TV_ASSIGN(const HeaderColumns h, find_header(lines, chrom_candidates, pos_candidates, p_candidates));
    GwasTriplet out;
    try {
        out.chrom_index.reserve(kInitialRows);
        out.pos.reserve(kInitialRows);
        out.p.reserve(kInitialRows);
        TV_TRY(read_rows(lines, h, out));
    } catch (const std::bad_alloc&) {
        return memory_error("load_gwas_triplet_fast: out of memory for " + std::to_string(out.p.size()) + " rows");
    }
    if (out.p.empty()) return runtime_error(std::string(kMsgGwasNoRows));
    out.chrom_col = h.chrom_name;
    out.pos_col = h.pos_name;
    out.p_col = h.p_name;
    return out;
}

}  // namespace tavrel
