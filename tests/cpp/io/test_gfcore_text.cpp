// The text inputs of the stream core: the gzip line reader (both inflate back ends), VCF and HapMap row decoding,
// site tables and the bin header.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/cpu.hpp"
#include "io/gfcore/bin.hpp"
#include "io/gfcore/sites.hpp"
#include "io/gfcore/text.hpp"
#include "io/gfcore/gzip.hpp"

#include "testing.hpp"

using namespace tavrel;
using tavrel::testing::TempDir;
using tavrel::testing::write_file;
namespace fs = std::filesystem;

namespace {


// One gzip member holding text (zlib's deflate with the gzip wrapper), with zlib's default header unless `head` is
// given; `extra_bytes` is the room the header's extra field takes.
std::string deflate_gzip_member(const std::string& text, int level, gz_header* head, size_t extra_bytes) {
    // windowBits 15 + 16 asks zlib for the gzip wrapper (header plus CRC32 and size trailer)
    // instead of the zlib one; memLevel 8 is zlib's default.
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
    // With a header set, zlib writes its fields, the extra field here, in place of its default
    // gzip header.
    if (head != nullptr && deflateSetHeader(&zs, head) != Z_OK) throw std::runtime_error("zlib");
    // Sized so that a single Z_FINISH call can emit the whole member: deflateBound plus the extra
    // field and some headroom. Anything short of Z_STREAM_END throws rather than returning a
    // partial member.
    std::string out(deflateBound(&zs, text.size()) + extra_bytes + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib");
    // Trims the buffer to the bytes deflate actually wrote.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string gzip_member(const std::string& text, int level = 6) { return deflate_gzip_member(text, level, nullptr, 0); }

// One gzip member whose header carries an extra field: `subfields` and then, with `bc`, the BGZF subfield holding
// the member's length minus one (as bgzip writes them).
std::string member_with_extra(const std::string& text, const std::string& subfields, bool bc) {
    // The BC subfield is its two id bytes, a little-endian length of 2, and a two-byte BSIZE left
    // zero here because the member's size is known only after compression.
    std::string extra = subfields + (bc ? std::string("BC\x02\x00\x00\x00", 6) : std::string());
    gz_header head{};
    head.extra = reinterpret_cast<Bytef*>(extra.data());
    head.extra_len = static_cast<uInt>(extra.size());
    // OS byte 255, which shows up at offset 9 of the end-of-file block checked in the BGZF test.
    head.os = 255;
    std::string out = deflate_gzip_member(text, 6, &head, extra.size());
    if (bc) {
        // With no other subfields this is 16; the end-of-file block is 28 bytes long, so bytes 16
        // and 17 become 27 (0x1b) and 0, as the expected bytes in the BGZF test show.
        const size_t at = 12 + subfields.size() + 4;  // BSIZE, after the fixed header, XLEN and the BC subfield head
        out[at] = static_cast<char>((out.size() - 1) & 0xFF);
        out[at + 1] = static_cast<char>((out.size() - 1) >> 8);
    }
    return out;
}

// The text cut into members of at most `piece` bytes (as a block-compressed file is).
std::string gzip_members(const std::string& text, size_t piece) {
    std::string out;
    // Each piece is compressed on its own, so lines routinely straddle members; the last piece may
    // be shorter, and empty text gives an empty string with no member at all.
    for (size_t at = 0; at < text.size(); at += piece) out += gzip_member(text.substr(at, piece));
    return out;
}

template <class T>
std::string err(const Result<T>& r) {
    // Success maps to "<ok>" so that comparing against an expected error message fails with a
    // readable value.
    return r.ok() ? std::string("<ok>") : r.error().display_text();
}

// Every line of a file, or the first error's text as the last element, prefixed "ERROR: ".
std::vector<std::string> read_lines(const std::string& path, InflateBackend backend = InflateBackend::Fastest) {
    std::vector<std::string> out;
    auto r = TextLineReader::open(path, backend);
    // An open failure becomes the only element, so callers compare a single vector whether opening
    // or reading failed.
    if (!r.ok()) return {"ERROR: " + r.error().display_text()};
    std::string_view line;
    for (;;) {
        auto more = r->next_line(line);
        if (!more.ok()) {
            out.push_back("ERROR: " + more.error().display_text());
            // A failed reader keeps failing.
            auto again = r->next_line(line);
            // The marker makes any equality check fail if the reader hands out a line after its
            // error.
            if (again.ok()) out.push_back("RECOVERED");
            return out;
        }
        // A successful false result is the clean end of input.
        if (!*more) return out;
        out.emplace_back(line);
    }
}

// Splits on '\n' only: a final newline adds no empty element, a missing one keeps the last line,
// and '\r' stays in the line. For example "a\n\nb" gives "a", "", "b", and "" gives nothing.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// Deterministic for a given seed, since std::mt19937's sequence is fixed by the standard; each
// line has 0 to max_len - 1 lowercase letters and ends in '\n', so empty lines occur too.
std::string random_text(size_t lines, uint32_t seed, size_t max_len = 300) {
    std::mt19937 rng(seed);
    std::string s;
    for (size_t i = 0; i < lines; ++i) {
        const size_t len = rng() % max_len;
        for (size_t k = 0; k < len; ++k) s.push_back(static_cast<char>('a' + rng() % 26));
        s.push_back('\n');
    }
    return s;
}

// Every gzip test runs once per inflate back end, so both must give the same lines and the same
// errors.
const InflateBackend kBackends[] = {InflateBackend::Fastest, InflateBackend::Zlib};

}  // namespace

// ---- line reader and gzip -----------------------------------------------------------------------------------

TEST(TextLineReader, GzipChosenByExtensionOnly) {
    // The suffix match is case-sensitive, looks only at the last path component, and needs a name
    // before ".gz" and a dot before "gz".
    EXPECT_TRUE(path_has_gz_extension("a/x.vcf.gz"));
    EXPECT_TRUE(path_has_gz_extension("x.gz"));
    EXPECT_FALSE(path_has_gz_extension("x.vcf.GZ"));
    EXPECT_FALSE(path_has_gz_extension("dir.gz/x.vcf"));
    EXPECT_FALSE(path_has_gz_extension(".gz"));
    EXPECT_FALSE(path_has_gz_extension("x.tgz"));

    TempDir dir;
    const std::string text = "##meta\n#CHROM\n";
    write_file(dir.file("x.vcf.gz"), gzip_member(text));
    write_file(dir.file("x.vcf.GZ"), gzip_member(text));
    EXPECT_EQ(read_lines(dir.file("x.vcf.gz")), split_lines(text));
    // Read as plain text, the compressed bytes give no "#CHROM" line.
    const auto raw = read_lines(dir.file("x.vcf.GZ"));
    for (const auto& l : raw) EXPECT_EQ(l.find("#CHROM"), std::string::npos);
    // A missing file fails at open with the OS error text, which read_lines returns as its only
    // element.
    EXPECT_EQ(read_lines(dir.file("missing.vcf")), std::vector<std::string>{"ERROR: No such file or directory (os error 2)"});
}

TEST(TextLineReader, LinesAcrossBuffersAndMembers) {
    TempDir dir;
    // Lines around and beyond the buffer size, a CRLF line, and no final newline.
    std::string text = random_text(20000, 7);
    // 3 << 20 is 3,145,728 'x' bytes in a single line.
    text += std::string(3 << 20, 'x') + "\n";
    // The tail holds a CRLF line whose '\r' is kept (checked below), an empty line, and a last
    // line with no newline.
    text += "crlf\r\n\nlast";
    write_file(dir.file("plain.txt"), text);
    write_file(dir.file("one.gz"), gzip_member(text, 1));
    write_file(dir.file("many.gz"), gzip_members(text, 65280));  // BGZF-sized members
    // Seven-byte members spread nearly every line across several members, and the trailing empty
    // member must add no lines.
    write_file(dir.file("tiny.gz"), gzip_members(text.substr(0, 5000), 7) + gzip_member(""));
    const auto want = split_lines(text);
    // The last three lines are "crlf\r", "" and "last".
    EXPECT_EQ(want[want.size() - 3], "crlf\r");
    EXPECT_EQ(read_lines(dir.file("plain.txt")), want);
    for (const InflateBackend b : kBackends) {
        EXPECT_EQ(read_lines(dir.file("one.gz"), b), want);
        EXPECT_EQ(read_lines(dir.file("many.gz"), b), want);
        EXPECT_EQ(read_lines(dir.file("tiny.gz"), b), split_lines(text.substr(0, 5000)));
    }
}

TEST(TextLineReader, DamagedGzipIsAnErrorNeverAnEarlyEnd) {
    TempDir dir;
    const std::string text = random_text(3000, 11);
    const std::string members = gzip_members(text, 40000);
    const std::string path = dir.file("d.gz");
    // ASSERT inside the lambda returns only from the lambda, so an empty result is reported and
    // the loop goes on.
    auto last_is_error = [](const std::vector<std::string>& lines, const std::string& want) {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "ERROR: " + want);
    };
    std::mt19937 rng(3);
    for (const InflateBackend b : kBackends) {
        // Cut anywhere before the end: inside a header, deflate data, a trailer, or between... no: a cut exactly
        // between members is a whole shorter file and cannot be told apart, so only cuts inside members count.
        std::vector<size_t> cuts = {1, 5, 10, 20, members.size() / 2, members.size() - 1, members.size() - 4};
        // The fixed cuts cover the first header bytes, the middle, the last byte and the start of
        // the final four-byte size field; twenty more are drawn from 1 to size - 1.
        for (int i = 0; i < 20; ++i) cuts.push_back(1 + rng() % (members.size() - 1));
        // A cut at the end of the first member leaves a complete one-member file, which is valid,
        // so that cut is skipped.
        const size_t first_len = gzip_member(text.substr(0, 40000)).size();
        for (const size_t cut : cuts) {
            if (cut == first_len) continue;
            write_file(path, members.substr(0, cut));
            last_is_error(read_lines(path, b), std::string(kMsgGzipTruncated));
        }
        // An empty .gz file counts as truncated, not as empty text.
        write_file(path, "");
        last_is_error(read_lines(path, b), std::string(kMsgGzipTruncated));
        // Bytes after the last member are read as a new header and refused, not ignored.
        write_file(path, members + "garbage after the last member");
        last_is_error(read_lines(path, b), std::string(kMsgGzipBadHeader));
        write_file(path, "plain text is no gzip\n");
        last_is_error(read_lines(path, b), std::string(kMsgGzipBadHeader));
        // A flipped byte in the CRC trailer of the first member.
        std::string bad = members;
        // Each member ends with a four-byte CRC32 and a four-byte size, so first_len - 6 falls
        // inside the first member's CRC.
        bad[first_len - 6] ^= 0x55;
        write_file(path, bad);
        last_is_error(read_lines(path, b), std::string(kMsgGzipChecksum));
        // Flipped bytes inside deflate data: corrupt data or a checksum mismatch, never a clean end.
        for (int i = 0; i < 10; ++i) {
            std::string c = members;
            // Positions 20 to first_len - 21 stay clear of the first member's 10-byte fixed header
            // and its 8-byte trailer, and an XOR value of 1 to 255 always changes the byte.
            c[20 + rng() % (first_len - 40)] ^= static_cast<char>(1 + rng() % 255);
            write_file(path, c);
            const auto lines = read_lines(path, b);
            ASSERT_FALSE(lines.empty());
            // rfind at position 0 checks that the last element starts with "ERROR: "; which error
            // it is depends on where the damage lands.
            EXPECT_EQ(lines.back().rfind("ERROR: ", 0), 0u) << lines.back();
        }
    }
}

// A BGZF file ends with its empty end-of-file block: a file cut at any block boundary before it is an error naming
// the file, never the shorter text it would otherwise be. Members without the BC field (extra field or not) cut at
// a boundary still read as the shorter text.
TEST(TextLineReader, BgzfWithoutItsEndOfFileBlockIsTruncated) {
    TempDir dir;
    const std::string text = random_text(3000, 5);
    const size_t piece = 65280;
    // An empty member carrying only the BC subfield: the end-of-file block appended to every BGZF
    // file below.
    const std::string eof = member_with_extra("", "", true);
    // Pins the byte layout of member_with_extra, BSIZE patch included, to the fixed 28-byte block.
    ASSERT_EQ(eof, std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0\x1b\0\x03\0\0\0\0\0\0\0\0\0", 28));
    const std::string path = dir.file("b.vcf.gz");
    // The truncation message is the fixed text followed directly by the path, with no separator.
    const std::string truncated = "ERROR: " + std::string(kMsgBgzfTruncated) + path;
    // The first block with the BC subfield alone, or after another subfield.
    for (const std::string& first_subfields : {std::string(), std::string("XY\x03\x00" "abc", 7)}) {
        // The seven-byte alternative is a foreign subfield with id "XY" and length 3 placed before
        // BC, so the reader must walk the extra field to find BC.
        std::vector<std::string> blocks;
        for (size_t at = 0; at < text.size(); at += piece)
            blocks.push_back(member_with_extra(text.substr(at, piece), at == 0 ? first_subfields : "", true));
        // More than three data blocks give several interior boundaries to cut at.
        ASSERT_GT(blocks.size(), 3u);
        std::string whole;
        for (const auto& b : blocks) whole += b;
        whole += eof;
        for (const InflateBackend b : kBackends) {
            write_file(path, whole);
            EXPECT_EQ(read_lines(path, b), split_lines(text));
            size_t boundary = 0;
            // A cut after each data block, including the last one just before the end-of-file
            // block, must report truncation naming the path.
            for (const auto& block : blocks) {
                boundary += block.size();
                write_file(path, whole.substr(0, boundary));
                const auto lines = read_lines(path, b);
                ASSERT_FALSE(lines.empty());
                EXPECT_EQ(lines.back(), truncated) << boundary;
            }
            // Inside the end-of-file block: the gzip error as before.
            write_file(path, whole.substr(0, whole.size() - 3));
            EXPECT_EQ(read_lines(path, b).back(), "ERROR: " + std::string(kMsgGzipTruncated));
            // Two BGZF files one after the other are one text; the second one cut is truncated.
            write_file(path, whole + whole);
            EXPECT_EQ(read_lines(path, b), split_lines(text + text));
            // The second file here lacks its end-of-file block.
            write_file(path, whole + blocks[0]);
            EXPECT_EQ(read_lines(path, b).back(), truncated);
            // A file holding only the end-of-file block is valid and has no lines.
            write_file(path, eof);
            EXPECT_TRUE(read_lines(path, b).empty());
        }
    }
    // Without BC, a two-member file cut at a boundary is accepted as the text of those two pieces,
    // whether or not the header carries another subfield.
    for (const InflateBackend b : kBackends)
        for (const std::string& subfields : {std::string(), std::string("XY\x01\x00" "z", 5)}) {
            const std::string first = member_with_extra(text.substr(0, piece), subfields, false);
            write_file(path, first + member_with_extra(text.substr(piece, piece), subfields, false));
            EXPECT_EQ(read_lines(path, b), split_lines(text.substr(0, 2 * piece)));
        }
}

// ---- VCF ------------------------------------------------------------------------------------------------------

TEST(Vcf, CallDecoding) {
    struct Case {
        std::string samples;
        std::vector<float> want;
    };
    // The expected values count the '1' alleles of a diploid GT: 0 or 1 joined by '/' or '|' gives
    // 0, 1 or 2 in either order. Missing, allele 2, haploid, padded, triploid and empty calls all
    // give -9. Text after ':' is ignored, a column that does not start with the call (12:0/1) is
    // missing, unfilled samples get -9, and surplus columns are dropped.
    const std::vector<Case> cases = {
        {"0/0\t0|0\t0/1\t1/0\t0|1\t1|0\t1/1\t1|1", {0, 0, 1, 1, 1, 1, 2, 2}},
        {"./.\t0/2\t0\t00/1\t\t1/1", {-9, -9, -9, -9, -9, 2}},
        {".|.\t1/2\t2/2\t0/1/1\t.\t1", {-9, -9, -9, -9, -9, -9}},
        {"0|1:12\t1/1:3:4\t12:0/1\t0/1:", {1, 2, -9, 1}},
        {"0/1", {1, -9, -9}},                  // fewer columns than samples
        {"1/1\t0/0\t0/1\t1/1", {2, 0}},        // extra columns ignored
        {"0\t1/1\t0/0", {-9, 2, 0}},           // a short column before fast-path columns
        {"0/1\t0\t1\t1/1", {1, -9, -9, 2}},
        {"0/1\t\t\t1/1", {1, -9, -9, 2}},
    };
    for (const auto& c : cases) {
        // The scalar decoder always runs; the AVX2 one runs only when the CPU reports AVX2, and
        // both must match the same table.
        for (auto* decode : {&decode_vcf_calls_scalar, &decode_vcf_calls_avx2}) {
            if (decode == &decode_vcf_calls_avx2 && !cpu_features().avx2) continue;
            // Prefilled with 99 so that a slot the decoder fails to write shows up.
            std::vector<float> out(c.want.size(), 99.0f);
            decode(c.samples, out.size(), out.data());
            EXPECT_EQ(out, c.want) << c.samples;
        }
    }
}

TEST(Vcf, CallDecodingVariantsAgree) {
    if (!cpu_features().avx2) GTEST_SKIP() << "no AVX2";
    // Lines mixing eight-column runs of plain calls with every kind of column that breaks a run.
    const std::vector<std::string> pieces = {"0/0", "0/1", "1|0", "1/1", "./.", ".|.", "0/2", "1:0", ":00", "0|1:5",
                                             "0", "",    "01/1", "A/G", "1\\1", "0/1:3:4", "1/1"};
    std::mt19937 rng(12);
    for (int line = 0; line < 3000; ++line) {
        // Column counts of 0 to 69 against sample counts of 0 to 79 exercise both short and long
        // lines.
        const size_t cols = rng() % 70;
        // On plain lines, 15 in 16 columns come from the first four pieces, which are ordinary
        // calls, so long runs form; otherwise any piece is drawn.
        const bool plain = rng() % 2 == 0;  // mostly runs of plain calls
        std::string text;
        for (size_t c = 0; c < cols; ++c) {
            if (c > 0) text += '\t';
            text += plain && rng() % 16 != 0 ? pieces[rng() % 4] : pieces[rng() % pieces.size()];
        }
        const size_t n = rng() % 80;
        // Different fill values (99 and 77) make a slot written by one decoder and not the other
        // differ, and memcmp then demands bit-identical floats.
        std::vector<float> a(n, 99.0f), b(n, 77.0f);
        decode_vcf_calls_scalar(text, n, a.data());
        decode_vcf_calls_avx2(text, n, b.data());
        // An empty vector's data() may be null, which memcmp must not be given even for zero bytes.
        ASSERT_EQ(n == 0 ? 0 : std::memcmp(a.data(), b.data(), n * sizeof(float)), 0) << text;
    }
}

TEST(Vcf, StreamSkipsWhatItCannotUse) {
    TempDir dir;
    const std::string path = dir.file("a.vcf");
    // The rows exercise each skip. A '+' sign on a position is accepted, and comment, blank and
    // whitespace-only lines after the header are skipped. FORMAT DP drops its row while DP:GT
    // keeps it. The nine-column row, the "12a" row and the row with invalid UTF-8 in ALT are
    // dropped. Positions beyond int32, or empty ones, read as 0.
    write_file(path,
               "##fileformat=VCFv4.2\n##x=y\n"
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\ts 2\ts3  \n"
               "1\t+123\t.\tA\tG\t.\t.\t.\tGT\t0/1\t1/1\t0|0\n"
               "# a comment after the header\n"
               "\n   \t \n"
               "1\t-5\t.\tA\tC,T\t.\t.\t.\tGT:DP\t0|1:12\t1/1:3\n"
               "1\t7\t.\tA\tG\t.\t.\t.\tDP\t3\t4\t5\n"
               "1\t8\t.\tA\tG\t.\t.\t.\tDP:GT\t12:0/1\t0/1\t0/1\n"
               "1\t9\t.\tA\tG\t.\t.\tGT\t0/1\n"
               "1\t12a\t.\tA\tG\t.\t.\t.\tGT\t0/1\t\xff\t1/1\n"
               "1\t10\t.\tA\t\xc3\x28\t.\t.\t.\tGT\t0/1\t0/1\t0/1\n"
               "2\t3000000000\t.\tAT\tA\t.\t.\t.\tGT\t1/1\t0/0\t0/1\t1/1\r\n"
               "3\t\t.\tA\tG\t.\t.\t.\tGT\t1/1\t0/0\t0/1");
    auto s = open_vcf_stream(path);
    ASSERT_TRUE(s.ok()) << err(s);
    // Sample names keep inner spaces but lose trailing ones ("s3  " becomes "s3").
    EXPECT_EQ(s->sample_ids, (std::vector<std::string>{"s1", "s 2", "s3"}));
    struct Want {
        std::string chrom;
        int32_t pos;
        std::string ref, alt;
        std::vector<float> values;
    };
    // For DP:GT each sample is decoded from its text before the first colon, so "12:0/1" gives -9;
    // the row at 3000000000 also has a CRLF ending and a fourth sample that is ignored.
    const std::vector<Want> want = {
        {"1", 123, "A", "G", {1, 2, 0}},
        {"1", -5, "A", "C,T", {1, 2, -9}},
        {"1", 8, "A", "G", {-9, 1, 1}},
        {"2", 0, "AT", "A", {2, 0, 1}},
        {"3", 0, "A", "G", {2, 0, 1}},
    };
    GenoRow row;
    for (const auto& w : want) {
        auto got = next_vcf_row_f32(*s, row);
        ASSERT_TRUE(got.ok() && *got) << err(got);
        EXPECT_EQ(row.site.chrom, w.chrom);
        EXPECT_EQ(row.site.pos, w.pos) << w.chrom;
        EXPECT_EQ(row.site.allele0, w.ref);
        EXPECT_EQ(row.site.allele1, w.alt);
        EXPECT_EQ(row.values, w.values) << w.chrom << ":" << w.pos;
    }
    // Asking again after the end keeps returning no row, and finished stays set.
    for (int i = 0; i < 2; ++i) {
        auto end = next_vcf_row_f32(*s);
        ASSERT_TRUE(end.ok());
        EXPECT_FALSE(end->has_value());
        EXPECT_TRUE(s->finished);
    }
}

TEST(Vcf, HeaderErrors) {
    TempDir dir;
    const std::string p = dir.file("h.vcf");
    struct Case {
        std::string text, msg;
    };
    // A data line before any #CHROM line and an empty file both lack the header. A #CHROM line
    // with no sample columns, or only empty ones, is too short. Invalid UTF-8 in a meta line is
    // reported while opening.
    const std::vector<Case> cases = {
        {"##meta\n1\t2\t.\tA\tG\t.\t.\t.\tGT\t0/1\n", std::string(kMsgNoVcfHeader)},
        {"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\n", std::string(kMsgVcfHeaderShort)},
        {"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t\t\n", std::string(kMsgVcfHeaderShort)},
        {"", std::string(kMsgNoVcfHeader)},
        {"##\xff\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\n", std::string(kMsgInvalidUtf8)},
    };
    for (const auto& c : cases) {
        write_file(p, c.text);
        EXPECT_EQ(err(open_vcf_stream(p)), c.msg) << c.text;
    }
    write_file(p, "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tonly\n");
    auto one = open_vcf_stream(p);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->sample_ids, std::vector<std::string>{"only"});
}

TEST(Vcf, TruncatedGzipRaisesFromTheRowReader) {
    TempDir dir;
    std::string text = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\tb\n";
    // The 20000 rows span several 65280-byte members; dropping the last 100 bytes cuts inside the
    // last member, so opening succeeds and the row reader must surface the gzip error as an IO
    // error.
    for (int i = 0; i < 20000; ++i) text += "1\t" + std::to_string(i + 1) + "\t.\tA\tG\t.\t.\t.\tGT\t0/1\t1/1\n";
    const std::string gz = gzip_members(text, 65280);
    const std::string p = dir.file("t.vcf.gz");
    write_file(p, gz.substr(0, gz.size() - 100));
    auto s = open_vcf_stream(p);
    ASSERT_TRUE(s.ok()) << err(s);
    GenoRow row;
    size_t rows = 0;
    for (;;) {
        auto got = next_vcf_row_f32(*s, row);
        if (!got.ok()) {
            EXPECT_EQ(got.error().display_text(), kMsgGzipTruncated);
            EXPECT_EQ(got.error().kind(), ErrorKind::IO);
            break;
        }
        // A clean end before any error would mean the truncation went unnoticed.
        ASSERT_TRUE(*got) << "the truncated file ended without an error after " << rows << " rows";
        ++rows;
    }
    EXPECT_LT(rows, 20000u);
}

// ---- HapMap ---------------------------------------------------------------------------------------------------

TEST(Hapmap, CallsAndAlleles) {
    auto call = [](std::string_view t) -> std::string {
        auto p = decode_hapmap_call(t);
        return p ? std::string{p->first, p->second} : std::string("-");
    };
    // A lone IUPAC code expands to a fixed pair (S gives GC) and a lone base doubles. Case,
    // separators and surrounding spaces are ignored. N, dashes, dots, digit calls and empty text
    // give no pair. The remaining rows pin odd inputs, such as "ACG" giving its first two bases.
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"AA", "AA"}, {"AG", "AG"}, {"GA", "GA"}, {"A", "AA"}, {"R", "AG"}, {"K", "GT"}, {"M", "AC"},
        {"S", "GC"}, {"W", "AT"}, {"Y", "CT"}, {"A/G", "AG"}, {"A|G", "AG"}, {"ag", "AG"}, {" a/g ", "AG"},
        {"NN", "-"}, {"--", "-"}, {"./.", "-"}, {".|.", "-"}, {"N", "-"}, {"na", "-"}, {"0/1", "-"},
        {"", "-"}, {"B", "-"}, {"AN", "-"}, {"A1G", "AG"}, {"ACG", "AC"}, {"N/A/G", "AG"}, {"A/", "-"},
        {"xA/yG", "AG"}};
    for (const auto& [t, w] : calls) EXPECT_EQ(call(t), w) << t;

    auto alleles = [](std::string_view column, std::vector<std::string_view> calls_) {
        const auto p = hapmap_line_alleles(column, calls_);
        return std::string{p.first, p.second};
    };
    // Taken from the alleles column, order is kept and alleles after the second are dropped. A
    // column naming one distinct base pairs it with C, or with A when the base is C.
    const std::vector<std::pair<std::string, std::string>> columns = {
        {"A/G", "AG"}, {"G/A", "GA"}, {"a/g", "AG"}, {"A", "AC"}, {"C", "CA"}, {"A/A", "AC"}, {"AT", "AT"},
        {"A/-", "AC"}, {"A/C/G", "AC"}, {"A,T", "AT"}, {" g ; t ", "GT"}};
    for (const auto& [c, w] : columns) EXPECT_EQ(alleles(c, {}), w) << c;
    // Columns that fall back to the calls.
    for (const std::string c : {"A/N", "N/N", "R", "ACG", ""}) {
        // When the column gives no usable pair, the calls decide: AA and AG give AG, TT alone
        // gives T paired with A, and with no usable calls the result is AC.
        EXPECT_EQ(alleles(c, {"NN", "AA", "AG"}), "AG") << c;
        EXPECT_EQ(alleles(c, {"NN", "TT"}), "TA") << c;
        EXPECT_EQ(alleles(c, {"NN"}), "AC") << c;
        EXPECT_EQ(alleles(c, {}), "AC") << c;
    }
}

TEST(Hapmap, StreamRows) {
    TempDir dir;
    const std::string p = dir.file("h.hmp.txt");
    const std::string head = "rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode";
    // Comment and blank lines before the header are skipped; the header has eleven fixed columns
    // before the sample names.
    std::string t = "# comment\n\n" + head + "\ts1\ts2\ts3\ts4\n";
    t += "r1\tA/G\t1\t100\t+\tNA\tNA\tNA\tNA\tNA\tNA\tAA\tAG\tGG\tNN\n";
    t += "r2\tG/A\t1\t+200\t+\tNA\tNA\tNA\tNA\tNA\tNA\tAA\tAG\tGG\tR\n";
    t += "r3\tA/C/G\tchr2\tx\t+\tNA\tNA\tNA\tNA\tNA\tNA\tGG\tAG\tAC\tCC\n";
    t += "#later comment\n";
    t += "r4 N 3 7 + NA NA NA NA NA NA NN TT\n";                            // blanks, fewer calls, fallback alleles
    t += "r5\tA/G\t4\t9\t+\tNA\tNA\tNA\tNA\tNA\tNA\t\tAG\t\tA\n";            // empty tab fields keep their place
    t += "r6\tA/T\t5\t1\t+\tNA\tNA\tNA\tNA\tNA\tNA\n";                       // exactly 11 fields
    t += "r7\tA/T\t5\t2\t+\tNA\tNA\tNA\tNA\tNA\n";                           // 10 fields: skipped
    t += "r8\tA/G\t6\t3\t+\tNA\tNA\tNA\tNA\tNA\tNA\tA\xff\tAG\tAG\tAG\n";  // not UTF-8: skipped
    t += "r9\tA/G\t6\t4\t+\tNA\tNA\tNA\tNA\tNA\tNA\tag\tA\tG\t0/1\n";
    // Values count copies of allele1. So r2 (G/A) turns AA into 2, and r3 keeps only A and C,
    // which makes GG and AG missing. r4 is space-separated with an N alleles column, so its
    // alleles come from its calls. A non-numeric position (x) reads as 0.
    write_file(p, t);
    auto s = open_hapmap_stream(p);
    ASSERT_TRUE(s.ok()) << err(s);
    EXPECT_EQ(s->sample_ids, (std::vector<std::string>{"s1", "s2", "s3", "s4"}));
    struct Want {
        std::string chrom;
        int32_t pos;
        std::string a0, a1;
        std::vector<float> values;
    };
    const std::vector<Want> want = {
        {"1", 100, "A", "G", {0, 1, 2, -9}},  {"1", 200, "G", "A", {2, 1, 0, 1}},
        {"chr2", 0, "A", "C", {-9, -9, 1, 2}}, {"3", 7, "T", "A", {-9, 0, -9, -9}},
        {"4", 9, "A", "G", {-9, 1, -9, 0}},   {"5", 1, "A", "T", {-9, -9, -9, -9}},
        {"6", 4, "A", "G", {1, 0, 2, -9}},
    };
    GenoRow row;
    for (const auto& w : want) {
        auto got = next_hapmap_row_f32(*s, row);
        ASSERT_TRUE(got.ok() && *got) << err(got);
        EXPECT_EQ(row.site.chrom, w.chrom);
        EXPECT_EQ(row.site.pos, w.pos);
        EXPECT_EQ(row.site.allele0, w.a0) << w.chrom;
        EXPECT_EQ(row.site.allele1, w.a1) << w.chrom;
        EXPECT_EQ(row.values, w.values) << w.chrom << ":" << w.pos;
    }
    auto end = next_hapmap_row_f32(*s);
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());

    // A file of comments has no header, and a header without sample columns is too short.
    write_file(p, "# only\n#comments\n");
    EXPECT_EQ(err(open_hapmap_stream(p)), kMsgNoHapmapHeader);
    write_file(p, head + "\n");
    EXPECT_EQ(err(open_hapmap_stream(p)), kMsgHapmapHeaderShort);
}

// ---- site tables ----------------------------------------------------------------------------------------------

namespace {
// Builds binary fixtures: raw appends bytes as they are, and le appends the low sizeof(T) bytes of
// v, least significant first.
struct Bytes {
    std::string s;
    Bytes& raw(std::string_view v) {
        s.append(v);
        return *this;
    }
    template <class T>
    Bytes& le(T v) {
        for (size_t i = 0; i < sizeof(T); ++i) s.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
        return *this;
    }
};

std::string sites_text(const Result<std::vector<BimSite>>& r) {
    if (!r.ok()) return "ERROR: " + r.error().display_text();
    std::string s;
    for (const auto& b : *r) s += b.chrom + " " + std::to_string(b.pos) + " " + b.allele0 + " " + b.allele1 + ";";
    return s;
}

// A TQBSIT02 file: header (dictionary offset from the records' length unless given), records, dictionary.
std::string sit02(uint64_t n_records, uint32_t n_chroms, const std::string& records, const std::string& dict,
                  std::optional<uint64_t> dict_off = std::nullopt, uint16_t version = 1) {
    // Header layout is an 8-byte magic, then u16 version, u16, u64 record count, u32 chromosome
    // count, u64 dictionary offset and u32. That makes 36 bytes, so by default the dictionary
    // starts right after the records.
    Bytes b;
    b.raw("TQBSIT02").le<uint16_t>(version).le<uint16_t>(0xBEEF).le<uint64_t>(n_records).le<uint32_t>(n_chroms);
    b.le<uint64_t>(dict_off.value_or(36 + records.size())).le<uint32_t>(7);
    return b.s + records + dict;
}
std::string sit02_record(uint32_t code, uint8_t kind, int32_t pos, uint16_t n0, std::string a0, uint16_t n1,
                         std::string a1) {
    // A record is a u32 chromosome code, a u8 kind, a u32, a u32 position, then each allele as a
    // u16 length and its packed payload; the fixed part before the first length is 13 bytes.
    Bytes b;
    b.le<uint32_t>(code).le<uint8_t>(kind).le<uint32_t>(0xFFFFFFFF).le<uint32_t>(static_cast<uint32_t>(pos));
    b.le<uint16_t>(n0).raw(a0).le<uint16_t>(n1).raw(a1);
    return b.s;
}
// A dictionary entry is a u16 name length followed by the name bytes.
std::string dict_entry(std::string name) { return Bytes().le<uint16_t>(static_cast<uint16_t>(name.size())).raw(name).s; }
}  // namespace

TEST(SiteTables, Sit02) {
    TempDir dir;
    const std::string p = dir.file("s.bsite");
    // The three records take 20, 18 and 19 bytes, so record 3 alone is recs.substr(38, 19), whose
    // code 1 is out of range with one dictionary entry.
    const std::string recs = sit02_record(0, 0, 100, 3, "\x10\x02", 1, "\x03") +
                             sit02_record(0, 1, -7, 0, "", 2, "\x07") +
                             sit02_record(1, 2, 5, 1, "\x02", 1, "\x01");
    const std::string dict = dict_entry("chr1") + dict_entry("c\xff" "2");
    write_file(p, sit02(3, 2, recs, dict));
    // The expected names show the kind choosing how each record's chromosome text is built, and
    // the invalid byte in the second dictionary name replaced by U+FFFD (EF BF BD).
    EXPECT_EQ(sites_text(read_binary_site_file(p)),
              "chr1_1 100 ATC G;chr1_2 -7 N NA;c\xEF\xBF\xBD" "2 5 C T;");

    struct Case {
        std::string bytes, msg;
    };
    const std::string pt = p;
    // The truncations stop just inside each part of record 1. At 14 bytes the allele0 length is
    // half there, at 16 its payload, at 18 the allele1 length, and at 19 its payload is missing.
    // 32 bytes is record 1 plus 12 of record 2's 13 header bytes. Offsets 35 and 37 sit one byte
    // either side of 36.
    const std::vector<Case> cases = {
        {sit02(0, 0, "", ""), ""},
        {sit02(0, 0, "", "").substr(0, 35), "failed to read bsite header " + pt},
        {"TQBSIT02" + std::string(28, '\0'), "unsupported bsite version 0 in " + pt + " (expect 1)"},
        {sit02(0, 0, "", "", std::nullopt, 2), "unsupported bsite version 2 in " + pt + " (expect 1)"},
        {sit02(0, 0, "", "", 35), "invalid bsite dictionary offset in " + pt + ": 35"},
        {sit02(0, 0, "", "", 37), "invalid bsite dictionary offset in " + pt + ": 37"},
        {sit02(1, 0, "", ""), "bsite truncated at record 1 header in " + pt},
        {sit02(2, 1, recs.substr(0, 32), dict_entry("x")), "bsite truncated at record 2 header in " + pt},
        {sit02(1, 1, recs.substr(0, 14), dict_entry("x")), "bsite truncated at record 1 allele0 length in " + pt},
        {sit02(1, 1, recs.substr(0, 16), dict_entry("x")), "bsite truncated at record 1 allele0 payload in " + pt},
        {sit02(1, 1, recs.substr(0, 18), dict_entry("x")), "bsite truncated at record 1 allele1 length in " + pt},
        {sit02(1, 1, recs.substr(0, 19), dict_entry("x")), "bsite truncated at record 1 allele1 payload in " + pt},
        {sit02(1, 2, recs.substr(0, 20), dict_entry("x")), "bsite chromosome dictionary truncated at entry 1 in " + pt},
        {sit02(1, 1, recs.substr(0, 20), dict_entry("xyz").substr(0, 4)),
         "bsite chromosome name truncated at entry 0 in " + pt},
        {sit02(1, 1, recs.substr(38, 19), dict_entry("x")), "bsite chromosome code out of range at row 1 in " + pt},
        // A header claiming 2^64 - 1 records fails at the first missing record, not by reserving them.
        {sit02(~uint64_t{0}, 0, recs.substr(0, 20), ""), "bsite truncated at record 2 header in " + pt},
    };
    for (const auto& c : cases) {
        write_file(p, c.bytes);
        const std::string got = sites_text(read_binary_site_file(p));
        if (c.msg.empty()) EXPECT_EQ(got, "");
        else EXPECT_EQ(got, "ERROR: " + c.msg);
    }
    // A file without this magic is parsed as a text table, which rejects these bytes as a
    // malformed line.
    write_file(p, "TQBSIT03" + std::string(40, '\0'));  // another magic: a text table
    EXPECT_EQ(sites_text(read_binary_site_file(p)).rfind("ERROR: Malformed site line", 0), 0u);
}

TEST(SiteTables, Site1Kmers) {
    TempDir dir;
    const std::string p = dir.file("k.bsite");
    // The header is the magic, a u64 record count and a second u64, 24 bytes in all. Each record
    // is a u16 k-mer length and a packed payload: 2 bytes for length 5, 1 byte for length 1. Bytes
    // after the last record are ignored.
    auto header = [](uint64_t n) { return Bytes().raw("TQBSITE1").le<uint64_t>(n).le<uint64_t>(99).s; };
    write_file(p, header(2) + Bytes().le<uint16_t>(5).raw("\xE4\x01").le<uint16_t>(1).raw("\x03").s + "tail");
    EXPECT_EQ(sites_text(read_binary_site_file(p)), "KMER 1 N ATCGT;KMER 2 N G;");
    const std::string pt = p;
    const std::string eof = "failed to fill whole buffer";
    struct Case {
        std::string bytes, msg;
    };
    // The huge count fails on the first short payload instead of reserving room up front, the same
    // guard as in the TQBSIT02 cases.
    const std::vector<Case> cases = {
        {header(1).substr(0, 20), "failed to read binary site header " + pt + ": " + eof},
        {header(1), "binary site truncated at record 1 in " + pt + ": " + eof},
        {header(1) + "\x05", "binary site truncated at record 1 in " + pt + ": " + eof},
        {header(1) + Bytes().le<uint16_t>(0).s, "invalid zero-length k-mer at record 1 in " + pt},
        {header(~uint64_t{0}) + Bytes().le<uint16_t>(5).raw("\xE4").s,
         "binary site payload truncated at record 1 in " + pt + ": " + eof},
    };
    for (const auto& c : cases) {
        write_file(p, c.bytes);
        EXPECT_EQ(sites_text(read_binary_site_file(p)), "ERROR: " + c.msg);
    }
}

TEST(SiteTables, TextTables) {
    TempDir dir;
    const std::string p = dir.file("s.site.tsv");
    const std::string pt = p;
    struct Case {
        std::string text, want;
    };
    // A header row is recognised by column names in any order and several spellings; otherwise
    // columns are positional. Six columns put the position fourth and the alleles last, and commas
    // with spaces and semicolons also separate fields. A header of unrecognised names is taken as
    // data, so "pos" fails as a position.
    const std::vector<Case> cases = {
        {"CHROM\tPOS\tREF\tALT\n1\t100\tA\tG\n", "1 100 A G;"},
        {"chr pos a0 a1\n1 100 A G\n", "1 100 A G;"},
        {"Alt,ID,Chromosome,BP,Ref\nG,x,2,7,A\n", "2 7 A G;"},
        {"1\t100\tA\tG\r\n\n  \n2\t-3\tC\tT", "1 100 A G;2 -3 C T;"},
        {"1 + 0 100 A G\n2 - 0 200 C T\n", "1 100 A G;2 200 C T;"},
        {"1,100,A,G\n2, 200, C, T\n", "1 100 A G;2 200 C T;"},
        {"1;100;A;G\n", "1 100 A G;"},
        {"chrom\tpos\tx\ty\n1\t100\tA\tG\n", "ERROR: invalid position at " + pt + ":1 -> pos"},
        {"1\t100\tA\n", "ERROR: Malformed site line at " + pt + ":1: 1\t100\tA"},
        {"1\t1e5\tA\tG\n", "ERROR: invalid position at " + pt + ":1 -> 1e5"},
        {"", "ERROR: no site rows found in " + pt},
        {"chr\tpos\tref\talt\n\n", "ERROR: no site rows found in " + pt},
        {"1\t5\tA\tG\n\xff\n", "ERROR: " + pt + ":2: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        write_file(p, c.text);
        EXPECT_EQ(sites_text(read_binary_site_file(p)), c.want) << c.text;
    }
    EXPECT_EQ(sites_text(read_binary_site_file(dir.file("none"))), "ERROR: No such file or directory (os error 2)");
}

TEST(SiteTables, SplitMatrixLine) {
    auto split = [](std::string_view line, std::string_view d) {
        std::vector<std::string_view> f;
        split_matrix_line(line, d, f);
        std::string s;
        for (auto x : f) s += "[" + std::string(x) + "]";
        return s;
    };
    // With no delimiter, spaces, tabs, commas, semicolons and Unicode spaces all split. A given
    // delimiter splits in addition to whitespace only, so ';' stays inside "NA;.". Runs of
    // separators never make empty fields, and spaces after a delimiter are dropped.
    EXPECT_EQ(split("1 2\t3,NA;.", ""), "[1][2][3][NA][.]");
    EXPECT_EQ(split("1 2\t3,NA;.", ","), "[1][2][3][NA;.]");
    EXPECT_EQ(split("1,,2", ","), "[1][2]");
    EXPECT_EQ(split("1,,2", ""), "[1][2]");
    EXPECT_EQ(split("a, b,,c", ","), "[a][b][c]");
    EXPECT_EQ(split("a\t\tb,c", "\t"), "[a][b,c]");
    EXPECT_EQ(split("a\xc2\xa0" "b\xe3\x80\x80" "c", ""), "[a][b][c]");  // U+00A0, U+3000
    EXPECT_EQ(split("a\xc2\xa7" "b|c", "\xc2\xa7"), "[a][b|c]");         // a non-ASCII delimiter
    EXPECT_EQ(split("a|b c", "|"), "[a][b][c]");
}

// ---- bin header -----------------------------------------------------------------------------------------------

TEST(BinFormat, Header) {
    auto hdr = [](uint64_t rows, uint64_t n) {
        const auto h = encode_bin_header(rows, n);
        return std::string(h.begin(), h.end());
    };
    auto check = [](const std::string& bytes) -> std::string {
        auto r = read_bin_header(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        if (!r.ok()) return r.error().text();
        return std::to_string(r->n_rows) + "x" + std::to_string(r->n_samples) + "@" + std::to_string(r->payload_offset);
    };
    // The header is 32 bytes and the payload starts right after it; rows times bin_row_bytes(n)
    // bytes must follow, and further bytes after them are accepted.
    EXPECT_EQ(check(hdr(0, 1)), "0x1@32");
    // Three rows of 9 samples take 3 * 2 = 6 payload bytes, so six bytes plus trailing data pass,
    // while five fail as truncated below.
    EXPECT_EQ(check(hdr(3, 9) + std::string(6, '\x01') + "trailing"), "3x9@32");
    std::string reserved = hdr(1, 8) + "x";
    // Byte 24 lies inside the 32-byte header, yet changing it still passes.
    reserved[24] = 5;
    EXPECT_EQ(check(reserved), "1x8@32");
    EXPECT_EQ(check(hdr(0, 1).substr(0, 31)), kMsgBinTooSmall);
    EXPECT_EQ(check("TQBIN002" + hdr(0, 1).substr(8)), kMsgBinBadMagic);
    EXPECT_EQ(check(hdr(0, 0)), kMsgBinZeroSamples);
    EXPECT_EQ(check(hdr(3, 9) + std::string(5, '\0')), kMsgBinTruncated);
    // The three huge row counts separate three cases: a data size that overflows, one that fits
    // but exceeds the bytes present, and a total that overflows once the header is added.
    EXPECT_EQ(check(hdr(~uint64_t{0}, 64)), kMsgBinDataOverflow);
    EXPECT_EQ(check(hdr(~uint64_t{0} / 2, 8)), kMsgBinTruncated);
    EXPECT_EQ(check(hdr(~uint64_t{0} - 10, 8)), kMsgBinFileOverflow);
    EXPECT_EQ(bin_row_bytes(9), 2u);
}
