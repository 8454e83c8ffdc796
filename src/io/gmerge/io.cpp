/*
 * Reads a genotype input and writes rows to a VCF file or a PLINK fileset for the conversion.
 * Inputs are chosen by path suffix (VCF, HapMap, else a PLINK prefix) and read one row of float
 * dosages at a time through next_merge_row. Rows reach an output either as code bytes, written
 * line by line by GenoOutput::write_row, or straight from packed BED bytes through tables built at
 * compile time. Output files are staged: created when opened, written through buffers, and
 * committed or published together by finish. Errors from lower layers pass through
 * as_merge_runtime, so callers see only value or runtime errors.
 */
#include "io/gmerge/io.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/env.hpp"
#include "math/bedmath/bedmath.hpp"

namespace tavrel {

// Value and runtime errors pass unchanged; any other kind becomes a runtime error with the same
// text.
Error as_merge_runtime(Error e) {
    if (e.kind() == ErrorKind::Value || e.kind() == ErrorKind::Runtime) return e;
    return runtime_error(e.display_text());
}

namespace {

// The plain VCF buffer is small, the PLINK buffers are several MiB each.
constexpr size_t kVcfBufferBytes = 8192;
constexpr size_t kFamBufferBytes = 4 * 1024 * 1024;
constexpr size_t kBimBufferBytes = 4 * 1024 * 1024;
constexpr size_t kBedBufferBytes = 8 * 1024 * 1024;

// The suffix test ignores case: "X.HMP.GZ" is HapMap.
bool is_hapmap_path(std::string_view path) {
    const std::string p = ascii_lower(path);
    return p.ends_with(".hmp") || p.ends_with(".hmp.gz");
}

// 16 bytes hold any int32 in decimal, 11 at most with the sign.
void append_pos(std::string& out, int32_t pos) {
    char num[16];
    const auto r = std::to_chars(num, num + sizeof num, pos);
    out.append(num, static_cast<size_t>(r.ptr - num));
}

// "\t0/0", "\t0/1", "\t1/1" for codes 0, 1, 2; "\t./." for every other byte.
struct VcfCellTable {
    // Four characters per code byte, with no terminator.
    char cell[256][4];
};
constexpr VcfCellTable make_vcf_cells() {
    VcfCellTable t{};
    for (int c = 0; c < 256; ++c) {
        // Each literal is five bytes with its terminator; only the first four are copied.
        const char* s = c == 0 ? "\t0/0" : c == 1 ? "\t0/1" : c == 2 ? "\t1/1" : "\t./.";
        for (int k = 0; k < 4; ++k) t.cell[c][k] = s[k];
    }
    return t;
}
// Built at compile time, it maps every byte, kMissingCode included, to a cell, so callers need no
// range check.
constexpr VcfCellTable kVcfCells = make_vcf_cells();

// BED bit pair of each code byte.
struct BedPairTable {
    uint8_t pair[256];
};
constexpr BedPairTable make_bed_pairs() {
    BedPairTable t{};
    // Code 0 gives pair 00, 1 gives 10, 2 gives 11, and any other byte gives 01, the missing pair.
    for (int c = 0; c < 256; ++c) t.pair[c] = c == 0 ? 0 : c == 1 ? 2 : c == 2 ? 3 : 1;
    return t;
}
constexpr BedPairTable kBedPairs = make_bed_pairs();
constexpr uint8_t bed_pair(uint8_t code) { return kBedPairs.pair[code]; }

}  // namespace

std::string_view output_format_text(OutputFormat f) { return f == OutputFormat::Vcf ? "vcf" : "plink"; }

bool is_vcf_path(std::string_view path) {
    const std::string p = ascii_lower(path);
    return p.ends_with(".vcf") || p.ends_with(".vcf.gz");
}

// The request is case-folded; "auto" picks VCF only for a .vcf or .vcf.gz output, so a bare prefix
// gives PLINK; any other name is a value error.
Result<OutputFormat> parse_out_fmt(std::string_view out, std::string_view requested) {
    const std::string r = ascii_lower(requested);
    if (r == "vcf") return OutputFormat::Vcf;
    if (r == "bed" || r == "plink" || r == "bfile") return OutputFormat::Plink;
    if (r == "auto") return is_vcf_path(out) ? OutputFormat::Vcf : OutputFormat::Plink;
    return value_error(std::string(kMsgOutFmt));
}

// The labelled paths the output will create, used to check them against the inputs.
std::vector<LabelledOutput> output_files(OutputFormat f, const std::string& out) {
    if (f == OutputFormat::Vcf) return {{"out", out}};
    return plink_output_files(out);
}

// ---- inputs -------------------------------------------------------------------------------------------------------

std::vector<std::string> input_files(const std::string& path) {
    // A path without a VCF or HapMap suffix is a PLINK prefix: "data" gives data.bed, data.bim and
    // data.fam.
    if (is_vcf_path(path) || is_hapmap_path(path)) return {path};
    return {path + ".bed", path + ".bim", path + ".fam"};
}

Result<MergeInput> open_merge_input(const std::string& path) {
    MergeInput in;
    if (is_vcf_path(path)) {
        in.kind = MergeInputKind::Vcf;
        TV_ASSIGN(in.text, as_merge_runtime(open_vcf_stream(path)));
        return in;
    }
    if (is_hapmap_path(path)) {
        in.kind = MergeInputKind::HapMap;
        TV_ASSIGN(in.text, as_merge_runtime(open_hapmap_stream(path)));
        return in;
    }
    // All three PLINK files must exist; the message ends with the prefix.
    for (const char* ext : {".bed", ".bim", ".fam"})
        if (!path_exists(path + ext)) return runtime_error(std::string(kMsgPlinkPrefixMissing) + path);
    in.kind = MergeInputKind::Plink;
    TV_ASSIGN(in.plink, as_merge_runtime(open_bed_stream(path)));
    return in;
}

// A row outside the mapped file is an internal failure; otherwise each sample becomes its
// kBedCodeDosage value.
void decode_bed_row_f32(const MergeInput& in, uint64_t r, float* out) {
    const GenoStreamReader& g = in.plink;
    const uint8_t* row = g.row_bytes(r);
    if (row == nullptr) internal_failure("BED row " + std::to_string(r) + " lies outside the mapped file");
    decode_packed_row_f32(row, g.n_samples, bed_byte_lut().codes, kBedCodeDosage.data(), out,
                          WholeRowVector::Always);
}

// Only a PLINK input is checked, through its mapping; text inputs always pass.
Status check_input_intact(const MergeInput& in) {
    if (in.kind != MergeInputKind::Plink) return ok_status();
    return in.plink.map.check_intact();
}

Result<bool> next_merge_row(MergeInput& in, GenoRow& row) {
    switch (in.kind) {
        case MergeInputKind::Plink: {
            GenoStreamReader& g = in.plink;
            // The cursor moves one row per call; once it reaches n_snps every further call returns
            // false.
            if (g.cursor >= g.n_snps) return false;
            const uint64_t r = g.cursor++;
            row.values.resize(g.n_samples);
            decode_bed_row_f32(in, r, row.values.data());
            const BimSite& s = g.sites[r];
            // assign copies the site text into the row's own strings, reusing their storage.
            row.site.chrom.assign(s.chrom);
            row.site.allele0.assign(s.allele0);
            row.site.allele1.assign(s.allele1);
            row.site.pos = s.pos;
            return true;
        }
        case MergeInputKind::Vcf: {
            VcfRecord rec;
            TV_ASSIGN(const bool got, as_merge_runtime(next_vcf_record(in.text, rec)));
            if (!got) return false;
            // One value per sample field of the line, whatever the header says.
            fill_vcf_row(rec, 1 + static_cast<size_t>(std::count(rec.samples.begin(), rec.samples.end(), '\t')), row);
            return true;
        }
        case MergeInputKind::HapMap:
            return as_merge_runtime(next_hapmap_row_f32(in.text, row));
    }
    return false;
}

// ---- VCF output -------------------------------------------------------------------------------------------------

VcfOutput::VcfOutput(StagedOutputFile file, bool gzip, uint64_t n_samples) : n_samples_(n_samples) {
    // With gzip the file stays in file_ and the BgzfWriter is built from it; otherwise the
    // BufferedWriter takes the file.
    if (gzip) {
        file_ = std::move(file);
        gz_ = std::make_unique<BgzfWriter>(file_);
    } else {
        plain_ = std::make_unique<BufferedWriter>(std::move(file), kVcfBufferBytes);
    }
}

// An output never finished is dropped: the staged file (and its temporary) goes with it.
VcfOutput::~VcfOutput() {
    // The plain path's file lives inside its writer, so it is discarded there.
    if (plain_) plain_->file().discard();
    file_.discard();
}

Status VcfOutput::write_text(std::string_view s) {
    if (gz_) return gz_->write(s.data(), s.size());
    return plain_->write(s);
}

// Only the gzip path uses a pool; a plain output ignores it.
void VcfOutput::set_pool(PoolRef pool, bool parallel) {
    if (gz_) gz_->set_pool(std::move(pool), parallel);
}

// The gzip path hands all pieces to the BGZF writer in one call; the plain path writes them in
// order.
Status VcfOutput::write_and_compress(std::span<const std::string_view> pieces) {
    if (gz_) return gz_->write_and_compress(pieces);
    for (const std::string_view p : pieces) TV_TRY(plain_->write(p));
    return ok_status();
}

Status VcfOutput::finish() {
    // finished_ is set before the work, so a second call returns ok even when the first failed.
    if (finished_) return ok_status();
    finished_ = true;
    // The BGZF stream is finished before the file is committed; the plain path flushes its buffer
    // first instead.
    if (gz_) {
        TV_TRY(as_merge_runtime(gz_->finish()));
        TV_TRY(as_merge_runtime(file_.commit()));
        return ok_status();
    }
    TV_TRY(as_merge_runtime(plain_->flush()));
    return as_merge_runtime(plain_->file().commit());
}

Status check_vcf_sample_names(std::span<const std::string> names) {
    for (const std::string& n : names) TV_TRY(check_text_sample_id("VCF", n));
    return ok_status();
}

Result<std::unique_ptr<VcfOutput>> create_vcf_output(const std::string& path, std::span<const std::string> names) {
    TV_TRY(check_vcf_sample_names(names));
    TV_ASSIGN(StagedOutputFile f, as_merge_runtime(StagedOutputFile::create(path)));
    // The gzip test is case-sensitive, unlike the format's "auto" rule.
    auto out = std::make_unique<VcfOutput>(std::move(f), path.ends_with(".gz"), names.size());
    // The same layout as the stream writers' VCF header, with kVcfSource as an extra meta line.
    std::string h = "##fileformat=VCFv4.2\n";
    h += kVcfSource;
    h += "\n##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
    h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    for (const std::string& n : names) {
        h += '\t';
        h += n;
    }
    h += '\n';
    // Through write_text, so the header is compressed too when gzip is on.
    TV_TRY(as_merge_runtime(out->write_text(h)));
    return out;
}

Status append_vcf_site_head(std::string& dst, std::string_view chrom, int32_t pos, std::string_view allele0,
                            std::string_view allele1) {
    // All three fields are checked before anything is appended, so on failure dst is unchanged.
    TV_TRY(check_text_chrom("VCF", chrom, false));
    TV_TRY(check_text_field("REF allele", "VCF", allele0));
    TV_TRY(check_text_field("ALT allele", "VCF", allele1));
    dst.append(chrom);
    dst += '\t';
    append_pos(dst, pos);
    dst += '\t';
    dst.append(chrom);
    dst += '_';
    append_pos(dst, pos);
    dst += '\t';
    dst.append(allele0);
    dst += '\t';
    dst.append(allele1);
    dst += "\t.\tPASS\t.\tGT";
    return ok_status();
}

Status append_vcf_site_line(std::string& dst, std::string_view chrom, int32_t pos, std::string_view allele0,
                            std::string_view allele1, std::span<const uint8_t> codes) {
    TV_TRY(append_vcf_site_head(dst, chrom, pos, allele0, allele1));
    const size_t start = dst.size();
    // Four bytes per code plus the newline: 3 codes take 13 bytes.
    dst.resize(start + 4 * codes.size() + 1);
    char* o = dst.data() + start;
    for (const uint8_t c : codes) {
        // Every byte indexes the table, so codes other than 0 to 2 become "./.".
        std::memcpy(o, kVcfCells.cell[c], 4);
        o += 4;
    }
    *o = '\n';
    return ok_status();
}

// ---- rows straight from packed BED bytes ----------------------------------------------------------------------

namespace {

// Output code of each 2-bit BED code, as read and folded.
constexpr uint8_t kPairCode[2][4] = {{0, kMissingCode, 1, 2}, {2, kMissingCode, 1, 0}};

// Per-byte tables for the four samples of one packed BED byte.
struct PackedByteTables {
    uint8_t observed[256], het[256], sum[256];
    char cells[2][256][16];  // the four VCF cells of a byte, as read and folded
    uint8_t folded[256];     // the byte with 00 and 11 pairs exchanged
};
constexpr PackedByteTables make_packed_byte_tables() {
    PackedByteTables t{};
    for (int b = 0; b < 256; ++b) {
        uint8_t folded = 0;
        for (int k = 0; k < 4; ++k) {
            const int pair = (b >> (2 * k)) & 3;
            // Pair 01 is missing: observed counts the other pairs, het counts 10, sum adds 1 for
            // 10 and 2 for 11; byte 0b11100100 (pairs 00, 01, 10, 11 from the lowest) gives
            // observed 3, het 1, sum 3.
            t.observed[b] += pair != 1;
            t.het[b] += pair == 2;
            t.sum[b] += pair == 3 ? 2 : pair == 2 ? 1 : 0;
            for (int f = 0; f < 2; ++f)
                for (int c = 0; c < 4; ++c) t.cells[f][b][4 * k + c] = kVcfCells.cell[kPairCode[f][pair]][c];
            // Folding swaps 00 and 11 and keeps 01 and 10.
            folded |= static_cast<uint8_t>((pair == 0 ? 3 : pair == 3 ? 0 : pair) << (2 * k));
        }
        t.folded[b] = folded;
    }
    return t;
}
constexpr PackedByteTables kPackedBytes = make_packed_byte_tables();

}  // namespace

// Whole bytes are summed from the tables; the last byte is read pair by pair, so padding pairs
// past n are never counted.
PackedRowCounts count_packed_row(const uint8_t* row, uint64_t n) {
    PackedRowCounts c;
    const uint64_t full = n / 4;
    for (uint64_t j = 0; j < full; ++j) {
        c.observed += kPackedBytes.observed[row[j]];
        c.het += kPackedBytes.het[row[j]];
        c.sum += kPackedBytes.sum[row[j]];
    }
    for (uint64_t k = 0; k < n % 4; ++k) {
        const int pair = (row[full] >> (2 * k)) & 3;
        c.observed += pair != 1;
        c.het += pair == 2;
        c.sum += pair == 3 ? 2 : pair == 2 ? 1 : 0;
    }
    return c;
}

void append_vcf_calls_packed(std::string& dst, const uint8_t* row, uint64_t n, bool fold) {
    const uint64_t full = n / 4;
    const size_t start = dst.size();
    // Four characters per sample plus the newline; each whole byte fills 16 at once.
    dst.resize(start + 4 * n + 1);
    char* o = dst.data() + start;
    const auto& cells = kPackedBytes.cells[fold ? 1 : 0];
    for (uint64_t j = 0; j < full; ++j, o += 16) std::memcpy(o, cells[row[j]], 16);
    for (uint64_t k = 0; k < n % 4; ++k, o += 4)
        std::memcpy(o, kVcfCells.cell[kPairCode[fold ? 1 : 0][(row[full] >> (2 * k)) & 3]], 4);
    *o = '\n';
}

void copy_bed_row_packed(const uint8_t* row, uint64_t n, bool fold, uint8_t* out) {
    const uint64_t full = n / 4;
    // Folding maps each byte through the folded table; otherwise whole bytes are copied unchanged.
    if (fold) {
        for (uint64_t j = 0; j < full; ++j) out[j] = kPackedBytes.folded[row[j]];
    } else {
        std::memcpy(out, row, full);
    }
    if (n % 4 != 0) {
        const uint8_t last = fold ? kPackedBytes.folded[row[full]] : row[full];
        // keep covers the low 2*(n % 4) bits: for n = 6 it is 0x0F, and the upper two pairs are
        // set to 01 from 0x55 whatever the input held there.
        const auto keep = static_cast<uint8_t>((1u << (2 * (n % 4))) - 1);
        out[full] = static_cast<uint8_t>((last & keep) | (0x55 & ~keep));
    }
}

Status check_plink_site_fields(std::string_view chrom, std::string_view allele0, std::string_view allele1) {
    TV_TRY(check_plink_field("chromosome", chrom));
    TV_TRY(check_plink_field("allele0", allele0));
    return check_plink_field("allele1", allele1);
}

Status write_vcf_site_row(VcfOutput& out, std::string_view chrom, int32_t pos, std::string_view allele0,
                          std::string_view allele1, std::span<const uint8_t> codes) {
    // The row must have one code per sample; out.line is reused for every row.
    if (codes.size() != out.n_samples()) return runtime_error(std::string(kMsgVcfRowLength));
    out.line.clear();
    TV_TRY(append_vcf_site_line(out.line, chrom, pos, allele0, allele1, codes));
    return as_merge_runtime(out.write_text(out.line));
}

// ---- PLINK output ---------------------------------------------------------------------------------------------

Status check_plink_sample_pairs(std::span<const std::pair<std::string, std::string>> pairs) {
    // Each pair is checked sample id first, then family id.
    for (const auto& [fid, iid] : pairs) {
        TV_TRY(check_plink_field("sample id", iid));
        TV_TRY(check_plink_field("family id", fid));
    }
    return ok_status();
}

Result<std::unique_ptr<PlinkOutput>> create_plink_output(const std::string& prefix,
                                                         std::span<const std::pair<std::string, std::string>> pairs) {
    // The pairs are checked before any file is created; FAM, BIM and BED are then created in that
    // order.
    TV_TRY(check_plink_sample_pairs(pairs));
    auto out = std::make_unique<PlinkOutput>();
    TV_ASSIGN(StagedOutputFile fam, as_merge_runtime(StagedOutputFile::create(prefix + ".fam")));
    TV_ASSIGN(StagedOutputFile bim, as_merge_runtime(StagedOutputFile::create(prefix + ".bim")));
    TV_ASSIGN(StagedOutputFile bed, as_merge_runtime(StagedOutputFile::create(prefix + ".bed")));
    {
        // FAM is written and flushed in full here: each line is family id, sample id, father 0,
        // mother 0, sex 1 and phenotype -9.
        BufferedWriter w(std::move(fam), kFamBufferBytes);
        std::string line;
        for (const auto& [fid, iid] : pairs) {
            line.clear();
            line += fid;
            line += '\t';
            line += iid;
            line += "\t0\t0\t1\t-9\n";
            TV_TRY(as_merge_runtime(w.write(line)));
        }
        TV_TRY(as_merge_runtime(w.flush()));
        out->fam = std::move(w.file());
    }
    out->bim = std::make_unique<BufferedWriter>(std::move(bim), kBimBufferBytes);
    out->bed = std::make_unique<BufferedWriter>(std::move(bed), kBedBufferBytes);
    // The magic bytes precede every row.
    TV_TRY(as_merge_runtime(out->bed->write(kBedMagic, 3)));
    out->n_samples = pairs.size();
    // The packed row buffer is sized once and reused by write_plink_site_row.
    out->bytes_per_snp = packed_bytes_per_row(out->n_samples);
    out->row.assign(out->bytes_per_snp, 0);
    return out;
}

void pack_bed_codes(std::span<const uint8_t> codes, uint8_t* out) {
    const size_t n = codes.size();
    const size_t full = n / 4;
    const uint8_t* c = codes.data();
    // The first code goes into the lowest bits: codes 0, 1, 2 and any other give pairs 00, 10, 11,
    // 01, the byte 0x78.
    for (size_t b = 0; b < full; ++b, c += 4)
        out[b] = static_cast<uint8_t>(bed_pair(c[0]) | bed_pair(c[1]) << 2 | bed_pair(c[2]) << 4 |
                                      bed_pair(c[3]) << 6);
    if (n % 4 != 0) {
        uint8_t byte = 0x55;  // pairs past the last sample read as missing
        for (size_t k = 0; k < n % 4; ++k)
            byte = static_cast<uint8_t>((byte & ~(3u << (2 * k))) | bed_pair(c[k]) << (2 * k));
        out[full] = byte;
    }
}

Status append_plink_site(std::string& bim, std::vector<uint8_t>& bed, uint64_t n_samples, std::string_view chrom,
                         int32_t pos, std::string_view allele0, std::string_view allele1,
                         std::span<const uint8_t> codes) {
    // Length and fields are checked before appending, so on error both buffers are unchanged.
    if (codes.size() != n_samples) return runtime_error(std::string(kMsgPlinkRowLength));
    TV_TRY(check_plink_site_fields(chrom, allele0, allele1));
    append_bim_line(bim, chrom, pos, allele0, allele1);
    const size_t at = bed.size();
    bed.resize(at + packed_bytes_per_row(n_samples));
    pack_bed_codes(codes, bed.data() + at);
    return ok_status();
}

Status write_plink_site_row(PlinkOutput& out, std::string_view chrom, int32_t pos, std::string_view allele0,
                            std::string_view allele1, std::span<const uint8_t> codes) {
    // Length and fields are checked before the BIM line is written; the BED row follows it.
    if (codes.size() != out.n_samples) return runtime_error(std::string(kMsgPlinkRowLength));
    TV_TRY(check_plink_site_fields(chrom, allele0, allele1));
    out.line.clear();
    append_bim_line(out.line, chrom, pos, allele0, allele1);
    TV_TRY(as_merge_runtime(out.bim->write(out.line)));
    pack_bed_codes(codes, out.row.data());
    return as_merge_runtime(out.bed->write(out.row.data(), out.row.size()));
}

// Both buffers are flushed, then the three files are published together and closed; the first
// failing step returns at once.
Status finish_plink_output(PlinkOutput& out) {
    TV_TRY(as_merge_runtime(out.bim->flush()));
    TV_TRY(as_merge_runtime(out.bed->flush()));
    StagedOutputFile* const files[] = {&out.fam, &out.bim->file(), &out.bed->file()};
    TV_TRY(as_merge_runtime(publish_fileset(files)));
    for (StagedOutputFile* f : files) TV_TRY(as_merge_runtime(f->close()));
    return ok_status();
}

// ---- either output ------------------------------------------------------------------------------------------

namespace {

std::vector<std::pair<std::string, std::string>> fam_pairs(std::span<const std::string> names,
                                                           const std::optional<std::string>& family_id) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(names.size());
    // Every sample gets family_id when given, else its own name: names a, b give (a, a) and (b,
    // b).
    for (const std::string& n : names) pairs.emplace_back(family_id ? *family_id : n, n);
    return pairs;
}

}  // namespace

Status GenoOutput::write_row(std::string_view chrom, int32_t pos, std::string_view allele0, std::string_view allele1,
                             std::span<const uint8_t> codes) {
    // create_geno_output sets exactly one of vcf and plink, and this picks the one that is set.
    if (vcf) return write_vcf_site_row(*vcf, chrom, pos, allele0, allele1, codes);
    return write_plink_site_row(*plink, chrom, pos, allele0, allele1, codes);
}

std::string_view GenoOutput::row_length_text() const {
    return format == OutputFormat::Vcf ? kMsgVcfRowLength : kMsgPlinkRowLength;
}

Status GenoOutput::finish() {
    if (vcf) return vcf->finish();
    return finish_plink_output(*plink);
}

Status check_output_sample_names(OutputFormat f, std::span<const std::string> names,
                                 const std::optional<std::string>& family_id) {
    // The checks creation would run, without creating any file.
    if (f == OutputFormat::Vcf) return check_vcf_sample_names(names);
    return check_plink_sample_pairs(fam_pairs(names, family_id));
}

Result<GenoOutput> create_geno_output(OutputFormat f, const std::string& out, std::span<const std::string> names,
                                      const std::optional<std::string>& family_id) {
    GenoOutput o;
    o.format = f;
    // The output is created, header or FAM included, for the chosen format only.
    if (f == OutputFormat::Vcf) {
        TV_ASSIGN(o.vcf, create_vcf_output(out, names));
    } else {
        TV_ASSIGN(o.plink, create_plink_output(out, fam_pairs(names, family_id)));
    }
    return o;
}

}  // namespace tavrel
