// The PLINK stream core: FAM/BIM/BED readers, row streaming over whole-file and windowed maps, the mapping layer,
// and the row quality control (none of it has a Python entry of its own).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/mmap.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfcore/qc.hpp"

#include "testing.hpp"

using namespace tavrel;
using tavrel::testing::TempDir;
using tavrel::testing::write_file;
namespace fs = std::filesystem;

namespace {


// Exercises the PLINK reading core on small files built in a temporary directory. bed_bytes and
// write_fileset produce matching FAM, BIM and BED files, and random_rows fills packed rows that
// depend only on the seed. The tests go from the bottom up: first file mappings and how they react
// to a file shrinking or growing. Next come FAM and BIM text parsing and the BED header checks.
// Then row decoding through whole-file and windowed streams. Last are the per-row quality control
// and the linear-model preparation built on those streams. Errors are compared by exact text
// through err, which turns a success into "<ok>" so an unexpected success shows in the failure
// message.
std::string bed_bytes(const std::vector<std::vector<uint8_t>>& rows) {
    std::string s = "\x6C\x1B\x01";
    for (const auto& r : rows) s.append(reinterpret_cast<const char*>(r.data()), r.size());
    return s;
}

// A fileset of n samples and the given packed rows; BIM lines "1 snp{i} 0 {i+1} A G".
std::string write_fileset(const TempDir& dir, const std::string& name, uint64_t n,
                          const std::vector<std::vector<uint8_t>>& rows) {
    const std::string prefix = dir.file(name);
    std::string fam, bim;
    // Sample k gets family F{k} and sample id S{k}, so readers report the ids S0, S1 and so on in
    // order.
    for (uint64_t k = 0; k < n; ++k) fam += "F" + std::to_string(k) + " S" + std::to_string(k) + " 0 0 1 -9\n";
    for (size_t i = 0; i < rows.size(); ++i)
        bim += "1\tsnp" + std::to_string(i) + "\t0\t" + std::to_string(i + 1) + "\tA\tG\n";
    write_file(prefix + ".fam", fam);
    write_file(prefix + ".bim", bim);
    write_file(prefix + ".bed", bed_bytes(rows));
    return prefix;
}

// Each byte takes the low eight bits of an mt19937 draw, so the same seed always yields the same
// rows.
std::vector<std::vector<uint8_t>> random_rows(size_t m, size_t bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<uint8_t>> rows(m, std::vector<uint8_t>(bytes));
    for (auto& r : rows)
        for (auto& b : r) b = static_cast<uint8_t>(rng());
    return rows;
}

template <class T>
std::string err(const Result<T>& r) {
    return r.ok() ? std::string("<ok>") : r.error().text();
}

}  // namespace

// ---- mapping layer ----------------------------------------------------------------------------------------------

TEST(MappedView, RangesStayInsideTheFile) {
    TempDir dir;
    const std::string path = dir.file("f.bin");
    std::string content(10000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    write_file(path, content);
    auto f = ReadOnlyFile::open(path);
    ASSERT_TRUE(f.ok());
    // The view covers file bytes 4099 to 9098. at() takes file offsets, not offsets into the view,
    // and returns null unless the whole range lies inside the view.
    auto v = map_file_range(*f, 4099, 5000);  // unaligned offset
    ASSERT_TRUE(v.ok()) << err(v);
    EXPECT_EQ(v->size(), 5000u);
    EXPECT_EQ(std::memcmp(v->data(), content.data() + 4099, 5000), 0);
    EXPECT_EQ(v->at(4099, 5000), v->data());
    EXPECT_EQ(v->at(4098, 1), nullptr);
    EXPECT_EQ(v->at(9000, 100), nullptr);  // reaches byte 9100 > 9099
    EXPECT_NE(v->at(9098, 1), nullptr);
    EXPECT_EQ(err(map_file_range(*f, 9000, 1001)), "mapped range end 10001 exceeds the file length 10000");
    // A zero-length range exactly at the file end is accepted and gives an empty view.
    auto empty = map_file_range(*f, 10000, 0);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    auto whole = map_whole_file(*f);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->size(), 10000u);
    // Closing the file does not unmap the view, which stays readable afterwards.
    f->close();
    EXPECT_EQ(whole->data()[9999], static_cast<uint8_t>(content[9999]));  // the view outlives its file
    EXPECT_EQ(err(ReadOnlyFile::open(dir.file("missing"))), "No such file or directory (os error 2)");
}

TEST(MappedView, AFileShrinkingUnderAViewReadsZerosAndIsReported) {
    TempDir dir;
    const std::string path = dir.file("s.bin");
    write_file(path, std::string(5 * 4096, '\x5a'));
    auto f = ReadOnlyFile::open(path);
    ASSERT_TRUE(f.ok());
    auto v = map_whole_file(*f);
    ASSERT_TRUE(v.ok());
    // The window covers file bytes 4103 to 16390 and starts inside the second page.
    auto window = map_file_range(*f, 4096 + 7, 3 * 4096);
    ASSERT_TRUE(window.ok());
    EXPECT_TRUE(v->check_intact().ok());
    // The file is cut to 4196 bytes, inside its second page.
    fs::resize_file(path, 4096 + 100);
    // The page holding the new end stays mapped (zeros after the end, no fault): the size check sees the cut. The
    // pages after it fault; the faults are taken on another thread, as pool workers take them.
    uint64_t sum = 0;
    std::thread reader([&] {
        for (size_t i = 0; i < v->size(); ++i) sum += v->data()[i];
    });
    reader.join();
    // Only the 4196 bytes still in the file add to the sum; everything past the new end reads as
    // zero.
    EXPECT_EQ(sum, uint64_t{0x5a} * (4096 + 100));
    // The faults on the whole-file view mark it lost. The window was never read, so it is not
    // lost, yet its size check still sees the cut.
    EXPECT_TRUE(v->lost());
    const std::string changed = path + " changed size while being read";
    EXPECT_EQ(err(v->check_intact()), changed);
    EXPECT_FALSE(window->lost());
    EXPECT_EQ(err(window->check_intact()), changed);
    // A window made past the new end is refused, or lost from the start when the caller asks for that.
    EXPECT_EQ(err(map_file_range(*f, 4096, 4096)), "mapped range end 8192 exceeds the file length 4196");
    // With MarkLost, a range past the end is mapped anyway and is lost from the start; its bytes
    // read as zero.
    auto lost = map_file_range(*f, 4096, 4096, MapAccess::Sequential, MapPastEnd::MarkLost);
    ASSERT_TRUE(lost.ok());
    EXPECT_TRUE(lost->lost());
    EXPECT_EQ(lost->data()[4000], 0);
    EXPECT_EQ(err(lost->check_intact()), changed);
    // A read below the view's last page is checked by a probe of that page instead of the file size: a cut inside
    // the last page leaves the bytes before it intact, a cut below it makes the probe fault.
    const std::string q = dir.file("q.bin");
    write_file(q, std::string(5 * 4096, '\x01'));
    auto fq = ReadOnlyFile::open(q);
    ASSERT_TRUE(fq.ok());
    auto vq = map_whole_file(*fq);
    ASSERT_TRUE(vq.ok());
    // The view is 5 * 4096 bytes, so asking about everything below its length passes while the
    // file is whole.
    EXPECT_TRUE(vq->check_intact_below(5 * 4096).ok());
    fs::resize_file(q, 4 * 4096 + 100);
    // After the cut to 16484 bytes, every byte below 16384 is still in the file, so the probe
    // succeeds and the view is not marked lost.
    EXPECT_TRUE(vq->check_intact_below(4 * 4096).ok());
    EXPECT_FALSE(vq->lost());
    // One byte more reaches into the page that holds the cut, so the check reports the change.
    EXPECT_EQ(err(vq->check_intact_below(4 * 4096 + 1)), q + " changed size while being read");
    fs::resize_file(q, 100);
    // A cut to 100 bytes lies below the probed page, so the probe faults and marks the view lost.
    EXPECT_EQ(err(vq->check_intact_below(4096)), q + " changed size while being read");
    EXPECT_TRUE(vq->lost());
    // A file that grows leaves its views intact.
    write_file(path, std::string(6 * 4096, '\x01'));
    auto f2 = ReadOnlyFile::open(path);
    ASSERT_TRUE(f2.ok());
    auto v2 = map_whole_file(*f2);
    ASSERT_TRUE(v2.ok());
    {
        // Appending one byte grows the file past the mapped length, and the check does not treat
        // growth as a change.
        std::FILE* out = std::fopen(path.c_str(), "ab");
        ASSERT_NE(out, nullptr);
        std::fputc(1, out);
        std::fclose(out);
    }
    EXPECT_TRUE(v2->check_intact().ok());
}

// ---- FAM and BIM ------------------------------------------------------------------------------------------------

TEST(PlinkText, LineCountsAndTheBimCountCheck) {
    TempDir dir;
    const std::string p = dir.file("c");
    const std::pair<std::string, uint64_t> cases[] = {
        {"", 0},        {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"a\r\nb\r\n", 2},
        {"\n\n", 2}, {std::string(3 << 20, '\n'), 3 << 20}};  // more than one read buffer
    // A last line without a newline counts, CRLF counts once, and empty lines count, so two
    // newlines give two lines.
    for (const auto& [text, lines] : cases) {
        write_file(p + ".bim", text);
        auto n = count_file_lines(p + ".bim");
        ASSERT_TRUE(n.ok()) << err(n);
        EXPECT_EQ(*n, lines) << text.size();
    }
    // The .bim left by the loop holds 3 << 20 = 3145728 lines, which must equal the BED row count
    // given.
    EXPECT_TRUE(check_bim_line_count(p, 3u << 20).ok());
    EXPECT_EQ(err(check_bim_line_count(p, 5)), "BED/BIM SNP count mismatch: bed=5, bim=3145728");
    fs::remove(p + ".bim");
    // With no BIM file present the count check passes.
    EXPECT_TRUE(check_bim_line_count(p, 5).ok());
}

TEST(PlinkText, FamIdentifiersAndCounts) {
    TempDir dir;
    const std::string p = dir.file("a");
    // Fields split on spaces and tabs, CRLF and leading blanks are accepted, and the second field
    // is taken as the sample id.
    write_file(p + ".fam", "F1 S1 0 0 1 -9\r\nF2\tS2\n  F3  S3");
    auto ids = read_fam_sample_ids(p);
    ASSERT_TRUE(ids.ok()) << err(ids);
    EXPECT_EQ(*ids, (std::vector<std::string>{"S1", "S2", "S3"}));

    write_file(p + ".fam", "F1 S1\n\nF2 S2\n");
    // An empty line in the middle fails the id reader, which quotes the empty line. The sample
    // counter skips that line and finds two samples.
    EXPECT_EQ(err(read_fam_sample_ids(p)), "Malformed FAM line: ");
    auto n = count_fam_samples(p);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 2u);
    write_file(p + ".fam", "S1\n");
    EXPECT_EQ(err(read_fam_sample_ids(p)), "Malformed FAM line: S1");
    write_file(p + ".fam", " \n\t\n");
    // Lines holding only whitespace are not samples, so the counter reports zero.
    EXPECT_EQ(err(count_fam_samples(p)), "FAM contains zero samples");
    write_file(p + ".fam", "");
    // An empty file is no error for the id reader: it returns an empty list.
    ASSERT_TRUE(read_fam_sample_ids(p).ok());
    EXPECT_TRUE(read_fam_sample_ids(p)->empty());
    EXPECT_EQ(err(read_fam_sample_ids(dir.file("none"))), "No such file or directory (os error 2)");
}

TEST(PlinkText, BimSites) {
    TempDir dir;
    const std::string path = dir.file("a.bim");
    write_file(path,
               "chr1 rs1 0 +120 A G extra\r\n"
               "X\trs2 0.5\t-5 C T\n"
               "MT rs3 0 12abc A C\n"
               "1 rs4 0 3000000000 A C\n"
               "1 rs5 0 - A C\n"
               "1 rs6 0 1e5 A C\n"
               "1 rs7 0 +-5 A C\n"
               "1 rs8 0 2147483647 A C\n"
               "1 rs9 0 -2147483648 AT -\n"
               "1 rs10 0 000000000000120 A C\n"
               "1 rs11 0 -0000000000002147483648 A C\n"
               "1 rs12 0 00000000002147483648 A C");
    auto sites = read_bim_sites(path);
    ASSERT_TRUE(sites.ok()) << err(sites);
    ASSERT_EQ(sites->size(), 12u);
    // Leading zeros do not count against the range: only the value does.
    const std::vector<int32_t> pos = {120, -5, 0, 0, 0, 0, 0, 2147483647, -2147483647 - 1, 120, -2147483647 - 1, 0};
    // A position that is not a plain signed decimal within int32 reads as 0 instead of failing the
    // file. Examples are 12abc, 3000000000, '-', 1e5, +-5 and 2147483648. A single leading '+' is
    // allowed.
    for (size_t i = 0; i < pos.size(); ++i) EXPECT_EQ((*sites)[i].pos, pos[i]) << i;
    // Columns past the sixth, such as "extra" on the first line, are ignored.
    EXPECT_EQ((*sites)[0].chrom, "chr1");
    EXPECT_EQ((*sites)[1].chrom, "X");
    EXPECT_EQ((*sites)[2].chrom, "MT");
    EXPECT_EQ((*sites)[1].allele0, "C");
    EXPECT_EQ((*sites)[1].allele1, "T");
    EXPECT_EQ((*sites)[8].allele0, "AT");

    write_file(path, "1 rs1 0 5 A G\n1 rs2 0 6 A\n");
    // A line with five fields is an error naming the file, the 1-based line number and the line
    // itself.
    EXPECT_EQ(err(read_bim_sites(path)), "Malformed BIM line at " + path + ":2: 1 rs2 0 6 A");
    write_file(path, "1 rs1 0 5 A G\n1 rs2 0 6 A \xff\n");
    // Invalid UTF-8 is reported with path and line number but without the line text.
    EXPECT_EQ(err(read_bim_sites(path)), path + ":2: stream did not contain valid UTF-8");
    write_file(path, "");
    ASSERT_TRUE(read_bim_sites(path).ok());
    EXPECT_TRUE(read_bim_sites(path)->empty());
}

TEST(PlinkBed, PayloadChecks) {
    TempDir dir;
    const std::string p = dir.file("b");
    EXPECT_EQ(err(open_bed_payload(p, 0)), "BED sample count is zero");  // before the file is looked for
    EXPECT_EQ(err(open_bed_payload(p, 5)), "No such file or directory (os error 2)");
    write_file(p + ".bed", "\x6C\x1B\x01");
    // Seventeen samples need ceil(17 / 4) = 5 bytes per row, at four 2-bit codes per byte. A
    // header with no rows opens with zero SNPs.
    auto empty = open_bed_payload(p, 17);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->n_snps, 0u);
    EXPECT_EQ(empty->bytes_per_snp, 5u);
    write_file(p + ".bed", "\x6C\x1B");
    // The file must hold at least the three header bytes.
    EXPECT_EQ(err(open_bed_payload(p, 5)), "BED too small");
    write_file(p + ".bed", std::string("\x6C\x1B\x00", 3));
    // A third header byte of 0 is refused.
    EXPECT_EQ(err(open_bed_payload(p, 5)), "Only SNP-major BED supported");
    write_file(p + ".bed", std::string("\x6C\x1B\x01") + std::string(7, '\0'));
    // Five samples take 2 bytes per row, and 7 payload bytes are not a whole number of rows.
    EXPECT_EQ(err(open_bed_payload(p, 5)), "BED payload size mismatch: data_len=7 not divisible by bytes_per_snp=2");
    write_file(p + ".bed", std::string("\x6C\x1B\x01") + std::string(6, '\0'));
    auto ok = open_bed_payload(p, 5);
    ASSERT_TRUE(ok.ok());
    // Six payload bytes make three rows; file_len also counts the 3-byte header.
    EXPECT_EQ(ok->n_snps, 3u);
    EXPECT_EQ(ok->file_len, 9u);
}

// ---- row streaming -----------------------------------------------------------------------------------------------

TEST(BedStream, DecodesRowsAndSubsets) {
    TempDir dir;
    // Pairs after the fifth sample hold garbage (0b111111 in the second byte's upper bits).
    const std::string p = write_fileset(dir, "r", 5, {{0b11100100, 0b00000010}, {0b11100100, 0b11111110}});
    auto r = open_bed_stream(p);
    ASSERT_TRUE(r.ok()) << err(r);
    EXPECT_EQ(r->sample_ids, (std::vector<std::string>{"S0", "S1", "S2", "S3", "S4"}));
    const std::vector<float> want = {0.0f, -9.0f, 1.0f, 2.0f, 1.0f};
    auto row0 = next_bed_row_f32(*r);
    ASSERT_TRUE(row0);
    EXPECT_EQ(row0->values, want);
    // Positions come from the BIM, where row i has position i + 1.
    EXPECT_EQ(row0->site.pos, 1);
    const std::vector<uint64_t> rep = {4, 0, 4};
    // Indices may repeat and come in any order. Sample 4 of row 1 takes the low pair of 0b11111110
    // and reads 1.
    auto row1 = next_bed_row_f32_subset(*r, rep);
    ASSERT_TRUE(row1);
    EXPECT_EQ(row1->values, (std::vector<float>{1.0f, 0.0f, 1.0f}));
    EXPECT_FALSE(next_bed_row_f32(*r));
    EXPECT_EQ(r->cursor, 2u);

    r->cursor = 0;
    const std::vector<uint64_t> bad = {7};
    // An out-of-range sample index yields no row.
    EXPECT_FALSE(next_bed_row_f32_subset(*r, bad));
    EXPECT_EQ(r->cursor, 1u);  // moved past the row anyway
    const std::vector<uint64_t> empty;
    // An empty selection still yields a row, with no values.
    auto none_selected = read_bed_row_f32_at_subset(*r, 1, empty);
    ASSERT_TRUE(none_selected);
    EXPECT_TRUE(none_selected->values.empty());
    auto at1 = read_bed_row_f32_at(*r, 1);
    ASSERT_TRUE(at1);
    EXPECT_EQ(at1->values, want);
    // There is no row 2, so nothing is returned.
    EXPECT_FALSE(read_bed_row_f32_at(*r, 2));
    EXPECT_EQ(r->cursor, 1u);  // indexed reads leave the cursor

    // Folding a copy of the site leaves the reader's sites untouched.
    std::swap(at1->site.allele0, at1->site.allele1);
    EXPECT_EQ(r->sites[1].allele1, "G");
}

TEST(BedStream, SubsetOrderAndIdentity) {
    TempDir dir;
    const std::string p = write_fileset(dir, "s", 3, {{0b00111001}});  // samples: missing, 1, 2
    auto r = open_bed_stream(p);
    ASSERT_TRUE(r.ok());
    const std::vector<uint64_t> rev = {2, 1, 0}, ident = {0, 1, 2};
    EXPECT_EQ(read_bed_row_f32_at_subset(*r, 0, rev)->values, (std::vector<float>{2.0f, 1.0f, -9.0f}));
    EXPECT_EQ(read_bed_row_f32_at_subset(*r, 0, ident)->values, (std::vector<float>{-9.0f, 1.0f, 2.0f}));
    // Only the identity order 0 to n-1 counts as the full selection. The reversed list names every
    // sample but does not count.
    EXPECT_TRUE(is_full_sample_selection(ident, 3));
    EXPECT_FALSE(is_full_sample_selection(rev, 3));
}

TEST(BedStream, OpeningErrors) {
    TempDir dir;
    std::vector<std::vector<uint8_t>> rows(10, std::vector<uint8_t>{0});
    const std::string p = write_fileset(dir, "e", 4, rows);
    std::string bim;
    for (int i = 0; i < 9; ++i) bim += "1 s 0 1 A G\n";
    write_file(p + ".bim", bim);
    // The BED length gives ten one-byte rows for four samples, which must equal the BIM's nine
    // lines.
    EXPECT_EQ(err(open_bed_stream(p)), "BED/BIM SNP count mismatch: bed=10, bim=9");
    EXPECT_EQ(err(open_bed_stream_windowed(p, 0)), "mmap_window_mb must be > 0");
    // An empty FAM is reported as a zero sample count by both openers.
    write_file(p + ".fam", "");
    EXPECT_EQ(err(open_bed_stream(p)), "BED sample count is zero");
    EXPECT_EQ(err(open_bed_stream_windowed(p, 1)), "BED sample count is zero");

    // With no rows the whole-file reader opens and yields nothing, but the windowed reader has no
    // first window to map.
    const std::string z = write_fileset(dir, "z", 4, {});
    auto whole = open_bed_stream(z);
    ASSERT_TRUE(whole.ok());
    EXPECT_FALSE(next_bed_row_f32(*whole));
    EXPECT_EQ(err(open_bed_stream_windowed(z, 1)), "window start SNP out of range");
}

TEST(BedStream, WindowSizes) {
    // The arguments are the window size in MiB and the bytes per row. The result is floor(MiB *
    // 1048576 / bytes), raised to at least 1, so 1048576 / 250 gives 4194 and 1048576 / 2000000
    // gives 1.
    EXPECT_EQ(bed_window_snps(1, 2000000), 1u);
    EXPECT_EQ(bed_window_snps(1, 250), 4194u);
    // 2^44 MiB is 2^64 bytes, which does not fit in 64 bits. The byte count saturates at the
    // maximum before the division.
    EXPECT_EQ(bed_window_snps(17592186044416ULL, 250), std::numeric_limits<uint64_t>::max() / 250);
    // One MiB less still fits, so the byte count is exact: (2^44 - 1) * 1048576 bytes divided by
    // 1.
    EXPECT_EQ(bed_window_snps(17592186044415ULL, 1), 17592186044415ULL * 1048576);
}

TEST(BedStream, WindowedReadingMatchesWholeFile) {
    TempDir dir;
    const uint64_t n = 4000;  // 1000 bytes per row: windows of 1048 rows at 1 MiB
    const auto rows = random_rows(2500, 1000, 5);
    const std::string p = write_fileset(dir, "w", n, rows);
    auto whole = open_bed_stream(p);
    auto win = open_bed_stream_windowed(p, 1);
    ASSERT_TRUE(whole.ok() && win.ok()) << err(win);
    // floor(1048576 / 1000) = 1048 rows per window.
    ASSERT_EQ(win->window_snps, 1048u);
    std::vector<uint64_t> starts;
    for (uint64_t r = 0; r < 2500; ++r) {
        auto a = next_bed_row_f32(*win);
        ASSERT_TRUE(a);
        // Each new window_start seen is recorded once, so the list ends up holding the distinct
        // windows in order.
        if (starts.empty() || starts.back() != win->window_start) starts.push_back(win->window_start);
        // Window mappings start on 4096-byte boundaries, while the rows themselves start at 3 +
        // 1000 * r.
        EXPECT_EQ(win->map_offset % 4096, 0u);
        ASSERT_EQ(a->values, read_bed_row_f32_at(*whole, r)->values) << r;
    }
    EXPECT_EQ(starts, (std::vector<uint64_t>{0, 1048, 2096}));
    // The last window holds the 404 rows left after row 2096.
    EXPECT_EQ(win->window_len, 2500u - 2096u);
    EXPECT_FALSE(next_bed_row_f32(*win));
    // Moving the cursor back starts a window at the row jumped to.
    win->cursor = 0;
    ASSERT_TRUE(next_bed_row_f32(*win));
    EXPECT_EQ(win->window_start, 0u);
    win->cursor = 1500;
    ASSERT_TRUE(next_bed_row_f32(*win));
    // The window starts at the row jumped to and is cut to the 1000 rows remaining.
    EXPECT_EQ(win->window_start, 1500u);
    EXPECT_EQ(win->window_len, 1000u);
    // Random access by index is refused on a windowed reader with InternalFailure.
    EXPECT_THROW(read_bed_row_f32_at(*win, 0), InternalFailure);
    // A whole-file reader has no window size, so remapping it fails.
    const Status st = remap_bed_window(*whole, 3);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "window_snps not set");
}

TEST(BedStream, FileTruncatedWhileWindowedReadsOnAndIsReported) {
    TempDir dir;
    const auto rows = random_rows(2500, 1000, 9);
    const std::string p = write_fileset(dir, "t", 4000, rows);
    auto win = open_bed_stream_windowed(p, 1);
    ASSERT_TRUE(win.ok());
    // The cut keeps the header and the first 1500 rows of 1000 bytes each.
    fs::resize_file(p + ".bed", 3 + 1000 * 1500);
    for (int i = 0; i < 1048; ++i) ASSERT_TRUE(next_bed_row_f32(*win));
    // The first window, rows 0 to 1047, lies below the cut, so no change is seen yet.
    EXPECT_TRUE(win->map.check_intact().ok());
    // The rows past the cut read as zeros, never as a bus error, and the reader's map reports the change, also
    // after it moved on to the last window.
    for (int i = 1048; i < 2500; ++i) ASSERT_TRUE(next_bed_row_f32(*win));
    EXPECT_EQ(win->window_start, 2096u);
    EXPECT_FALSE(next_bed_row_f32(*win));
    EXPECT_EQ(err(win->map.check_intact()), p + ".bed changed size while being read");
}

// ---- row quality control -----------------------------------------------------------------------------------------

namespace {
// Describes one call of qc_dosage_row_f32: the input row, MAF and missing-rate limits, the fill
// and heterozygosity switches and the het threshold. It also holds the expected keep result, the
// row afterwards and whether the alleles were swapped.
struct QcCase {
    std::vector<float> in;
    float maf, max_missing;
    bool fill, het_on;
    float het;
    bool keep;
    std::vector<float> out;  // values afterwards
    // True when a0 ends up as "G", meaning the alleles were swapped by folding.
    bool swapped;
};
}  // namespace

TEST(RowQc, Cases) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Fifty samples with one heterozygote, a heterozygote fraction of 1/50 = 0.02.
    std::vector<float> het_row(50, 0.0f);
    het_row[0] = 1.0f;
    std::vector<float> het_row_out = het_row;
    // An empty row is dropped. One missing value in four is a rate of 0.25, so max_missing 0.2
    // drops the row and 0.25 keeps it. An all-missing row is kept and filled with 0 only when the
    // MAF limit is 0. {2,2,2,1} has frequency 7/8 and folds to 2 - x with its alleles swapped.
    const std::vector<QcCase> cases = {
        {{}, 0, 1, false, false, 0, false, {}, false},
        {{0, 1, 2, -9}, 0, 0.2f, false, false, 0, false, {0, 1, 2, -9}, false},
        {{0, 1, 2, -9}, 0, 0.25f, false, false, 0, true, {0, 1, 2, -9}, false},
        {{-9, -9}, 0, 1, true, false, 0, true, {0, 0}, false},
        {{-9, -9}, 0.01f, 1, true, false, 0, false, {-9, -9}, false},
        {{2, 2, 2, 1}, 0, 1, false, false, 0, true, {0, 0, 0, 1}, true},
        {{0, 0, 0, 0}, 0, 1, false, false, 0, true, {0, 0, 0, 0}, false},
        {{0, 0, 0, 0}, 1e-6f, 1, false, false, 0, false, {0, 0, 0, 0}, false},
        {{0, 0, 2, 0}, 0, 1, false, true, 0.02f, false, {0, 0, 2, 0}, false},
        {{1, 1, 1, 1}, 0, 1, false, true, 0.02f, false, {1, 1, 1, 1}, false},
        {het_row, 0, 1, false, true, 0.02f, true, het_row_out, false},
        {{2, 2, 0, -9}, 0, 1, true, false, 0, true, {0, 0, 2, 2.0f / 3.0f}, true},
        {{2, -1, 0, 0}, 0, 1, true, false, 0, true, {2, 2.0f / 3.0f, 0, 0}, false},
        {{2, nan, 2, 0}, 0, 1, true, false, 0, true, {0, nan, 0, 2}, true},
    };
    // More cases: an all-zero row passes a MAF limit of 0 but not 1e-6. With the het check at
    // 0.02, rows with no heterozygotes or only heterozygotes are dropped, while one in 50 is kept.
    for (size_t i = 0; i < cases.size(); ++i) {
        const QcCase& c = cases[i];
        std::vector<float> v = c.in;
        std::string a0 = "A", a1 = "G";
        // With fill on, -9 and -1 are filled after folding. {2,2,0,-9} folds to {0,0,2} and the
        // gap takes their mean 2/3. A NaN stays in place while the other values of {2,NaN,2,0}
        // still fold.
        EXPECT_EQ(qc_dosage_row_f32(v, a0, a1, c.maf, c.max_missing, c.fill, c.het_on, c.het), c.keep) << i;
        ASSERT_EQ(v.size(), c.out.size());
        for (size_t k = 0; k < v.size(); ++k) {
            // NaN never compares equal, so expected NaNs are matched by isnan instead.
            if (std::isnan(c.out[k])) EXPECT_TRUE(std::isnan(v[k])) << i;
            else EXPECT_EQ(v[k], c.out[k]) << i << " " << k;
        }
        EXPECT_EQ(a0 == "G", c.swapped) << i;
    }
}

TEST(RowQc, LinearModelPreparationAndSnpRule) {
    TempDir dir;
    // Samples 0, 1, 2, 2 (codes 00, 10, 11, 11); sites with various alleles.
    const std::string p = write_fileset(dir, "lm", 4, {{0b11111000}, {0b11111000}, {0b11111000}});
    // The first site's allele is a lowercase "a" with extra blanks around G. The second has a
    // two-letter allele and the third uses N.
    write_file(p + ".bim", "1 a 0 1 a  G \n1 b 0 2 AT G\n1 c 0 3 N A\n");
    auto r = open_bed_stream(p);
    ASSERT_TRUE(r.ok());
    LmRowPrepShared s;
    s.reader = &*r;
    s.n = 4;
    s.model = "dom";
    s.het = 0.0f;
    // The raw values {0,1,2,2} have frequency 5/8, so the row folds to {2,1,0,0}. Under "dom" the
    // result equals {1,1,0,0} centred on its mean 0.5.
    auto dom = read_filter_bed_rows_par(s, 0);
    ASSERT_TRUE(dom);
    EXPECT_EQ(dom->row.values, (std::vector<float>{0.5f, 0.5f, -0.5f, -0.5f}));
    EXPECT_EQ(dom->maf, 0.5f);
    EXPECT_EQ(dom->row.site.allele1, "a");  // folded
    s.model = "add";
    // Under "add" the folded row {2,1,0,0} is centred on its mean 0.75, and the reported MAF is
    // 3/8.
    auto add = read_filter_bed_rows_par(s, 0);
    ASSERT_TRUE(add);
    EXPECT_EQ(add->row.values, (std::vector<float>{1.25f, 0.25f, -0.75f, -0.75f}));
    EXPECT_EQ(add->maf, 0.375f);
    // With snps_only, site 0 (a/G) passes, while the AT allele of site 1 and the N of site 2 are
    // rejected.
    s.snps_only = true;
    EXPECT_TRUE(read_filter_bed_rows_par(s, 0));
    EXPECT_FALSE(read_filter_bed_rows_par(s, 1));
    EXPECT_FALSE(read_filter_bed_rows_par(s, 2));
    // Blanks around the allele are ignored and lowercase letters pass; "-" does not.
    EXPECT_TRUE(is_snp_allele(" g\t"));
    EXPECT_FALSE(is_snp_allele("-"));

    BedRowFilterShared f;
    f.reader = &*r;
    f.qc.maf = 0.4f;
    EXPECT_FALSE(filter_bed_row_at(f, 0));  // minor-allele frequency 0.375
    // The MAF limit is inclusive, so a limit of exactly 0.375 keeps the row.
    f.qc.maf = 0.375f;
    auto kept = filter_bed_row_at(f, 0);
    ASSERT_TRUE(kept);
    // This path folds the row but does not centre it.
    EXPECT_EQ(kept->values, (std::vector<float>{2, 1, 0, 0}));
    const std::vector<uint64_t> two = {3, 0};
    f.full_selection = false;
    // Samples 3 and 0 have raw values 2 and 0.
    f.sample_indices = two;
    f.qc.maf = 0.0f;
    auto sub = filter_bed_row_at(f, 0);
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->values, (std::vector<float>{2, 0}));  // p = 0.5: not folded
}
