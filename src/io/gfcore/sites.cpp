/*
 * Reads site tables into BimSite lists, and holds text helpers that the readers share: lossy UTF-8
 * repair for messages and chromosome names, and the field splitter for matrix lines.
 * read_binary_site_file chooses a reader from the first eight bytes of the file. One magic leads
 * to a packed table: a header, fixed record heads, nibble-packed alleles and a trailing chromosome
 * dictionary. The other leads to 2-bit packed k-mers that are read sequentially. Anything else,
 * including a file shorter than eight bytes, is read as a text table whose columns come from a
 * header line, a BIM-like layout or the default order. Format errors are runtime errors that name
 * the path as path_text renders it.
 */
#include "io/gfcore/sites.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include <unistd.h>

#include "base/checked.hpp"
#include "base/env.hpp"
#include "base/mmap.hpp"
#include "io/gfcore/text.hpp"

namespace tavrel {

// ---- text helpers ---------------------------------------------------------------------------------------------

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Each invalid sequence becomes one U+FFFD replacement character, and these are its three
    // UTF-8 bytes.
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    size_t i = 0;
    const size_t n = s.size();
    // cont tests for a continuation byte (10xxxxxx) and is false past the end, so a sequence cut
    // off by the end of the input counts as incomplete.
    auto cont = [&](size_t k) { return k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // The expected length and the allowed range of the second byte (excluding overlongs and surrogates).
        size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // A byte that cannot start a sequence (a stray continuation byte, C0, C1 or F5 to FF) is
        // replaced on its own.
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Take the longest valid prefix of the sequence; an incomplete one is replaced as a whole.
        size_t k = 1;
        if (i + 1 < n) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            if (c1 >= lo && c1 <= hi) {
                k = 2;
                while (k < len && cont(i + k)) ++k;
            }
        }
        // Example: E2 82 41 has a valid second byte but no third, so k = 2; those two bytes become
        // one replacement and 41 is then copied as 'A'. A bad second byte leaves k = 1, and only
        // the lead byte is replaced.
        if (k == len) out.append(s.substr(i, len));
        else out += kReplacement;
        i += k;
    }
    return out;
}

// Error texts can then carry any path bytes as valid UTF-8, while a path that is already valid is
// left untouched.
std::string path_text(std::string_view path) { return is_valid_utf8(path) ? std::string(path) : utf8_lossy(path); }

namespace {

// Separator classes of ASCII bytes for the automatic split: 1 white space, 2 comma or semicolon.
struct SplitTables {
    // Bytes 0x80 and above are not in the table; for those the splitter asks for the length of a
    // Unicode white-space prefix instead.
    std::array<uint8_t, 128> cls{};
    SplitTables() {
        for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) cls[c] = 1;
        cls[','] = 2;
        cls[';'] = 2;
    }
};
const SplitTables kSplit;

}  // namespace

void split_matrix_line(std::string_view line, std::string_view delimiter, std::vector<std::string_view>& out) {
    out.clear();
    // An empty delimiter selects the automatic mode, in which white space, commas and semicolons
    // all separate fields.
    const bool automatic = delimiter.empty();
    // A white-space delimiter (tab, line feed, form feed, carriage return, blank) adds nothing to the white-space
    // split; any other character separates fields as well.
    const bool ws_delimiter = delimiter.size() == 1 && std::string_view(" \t\n\f\r").find(delimiter[0]) != std::string_view::npos;
    const bool extra = !automatic && !ws_delimiter;
    const char* const b = line.data();
    const size_t n = line.size();
    size_t field = 0;
    size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(b[i]);
        size_t sep = 0;
        if (c < 0x80) {
            const uint8_t k = kSplit.cls[c];
            // Comma and semicolon split on their own only in automatic mode; when one of them is
            // the chosen delimiter, the comparison below finds it.
            if (k == 1 || (k == 2 && automatic)) sep = 1;
        } else {
            sep = unicode_ws_prefix_len(line.substr(i));
        }
        // The delimiter is tried only at a byte that is not already a separator, and a multi-byte
        // delimiter is matched as a whole at each position.
        if (sep == 0 && extra && line.compare(i, delimiter.size(), delimiter) == 0) sep = delimiter.size();
        if (sep == 0) {
            ++i;
            continue;
        }
        // A run of separators closes no empty field: "a,,b" with delimiter "," gives a and b, and
        // leading or trailing separators add nothing.
        if (i > field) out.push_back(line.substr(field, i - field));
        i += sep;
        field = i;
    }
    if (n > field) out.push_back(line.substr(field));
}

// ---- binary site tables ---------------------------------------------------------------------------------------

namespace {

constexpr char kMagicSit02[8] = {'T', 'Q', 'B', 'S', 'I', 'T', '0', '2'};
constexpr char kMagicSite1[8] = {'T', 'Q', 'B', 'S', 'I', 'T', 'E', '1'};
// Header layout as read below: magic, version at byte 8, record count at 12, chromosome count at
// 20 and dictionary offset at 24; its other bytes are not read.
constexpr uint64_t kSit02HeaderBytes = 36;
// The fixed part of a record: chromosome code (4 bytes), kind (1), four bytes that are not read,
// and position (4).
constexpr uint64_t kSit02FixedRecordBytes = 13;

// Renders the magic as decimal byte values in brackets, for the error text.
std::string magic_list(const char (&m)[8]) {
    std::string s = "[";
    for (int i = 0; i < 8; ++i) {
        if (i > 0) s += ", ";
        s += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(m[i])));
    }
    return s + "]";
}

template <class T>
T load_le(const uint8_t* p) {
    // Assembles the value little-endian whatever the host byte order; the caller must have
    // sizeof(T) readable bytes at p.
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    return v;
}

// Alleles of TQBSIT02 records: n bases packed two per byte, low nibble first.
std::string decode_nibble_allele(const uint8_t* p, uint16_t n) {
    // A zero-length allele reads as "N". Example: n = 3 reads the low and high nibbles of byte 0
    // and the low nibble of byte 1; codes 0 to 3 are bases, and any other nibble is N.
    if (n == 0) return "N";
    static constexpr char kBase[16] = {'A', 'T', 'C', 'G', 'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N'};
    std::string s(n, 'N');
    for (uint16_t i = 0; i < n; ++i) s[i] = kBase[(p[i / 2] >> (4 * (i % 2))) & 0xF];
    return s;
}

Result<std::vector<uint8_t>> read_whole_file(const ReadOnlyFile& f) {
    // The length is taken once, so a file that grows afterwards is read only up to this length.
    TV_ASSIGN(const uint64_t len, f.length());
    TV_ASSIGN(std::vector<uint8_t> data, try_alloc_vector<uint8_t>(len, "site table"));
    size_t got = 0;
    while (got < data.size()) {
        // pread reads from an explicit offset, so the descriptor's own offset plays no part; on
        // EINTR the same read is retried.
        const ssize_t r = ::pread(f.fd(), data.data() + got, data.size() - got, static_cast<off_t>(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return io_error(io_error_to_text(errno));
        }
        if (r == 0) break;  // the file shrank while it was read
        got += static_cast<size_t>(r);
    }
    // A short read leaves a smaller buffer, which the caller's header and truncation checks then
    // judge.
    data.resize(got);
    return data;
}

Result<std::vector<BimSite>> read_sit02(const ReadOnlyFile& f, const std::string& path) {
    auto loaded = read_whole_file(f);
    // A read error is rewrapped as a runtime error that carries the same text.
    if (!loaded.ok()) return runtime_error(loaded.error().display_text());
    const std::vector<uint8_t>& d = *loaded;
    const uint64_t len = d.size();
    const std::string pt = path_text(path);
    if (len < kSit02HeaderBytes) return runtime_error("failed to read bsite header " + pt);
    if (std::memcmp(d.data(), kMagicSit02, 8) != 0)
        return runtime_error("invalid bsite magic in " + pt + " (expect " + magic_list(kMagicSit02) + ")");
    const auto version = load_le<uint16_t>(&d[8]);
    if (version != 1)
        return runtime_error("unsupported bsite version " + std::to_string(version) + " in " + pt + " (expect 1)");
    const auto n_records = load_le<uint64_t>(&d[12]);
    const auto n_chroms = load_le<uint32_t>(&d[20]);
    const auto dict_off = load_le<uint64_t>(&d[24]);
    // The dictionary may start at the end of the file, where zero entries fit, but not inside the
    // header.
    if (dict_off < kSit02HeaderBytes || dict_off > len)
        return runtime_error("invalid bsite dictionary offset in " + pt + ": " + std::to_string(dict_off));

    struct Rec {
        uint32_t code;
        uint8_t kind;
        int32_t pos;
        std::string a0, a1;
    };
    std::vector<Rec> recs;
    // Every record takes at least 17 bytes before the dictionary, which bounds what a header may claim.
    recs.reserve(static_cast<size_t>(std::min<uint64_t>(n_records, (dict_off - kSit02HeaderBytes) / 17 + 1)));
    uint64_t at = kSit02HeaderBytes;
    // fits(n) is at + n <= dict_off, written so it cannot overflow; records must end at or before
    // the dictionary, and any bytes between the last record and dict_off are ignored.
    auto fits = [&](uint64_t n) { return n <= dict_off && at <= dict_off - n; };
    for (uint64_t r = 1; r <= n_records; ++r) {
        const std::string rs = std::to_string(r);
        if (!fits(kSit02FixedRecordBytes)) return runtime_error("bsite truncated at record " + rs + " header in " + pt);
        Rec rec;
        rec.code = load_le<uint32_t>(&d[at]);
        rec.kind = d[at + 4];
        // The unsigned field is reinterpreted as signed, so values above 2^31 - 1 read as
        // negative.
        rec.pos = static_cast<int32_t>(load_le<uint32_t>(&d[at + 9]));
        at += kSit02FixedRecordBytes;
        // An allele: its 16-bit length in nucleotides, then the nucleotides packed two to a byte.
        auto read_allele = [&](std::string& out, const char* which) -> Status {
            if (!fits(2)) return runtime_error("bsite truncated at record " + rs + " " + which + " length in " + pt);
            const auto len_nt = load_le<uint16_t>(&d[at]);
            at += 2;
            // Each byte holds two nucleotides, so a length of 5 takes 3 bytes; len_nt + 1u is
            // computed as unsigned, so a length of 65535 does not overflow.
            if (!fits((len_nt + 1u) / 2))
                return runtime_error("bsite truncated at record " + rs + " " + which + " payload in " + pt);
            out = decode_nibble_allele(&d[at], len_nt);
            at += (len_nt + 1u) / 2;
            return ok_status();
        };
        TV_TRY(read_allele(rec.a0, "allele0"));
        TV_TRY(read_allele(rec.a1, "allele1"));
        recs.push_back(std::move(rec));
    }
    std::vector<std::string> names;
    // Each dictionary entry takes at least its 2-byte length, which bounds the reservation.
    names.reserve(static_cast<size_t>(std::min<uint64_t>(n_chroms, (len - dict_off) / 2 + 1)));
    at = dict_off;
    for (uint32_t e = 0; e < n_chroms; ++e) {
        const std::string es = std::to_string(e);
        // at never exceeds len here, because dict_off <= len and each step is checked before it is
        // taken, so the subtraction cannot wrap.
        if (len - at < 2) return runtime_error("bsite chromosome dictionary truncated at entry " + es + " in " + pt);
        const auto l = load_le<uint16_t>(&d[at]);
        at += 2;
        if (len - at < l) return runtime_error("bsite chromosome name truncated at entry " + es + " in " + pt);
        // Chromosome names are kept as lossy UTF-8, and any bytes after the last entry are
        // ignored.
        names.push_back(utf8_lossy(std::string_view(reinterpret_cast<const char*>(&d[at]), l)));
        at += l;
    }
    std::vector<BimSite> sites;
    sites.reserve(recs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
        Rec& rec = recs[i];
        // Codes index the dictionary from 0; the row number in the error is counted from 1.
        if (rec.code >= names.size())
            return runtime_error("bsite chromosome code out of range at row " + std::to_string(i + 1) + " in " + pt);
        std::string chrom = names[rec.code];
        // Kinds 0 and 1 add the suffixes _1 and _2 to the chromosome; any other kind leaves the
        // name bare.
        if (rec.kind == 0) chrom += "_1";
        else if (rec.kind == 1) chrom += "_2";
        sites.push_back(BimSite{std::move(chrom), std::move(rec.a0), std::move(rec.a1), rec.pos});
    }
    return sites;
}

// Sequential exact reads through a buffer; a file that ends first is "failed to fill whole buffer".
class ExactReader {
public:
    // Reads from the descriptor's current offset and moves it; pos_ and len_ mark the unread part
    // of the 64 KiB buffer.
    explicit ExactReader(const ReadOnlyFile& f) : fd_(f.fd()), buf_(64 * 1024) {}
    Status read(uint8_t* dst, size_t n) {
        while (n > 0) {
            if (pos_ == len_) {
                const ssize_t got = ::read(fd_, buf_.data(), buf_.size());
                if (got < 0) {
                    if (errno == EINTR) continue;
                    return io_error(io_error_to_text(errno));
                }
                // When the file ends before n bytes, the bytes already copied stay in dst and the
                // call fails.
                if (got == 0) return io_error("failed to fill whole buffer");
                pos_ = 0;
                len_ = static_cast<size_t>(got);
            }
            const size_t take = std::min(n, len_ - pos_);
            std::memcpy(dst, buf_.data() + pos_, take);
            pos_ += take;
            dst += take;
            n -= take;
        }
        return ok_status();
    }

private:
    int fd_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, len_ = 0;
};

Result<std::vector<BimSite>> read_site1(const ReadOnlyFile& f, const std::string& path) {
    const std::string pt = path_text(path);
    ExactReader in(f);
    // Header layout: the magic, the record count at byte 8, then eight bytes that are not read.
    uint8_t header[24];
    if (Status s = in.read(header, sizeof header); !s.ok())
        return runtime_error("failed to read binary site header " + pt + ": " + s.error().display_text());
    if (std::memcmp(header, kMagicSite1, 8) != 0)
        return runtime_error("invalid binary site magic in " + pt + " (expect " + magic_list(kMagicSite1) + ")");
    const auto n_records = load_le<uint64_t>(header + 8);
    TV_ASSIGN(const uint64_t len, f.length());
    std::vector<BimSite> sites;
    // Every record takes at least 3 bytes.
    sites.reserve(static_cast<size_t>(std::min<uint64_t>(n_records, (len > 24 ? len - 24 : 0) / 3 + 1)));
    static constexpr char kBase[4] = {'A', 'T', 'C', 'G'};
    std::vector<uint8_t> payload;
    for (uint64_t r = 1; r <= n_records; ++r) {
        uint8_t lb[2];
        if (Status s = in.read(lb, 2); !s.ok())
            return runtime_error("binary site truncated at record " + std::to_string(r) + " in " + pt + ": " +
                                 s.error().display_text());
        const auto k = load_le<uint16_t>(lb);
        if (k == 0)
            return runtime_error("invalid zero-length k-mer at record " + std::to_string(r) + " in " + pt);
        // Four bases fit in a byte: k = 5 takes 2 bytes, and base 4 sits in the low bit pair of
        // the second byte.
        payload.resize((k + 3u) / 4);
        if (Status s = in.read(payload.data(), payload.size()); !s.ok())
            return runtime_error("binary site payload truncated at record " + std::to_string(r) + " in " + pt + ": " +
                                 s.error().display_text());
        std::string kmer(k, 'A');
        // Base j is bit pair j % 4 of byte j / 4, low pair first; codes 0 to 3 give A, T, C and G.
        for (uint16_t j = 0; j < k; ++j) kmer[j] = kBase[(payload[j / 4] >> (2 * (j % 4))) & 3];
        // A k-mer has no position, so the site takes its record number counted from 1, capped at
        // the int32 maximum.
        const auto pos = static_cast<int32_t>(std::min<uint64_t>(r, std::numeric_limits<int32_t>::max()));
        sites.push_back(BimSite{"KMER", "N", std::move(kmer), pos});
    }
    return sites;
}

// ---- text site tables -----------------------------------------------------------------------------------------

bool name_in(std::string_view field, std::initializer_list<std::string_view> names) {
    // Only the field is trimmed and lower-cased, so a name in the list matches only when it is
    // written in lower case.
    const std::string key = ascii_lower(trim_unicode_ws(field));
    for (const std::string_view n : names)
        if (key == n) return true;
    return false;
}

Result<std::vector<BimSite>> read_text_sites(const std::string& path) {
    const std::string pt = path_text(path);
    TV_ASSIGN(TextLineReader lines, TextLineReader::open_plain(path));
    std::vector<BimSite> sites;
    std::vector<std::string_view> f;
    // The delimiter is chosen from the first non-blank line holding a tab, or else a comma, with
    // tab taking precedence. Until one is seen, lines are split automatically, and once it is set
    // it never changes.
    std::string delimiter;  // none chosen yet
    bool first = true;
    size_t col_chrom = 0, col_pos = 1, col_a0 = 2, col_a1 = 3;
    std::string_view raw;
    for (uint64_t line_no = 1;; ++line_no) {
        TV_ASSIGN(const bool more, next_utf8_line(lines, raw, pt, line_no));
        if (!more) break;
        // The CR of a CRLF line ending is dropped before trimming.
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        const std::string_view line = trim_unicode_ws(raw);
        if (line.empty()) continue;
        if (delimiter.empty()) {
            if (line.find('\t') != std::string_view::npos) delimiter = "\t";
            else if (line.find(',') != std::string_view::npos) delimiter = ",";
        }
        split_matrix_line(line, delimiter, f);
        if (f.empty()) continue;
        // Only the first line that has any field is tried as a header. It counts as one only when
        // all four columns are named, and it is then skipped; a partial header is read as data,
        // and its position field then fails to parse.
        if (first) {
            first = false;
            auto find = [&](std::initializer_list<std::string_view> names) -> std::optional<size_t> {
                for (size_t i = 0; i < f.size(); ++i)
                    if (name_in(f[i], names)) return i;
                return std::nullopt;
            };
            // find returns the first matching column, so a repeated name resolves to its leftmost
            // field.
            const auto c = find({"chr", "chrom", "#chrom", "chromosome"});
            const auto p = find({"bp", "ps", "pos", "position"});
            const auto a0 = find({"a0", "ref", "allele0", "allele_0", "ref_allele"});
            const auto a1 = find({"a1", "alt", "allele1", "allele_1", "alt_allele"});
            if (c && p && a0 && a1) {
                col_chrom = *c;
                col_pos = *p;
                col_a0 = *a0;
                col_a1 = *a1;
                continue;
            }
        }
        // While the default columns are in force, a line of six or more fields whose second field
        // is +, -, 0 or 1 and whose fourth field parses as a 32-bit position switches to BIM order
        // (position in field 3, alleles in 4 and 5). The switch holds for this and every later
        // line, because the changed col_pos stops the test from running again.
        if (col_pos == 1 && col_a0 == 2 && col_a1 == 3 && f.size() >= 6 && f[1].size() == 1 &&
            (f[1] == "+" || f[1] == "-" || f[1] == "0" || f[1] == "1") && parse_decimal_i32(f[3])) {
            col_pos = 3;
            col_a0 = 4;
            col_a1 = 5;
        }
        // The highest index in use decides the field count needed: six for BIM order, four for the
        // default order.
        const size_t need = std::max({col_chrom, col_pos, col_a0, col_a1});
        if (f.size() <= need)
            return runtime_error("Malformed site line at " + pt + ":" + std::to_string(line_no) + ": " +
                                 std::string(line));
        const auto pos = parse_decimal_i32(f[col_pos]);
        // Unlike the BIM reader, where such a position reads as 0, a position that does not parse
        // is an error here.
        if (!pos)
            return runtime_error("invalid position at " + pt + ":" + std::to_string(line_no) + " -> " +
                                 std::string(f[col_pos]));
        sites.push_back(BimSite{std::string(f[col_chrom]), std::string(f[col_a0]), std::string(f[col_a1]), *pos});
    }
    // A table holding only blank lines or a lone header is refused.
    if (sites.empty()) return runtime_error("no site rows found in " + pt);
    return sites;
}

}  // namespace

Result<std::vector<BimSite>> read_binary_site_file(const std::string& path) {
    // A failure to open is rewrapped as a runtime error that carries the same text.
    auto opened = ReadOnlyFile::open(path);
    if (!opened.ok()) return runtime_error(opened.error().display_text());
    const ReadOnlyFile& f = *opened;
    uint8_t magic[8];
    bool have_magic = true;
    // A file shorter than eight bytes, or one whose first bytes cannot be read, falls through to
    // the text reader.
    if (!f.read_exact_at(0, magic, 8).ok()) have_magic = false;
    if (have_magic && std::memcmp(magic, kMagicSit02, 8) == 0) return read_sit02(f, path);
    if (have_magic && std::memcmp(magic, kMagicSite1, 8) == 0) return read_site1(f, path);
    return read_text_sites(path);
}

}  // namespace tavrel
