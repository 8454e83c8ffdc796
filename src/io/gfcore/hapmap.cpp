// The HapMap row stream: nucleotide calls turned into copies of the second of two alleles settled per line from the
// allele column or, failing that, from the calls.
#include "base/env.hpp"
#include "io/gfcore/text.hpp"

namespace tavrel {

namespace {

// Only a to z change; every other byte, including the bytes of multi-byte UTF-8 sequences, passes
// through unchanged.
inline char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
inline bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool is_base(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }
// The partner of a lone base: C for A, A for every other base.
inline char partner(char x) { return x == 'A' ? 'C' : 'A'; }

// The first base of a piece (upper-cased), or 0 when it holds none.
char first_base(std::string_view piece) {
    // Characters before the first base are skipped, so the piece "xg" yields 'G'.
    for (const char c : piece) {
        const char u = upper_ascii(c);
        if (is_base(u)) return u;
    }
    return 0;
}

// The first bases of the pieces of s between any of `separators`, at most two; with `distinct` a base equal to the
// one already found is skipped. Returns how many it found.
int piece_bases(std::string_view s, std::string_view separators, bool distinct, char (&found)[2]) {
    // Empty pieces and pieces with no base take no slot. For example, "A/G" with "/|" gives {A,G}
    // and returns 2; "A,A,T" with distinct gives {A,T}; without distinct, "A|A" gives {A,A}.
    int n = 0;
    size_t pos = 0;
    for (;;) {
        // When no separator remains, the last piece runs to the end of s.
        const size_t cut = s.find_first_of(separators, pos);
        const std::string_view piece = s.substr(pos, cut == std::string_view::npos ? s.npos : cut - pos);
        // The distinct check is made only against found[0], since a second base ends the scan.
        if (const char b = first_base(piece); b != 0 && !(distinct && n == 1 && found[0] == b)) {
            found[n++] = b;
            if (n == 2) return n;
        }
        if (cut == std::string_view::npos) return n;
        pos = cut + 1;
    }
}

// Matching ignores case, so "na" and "nn" count as missing.
bool is_missing_marker(std::string_view t) {
    // t is trimmed; letters compare in upper case.
    auto eq = [&](std::string_view m) {
        if (t.size() != m.size()) return false;
        for (size_t i = 0; i < m.size(); ++i)
            if (upper_ascii(t[i]) != m[i]) return false;
        return true;
    };
    return eq("-") || eq(".") || eq("N") || eq("--") || eq("NN") || eq("NA") || eq("./.") || eq(".|.");
}

}  // namespace

// Splits the trimmed line on tabs into at most limit fields; once the limit is reached the rest of
// the line is not read. If the tabs give 11 or fewer fields, the whole line is split on whitespace
// instead. A limit of 11 or less therefore always leads to the whitespace split.
void hapmap_line_fields(std::string_view line, std::vector<std::string_view>& out, size_t limit) {
    out.clear();
    const std::string_view t = trim_end_unicode_ws(line);
    size_t pos = 0;
    while (out.size() < limit) {
        const size_t tab = t.find('\t', pos);
        out.push_back(t.substr(pos, tab == std::string_view::npos ? t.npos : tab - pos));
        if (tab == std::string_view::npos) break;
        pos = tab + 1;
    }
    if (out.size() > 11) return;
    split_unicode_ws(line, out);
}

// Three forms are accepted. With '/' or '|', the first base of each of the first two pieces is
// used: "A/G" gives {A,G}, while "A/." gives nothing. Otherwise the first two letters are used:
// "ag" and "A-G" give {A,G}, "AN" gives nothing. A single base doubles, and a single IUPAC
// ambiguity code gives its pair.
std::optional<BasePair> decode_hapmap_call(std::string_view call) {
    const std::string_view t = trim_unicode_ws(call);
    if (t.empty() || is_missing_marker(t)) return std::nullopt;
    if (t.find_first_of("/|") != std::string_view::npos) {
        char found[2] = {0, 0};
        if (piece_bases(t, "/|", false, found) == 2) return BasePair{found[0], found[1]};
        return std::nullopt;
    }
    char letters[2] = {0, 0};
    int nletters = 0;
    for (const char c : t) {
        if (!is_ascii_letter(c)) continue;
        letters[nletters++] = upper_ascii(c);
        if (nletters == 2) break;
    }
    // A call with no letters at all, such as "0", has no pair.
    if (nletters == 0) return std::nullopt;
    if (nletters == 2) {
        if (is_base(letters[0]) && is_base(letters[1])) return BasePair{letters[0], letters[1]};
        return std::nullopt;
    }
    // The ambiguity code S gives {G,C}, in that order, so G counts as the first base.
    switch (letters[0]) {
        case 'A':
        case 'C':
        case 'G':
        case 'T':
            return BasePair{letters[0], letters[0]};
        case 'K':
            return BasePair{'G', 'T'};
        case 'M':
            return BasePair{'A', 'C'};
        case 'R':
            return BasePair{'A', 'G'};
        case 'S':
            return BasePair{'G', 'C'};
        case 'W':
            return BasePair{'A', 'T'};
        case 'Y':
            return BasePair{'C', 'T'};
        default:
            return std::nullopt;
    }
}

// Takes the first two distinct bases in order of appearance across the calls that decode. For
// example, "AA" then "AG" gives {A,G}. If only one base is seen, its partner is added: all "TT"
// gives {T,A}. If nothing decodes, the result is {A,C}.
BasePair infer_hapmap_alleles(std::span<const std::string_view> calls) {
    char listed[2] = {0, 0};
    int n = 0;
    for (const std::string_view call : calls) {
        const auto pair = decode_hapmap_call(call);
        if (!pair) continue;
        for (const char b : {pair->first, pair->second}) {
            // The check is needed only at n == 1, because a second distinct base returns at once.
            if (n == 1 && listed[0] == b) continue;
            listed[n++] = b;
            if (n == 2) return BasePair{listed[0], listed[1]};
        }
    }
    if (n == 1) return BasePair{listed[0], partner(listed[0])};
    return BasePair{'A', 'C'};
}

// The allele column comes first. "A/G" splits into {A,G}. "C" gives {C,A}. "AG" with no separator
// yields one piece, then two letters, giving {A,G}. "A/A" yields one distinct base, then letters A
// and A, giving {A,C}. Three or more letters, letters that are not bases, or an empty column fall
// back to the calls.
BasePair hapmap_line_alleles(std::string_view allele_column, std::span<const std::string_view> calls) {
    const std::string_view s = trim_unicode_ws(allele_column);
    char listed[2] = {0, 0};
    if (piece_bases(s, ",/;|", true, listed) == 2) return BasePair{listed[0], listed[1]};
    // Otherwise the letters of the column decide: one base, or two bases.
    char letters[3] = {0, 0, 0};
    int nletters = 0;
    for (const char c : s) {
        if (!is_ascii_letter(c)) continue;
        letters[nletters++] = upper_ascii(c);
        // Stopping at three letters lets a column like "ACG" be told apart from a two-base column,
        // so it falls through to the calls.
        if (nletters == 3) break;
    }
    if (nletters == 1 && is_base(letters[0])) return BasePair{letters[0], partner(letters[0])};
    if (nletters == 2 && is_base(letters[0]) && is_base(letters[1])) {
        if (letters[0] == letters[1]) return BasePair{letters[0], partner(letters[0])};
        return BasePair{letters[0], letters[1]};
    }
    return infer_hapmap_alleles(calls);
}

// The first line that is neither blank nor starting with '#' is the header. It needs more than 11
// fields, and fields from the twelfth on are the sample IDs. A read error, reaching the end before
// a header, or invalid UTF-8 all fail the open.
Result<TextGenoStream> open_hapmap_stream(const std::string& path) {
    TV_ASSIGN(TextLineReader reader, open_text_reader(path));
    std::string_view line;
    TextGenoStream s;
    for (;;) {
        auto more = reader.next_line(line);
        if (!more.ok()) return runtime_error(more.error().display_text());
        if (!*more) return runtime_error(std::string(kMsgNoHapmapHeader));
        if (!line_is_utf8(line)) return runtime_error(std::string(kMsgInvalidUtf8));
        const std::string_view t = trim_unicode_ws(line);
        if (t.empty() || t.front() == '#') continue;
        hapmap_line_fields(t, s.fields);
        if (s.fields.size() <= 11) return runtime_error(std::string(kMsgHapmapHeaderShort));
        s.sample_ids.reserve(s.fields.size() - 11);
        for (size_t i = 11; i < s.fields.size(); ++i) s.sample_ids.emplace_back(s.fields[i]);
        break;
    }
    // The reader moves into the stream only after the header is parsed, so later reads continue
    // from the first data line.
    s.reader = std::move(reader);
    return s;
}

// Blank lines and comment lines are skipped. Lines that hapmap_line_is_readable rejects are
// skipped and counted. Lines with fewer than 11 fields are dropped without being counted. Once the
// end is reached, finished makes every later call return false without reading.
Result<bool> next_hapmap_line_fields(TextGenoStream& stream, size_t limit) {
    if (stream.finished) return false;
    std::string_view line;
    for (;;) {
        TV_ASSIGN(const bool more, stream.reader.next_line(line));
        if (!more) {
            stream.finished = true;
            return false;
        }
        const std::string_view t = trim_unicode_ws(line);
        if (t.empty() || t.front() == '#') continue;
        if (!hapmap_line_is_readable(t, stream.fields)) {
            ++stream.n_unreadable_lines;
            continue;
        }
        hapmap_line_fields(t, stream.fields, limit);
        if (stream.fields.size() >= 11) return true;
    }
}

// Each value is the number of a1 copies in the sample's call. For example, with a0=A and a1=G,
// "AG" gives 1, "GG" gives 2, "AA" gives 0, and "AT", a missing call or an undecodable call gives
// -9. Samples beyond the line's calls read as "N", which means missing, and extra calls are
// ignored. Allele, chromosome and position come from fields 1, 2 and 3.
Result<bool> next_hapmap_row_f32(TextGenoStream& stream, GenoRow& row) {
    TV_ASSIGN(const bool got, next_hapmap_line_fields(stream));
    if (!got) return false;
    const std::vector<std::string_view>& f = stream.fields;
    const std::span<const std::string_view> calls(f.data() + 11, f.size() - 11);
    const auto [a0, a1] = hapmap_line_alleles(f[1], calls);
    const size_t n = stream.sample_ids.size();
    row.values.resize(n);
    for (size_t k = 0; k < n; ++k) {
        const auto pair = decode_hapmap_call(k < calls.size() ? calls[k] : std::string_view("N"));
        float v = -9.0f;
        if (pair && (pair->first == a0 || pair->first == a1) && (pair->second == a0 || pair->second == a1))
            v = static_cast<float>((pair->first == a1) + (pair->second == a1));
        row.values[k] = v;
    }
    row.site.chrom.assign(f[2]);
    // A position that does not parse as a decimal int32 becomes 0.
    row.site.pos = parse_decimal_i32(f[3]).value_or(0);
    row.site.allele0.assign(1, a0);
    row.site.allele1.assign(1, a1);
    return true;
}

// Returns an empty optional at the end of the stream instead of false.
Result<std::optional<GenoRow>> next_hapmap_row_f32(TextGenoStream& stream) {
    return next_row_or_end<next_hapmap_row_f32>(stream);
}

}  // namespace tavrel
