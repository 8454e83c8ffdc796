/*
 * Input helpers for the rule searches. They parse the response kind, check a continuous y, and
 * turn a binary y into 0/1 flags. They also find and read the ID and site sidecars of a bin file.
 * Sidecar paths are built on bin_sidecar_base, which drops a trailing ".bin" in any letter case.
 * first_existing then tries a list of suffixes in order, so the first file that exists wins.
 * read_id_sidecar takes one ID per non-blank line, and check_sidecar_field rejects text that would
 * break the tab- and line-separated sidecar format.
 */
#include "rivuredo/inputs.hpp"

#include <cmath>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/numtext.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfcore/text.hpp"

namespace tavrel::rivuredo {

namespace {

constexpr std::string_view kMsgContNonFinite = "continuous y contains non-finite value at index ";
constexpr std::string_view kMsgBinNonFinite = "binary y contains non-finite value at index ";
constexpr std::string_view kMsgBinValue = "binary response requires y in {0,1}; got y[";
constexpr std::string_view kMsgFamRow = " malformed FAM row (need >=2 columns)";
constexpr std::string_view kMsgSidecarField = " contains a tab or line break: ";

// The lookup order is the priority order: a ".bin.id" file is chosen over ".id", and ".id" over
// ".fam".
constexpr std::string_view kIdSuffixes[] = {".bin.id", ".id", ".fam"};
// ".bim" must stay last, because find_site_table drops the last entry.
constexpr std::string_view kSiteSuffixes[] = {".bsite",     ".site",      ".site.tsv", ".site.txt", ".site.csv",
                                              ".sites.tsv", ".sites.txt", ".sites.csv", ".bin.site", ".bim"};

// The extension of the last path component: the text after its last dot, none for a name whose only dot leads.
std::optional<std::string_view> file_extension(std::string_view path) {
    // For "dir.x/.bashrc" the name is ".bashrc", whose only dot leads, so there is no extension;
    // for "a.tar.BIN" it is "BIN".
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

std::optional<std::string> first_existing(std::string_view bin_path, std::span<const std::string_view> suffixes) {
    const std::string base = bin_sidecar_base(bin_path);
    for (std::string_view s : suffixes)
        if (std::string p = base + std::string(s); path_exists(p)) return p;
    return std::nullopt;
}

// Only ASCII white space splits fields here, unlike the Unicode trimming applied to the whole
// line.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The first two fields of a line split at runs of white space.
std::pair<std::string_view, std::string_view> first_two_fields(std::string_view line) {
    std::string_view f[2];
    size_t i = 0;
    for (int k = 0; k < 2; ++k) {
        while (i < line.size() && is_space(line[i])) ++i;
        const size_t b = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        f[k] = line.substr(b, i - b);
    }
    return {f[0], f[1]};
}

}  // namespace

Result<ResponseKind> parse_response_kind(std::string_view text) {
    // The text is trimmed and lowercased first, so " Binary " and "C" are both accepted.
    const std::string t = ascii_lower(trim_unicode_ws(text));
    if (t == "b" || t == "bin" || t == "binary") return ResponseKind::Binary;
    if (t == "c" || t == "cont" || t == "continuous") return ResponseKind::Continuous;
    return value_error(std::string(kMsgResponseKind));
}

Status check_continuous_y(std::span<const double> y) {
    for (size_t i = 0; i < y.size(); ++i)
        if (!std::isfinite(y[i])) return value_error(std::string(kMsgContNonFinite) + std::to_string(i));
    return ok_status();
}

Result<std::vector<uint8_t>> prepare_binary_y(std::span<const double> y) {
    std::vector<uint8_t> flags(y.size());
    for (size_t i = 0; i < y.size(); ++i) {
        const double v = y[i];
        if (!std::isfinite(v)) return value_error(std::string(kMsgBinNonFinite) + std::to_string(i));
        // Only exact 0.0 and 1.0 pass (-0.0 compares equal to 0.0, so it gives 0); 0.5 at index 3
        // fails as "got y[3]=0.5".
        if (v == 0.0) flags[i] = 0;
        else if (v == 1.0) flags[i] = 1;
        else
            return value_error(std::string(kMsgBinValue) + std::to_string(i) + "]=" + format_shortest_decimal(v));
    }
    return flags;
}

std::string bin_sidecar_base(std::string_view path) {
    const auto ext = file_extension(path);
    // The extension must be exactly three letters matching "bin", so the four cut characters are
    // ".bin": "x.BIN" gives "x" and "x.bin.gz" is kept whole.
    if (ext && ext->size() == 3 && equals_ascii_nocase(*ext, "bin"))
        return std::string(path.substr(0, path.size() - 4));
    return std::string(path);
}

std::string rule_chrom_key(std::string_view chrom) {
    std::string_view t = trim_unicode_ws(chrom);
    // At most one suffix is stripped, "_1"/"_2" before "+"/"-": "chr1_2" gives "chr1", "chr1_1+"
    // gives "chr1_1", and "_1" itself is kept because it is only two characters long.
    if (t.size() > 2 && (t.ends_with("_1") || t.ends_with("_2"))) return std::string(t.substr(0, t.size() - 2));
    if (t.size() >= 2 && (t.back() == '+' || t.back() == '-')) return std::string(t.substr(0, t.size() - 1));
    return std::string(t);
}

std::optional<std::string> find_id_sidecar(std::string_view bin_path) { return first_existing(bin_path, kIdSuffixes); }

std::optional<std::string> find_site_sidecar(std::string_view bin_path) {
    return first_existing(bin_path, kSiteSuffixes);
}

std::optional<std::string> find_site_table(std::string_view bin_path) {
    // The same suffixes as find_site_sidecar, minus the last one, ".bim".
    return first_existing(bin_path, std::span(kSiteSuffixes).first(std::size(kSiteSuffixes) - 1));
}

Result<std::vector<std::string>> read_id_sidecar(const std::string& path) {
    const auto ext = file_extension(path);
    // A ".fam" file, in any letter case, takes the second column as the ID; any other file takes
    // the first.
    const bool fam = ext && equals_ascii_nocase(*ext, "fam");
    auto reader = TextLineReader::open_plain(path);
    if (!reader) return runtime_error("open " + path + ": " + reader.error().display_text());
    std::vector<std::string> ids;
    std::string_view line;
    // line_no counts every line, blank ones included, so the messages point at the actual line of
    // the file.
    for (uint64_t line_no = 1;; ++line_no) {
        auto got = reader->next_line(line);
        auto read_failed = [&](std::string_view why) {
            return runtime_error("read " + path + ":" + std::to_string(line_no) + ": " + std::string(why));
        };
        if (!got) return read_failed(got.error().display_text());
        if (!*got) break;
        if (!line_is_utf8(line)) return read_failed(kMsgInvalidUtf8);
        const std::string_view t = trim_unicode_ws(line);
        if (t.empty()) continue;
        const auto [f0, f1] = first_two_fields(t);
        if (fam) {
            if (f1.empty()) return runtime_error(path + ":" + std::to_string(line_no) + std::string(kMsgFamRow));
            ids.emplace_back(f1);
        } else {
            ids.emplace_back(f0);
        }
    }
    return ids;
}

Status check_sidecar_field(std::string_view what, std::string_view value) {
    if (value.find_first_of("\t\r\n") == std::string_view::npos) return ok_status();
    std::string shown;
    // Tabs and line breaks are shown as \t, \r and \n, so that "a<TAB>b" appears in the message as
    // 'a\tb'.
    for (char c : value) shown += c == '\t' ? std::string("\\t") : c == '\r' ? std::string("\\r")
                                  : c == '\n' ? std::string("\\n") : std::string(1, c);
    return value_error(std::string(what) + std::string(kMsgSidecarField) + "'" + shown + "'");
}

}  // namespace tavrel::rivuredo
