// PLINK file input and output of the LD prune: the BIM line rule, the BIM pre-scan and reader, the BED payload
// loader, the pruned fileset writer of the in-memory route, and the driver's checks and route choice.
#include <cerrno>
#include <algorithm>
#include <cstdio>

#include "base/checked.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfcore/text.hpp"
#include "io/gfreader/bed_load.hpp"
#include "io/gfreader/writers.hpp"
#include "stats/ld/prune.hpp"

namespace tavrel {

namespace {

// Buffer size, in bytes, of the BED and BIM writers.
constexpr size_t kPruneTextBuffer = 8192;

Error with_path(const std::string& path, const Error& e) { return runtime_error(path + ": " + e.display_text()); }

// Drops one trailing carriage return so that CRLF files parse like LF files.
std::string_view strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The BIM of `prefix` line by line: on(line, k) for every line (k from 1). Errors name the path.
template <class OnLine>
Status for_each_bim_line(const std::string& path, OnLine&& on) {
    // The first error returned by on stops the scan and is passed on unchanged.
    auto reader = TextLineReader::open_plain(path);
    if (!reader.ok()) return with_path(path, reader.error());
    std::string_view line;
    for (uint64_t k = 1;; ++k) {
        TV_ASSIGN(const bool more, next_utf8_line(*reader, line, path, k));
        if (!more) break;
        TV_TRY(on(strip_cr(line), k));
    }
    return ok_status();
}

Error no_rows(const std::string& path) { return runtime_error("no variant rows in " + path); }

}  // namespace

namespace {

// Space plus tab, newline, vertical tab, form feed and carriage return.
inline bool is_ascii_ws(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// The first four fields of a line and how many there are (at most 4). Plain ASCII lines are split here; any other
// line by the Unicode White_Space rule.
size_t first_four_fields(std::string_view line, std::string_view (&f)[4]) {
    // OR-ing every byte shows whether any byte has its high bit set. Only such lines take the
    // slower Unicode split; the thread_local vector avoids reallocating on every call.
    unsigned char any = 0;
    for (char c : line) any |= static_cast<unsigned char>(c);
    if (any & 0x80) {
        thread_local std::vector<std::string_view> fields;
        split_unicode_ws(line, fields);
        const size_t n = std::min<size_t>(fields.size(), 4);
        for (size_t i = 0; i < n; ++i) f[i] = fields[i];
        return n;
    }
    // Splitting stops after four fields, so anything after the position column is never scanned.
    size_t n = 0, i = 0;
    const size_t len = line.size();
    while (n < 4) {
        while (i < len && is_ascii_ws(static_cast<unsigned char>(line[i]))) ++i;
        if (i == len) break;
        const size_t start = i;
        while (i < len && !is_ascii_ws(static_cast<unsigned char>(line[i]))) ++i;
        f[n++] = line.substr(start, i - start);
    }
    return n;
}

}  // namespace

// The chromosome is a view into line and lives only as long as line does. Zero fields, fewer than
// four fields and an unparsable POS each give a distinct error naming the path and line.
Result<BimChromPosView> parse_bim_chrom_pos_view(std::string_view line, uint64_t k, const std::string& path) {
    std::string_view f[4];
    const size_t n = first_four_fields(line, f);
    if (n == 0) return runtime_error(path + ":" + std::to_string(k) + ": empty BIM row");
    if (n < 4) return runtime_error(path + ":" + std::to_string(k) + ": malformed BIM row (need >=4 columns)");
    const std::optional<int64_t> pos = parse_i64(f[3]);
    if (!pos) return runtime_error(path + ":" + std::to_string(k) + ": invalid POS column '" + std::string(f[3]) + "'");
    return BimChromPosView{f[0], *pos};
}

Result<BimChromPos> parse_bim_chrom_pos(std::string_view line, uint64_t k, const std::string& path) {
    TV_ASSIGN(const BimChromPosView v, parse_bim_chrom_pos_view(line, k, path));
    return BimChromPos{std::string(v.chrom), v.pos};
}

// One pass records the row count and each chromosome's last row index. positions_nondecreasing is
// cleared once any chromosome's position drops below its previous one; interleaved chromosomes do
// not clear it by themselves.
Result<BimLayout> scan_bim_layout(const std::string& prefix) {
    const std::string path = prefix + ".bim";
    BimLayout layout;
    TextMap<int64_t> last_pos;
    TV_TRY(for_each_bim_line(path, [&](std::string_view line, uint64_t k) -> Status {
        TV_ASSIGN(const BimChromPosView cp, parse_bim_chrom_pos_view(line, k, path));
        if (auto it = last_pos.find(cp.chrom); it != last_pos.end()) {
            if (cp.pos < it->second) layout.positions_nondecreasing = false;
            it->second = cp.pos;
            // last_pos and chrom_last_row gain their keys together, so this find always succeeds.
            layout.chrom_last_row.find(cp.chrom)->second = layout.n;
        } else {
            last_pos.emplace(std::string(cp.chrom), cp.pos);
            layout.chrom_last_row.emplace(std::string(cp.chrom), layout.n);
        }
        ++layout.n;
        return ok_status();
    }));
    if (layout.n == 0) return no_rows(path);
    return layout;
}

// Unlike scan_bim_layout, blank lines are skipped here rather than rejected, and kept lines are
// stored trimmed.
Result<BimRowsForPrune> read_bim_rows_for_prune(const std::string& prefix) {
    const std::string path = prefix + ".bim";
    BimRowsForPrune rows;
    TextMap<int32_t> codes;
    int32_t next_code = 0;
    TV_TRY(for_each_bim_line(path, [&](std::string_view line, uint64_t k) -> Status {
        const std::string_view t = trim_unicode_ws(line);
        if (t.empty()) return ok_status();
        TV_ASSIGN(const BimChromPosView cp, parse_bim_chrom_pos_view(t, k, path));
        auto it = codes.find(cp.chrom);
        if (it == codes.end()) {
            // Chromosome codes follow first appearance (0, 1, 2, …) and stop increasing at
            // INT32_MAX.
            it = codes.emplace(std::string(cp.chrom), next_code).first;
            if (next_code < 2147483647) ++next_code;
        }
        rows.lines.emplace_back(t);
        rows.chrom_codes.push_back(it->second);
        rows.positions.push_back(cp.pos);
        return ok_status();
    }));
    if (rows.lines.empty()) return no_rows(path);
    return rows;
}

Result<InputFile> open_input_file(const std::string& path) {
    InputFile f(std::fopen(path.c_str(), "rb"));
    if (!f) return runtime_error(path + ": " + io_error_to_text(errno));
    return f;
}

Result<UninitVector<uint8_t>> load_bed_payload_for_prune(const std::string& prefix, uint64_t n_samples, uint64_t m) {
    const std::string path = prefix + ".bed";
    TV_ASSIGN(const InputFile file, open_input_file(path));
    std::FILE* const f = file.get();
    uint8_t header[3];
    const size_t got = std::fread(header, 1, 3, f);
    if (got < 3) {
        if (std::ferror(f)) return runtime_error(path + ": " + io_error_to_text(errno));
        return runtime_error(path + ": invalid BED header");
    }
    if (header[0] != kBedMagic[0] || header[1] != kBedMagic[1] || header[2] != kBedMagic[2])
        return runtime_error(path + ": unsupported BED header (expect SNP-major 0x6C 0x1B 0x01)");
    const uint64_t b = n_samples / 4 + (n_samples % 4 != 0 ? 1 : 0);
    // A null expected size means m·b overflowed, and that is reported as a mismatch against
    // UINT64_MAX.
    const std::optional<size_t> expected = checked_mul(m, b);
    if (std::fseek(f, 0, SEEK_END) != 0) return runtime_error(path + ": " + io_error_to_text(errno));
    const long end = std::ftell(f);
    if (end < 0) return runtime_error(path + ": " + io_error_to_text(errno));
    const uint64_t payload = static_cast<uint64_t>(end) - 3;
    if (!expected || *expected != payload)
        return runtime_error(path + ": payload size mismatch, got " + std::to_string(payload) + ", expected " +
                             std::to_string(expected ? *expected : UINT64_MAX) + " (n_snps=" + std::to_string(m) +
                             ", n_samples=" + std::to_string(n_samples) + ")");
    TV_ASSIGN(UninitVector<uint8_t> out, try_alloc_uninit<uint8_t>(payload, "BED payload"));
    if (std::fseek(f, 3, SEEK_SET) != 0) return runtime_error(path + ": " + io_error_to_text(errno));
    // The payload > 0 guard skips a zero-byte read.
    if (payload > 0 && std::fread(out.data(), 1, payload, f) != payload)
        return runtime_error(path + ": " + (std::ferror(f) ? io_error_to_text(errno) : "failed to fill whole buffer"));
    return out;
}

// None of the output files may name one of the three input files, and the outputs must name
// distinct files.
Status check_prune_output_not_input(const std::string& src, const std::string& out) {
    const std::string inputs[3] = {src + ".bed", src + ".bim", src + ".fam"};
    const std::vector<LabelledOutput> outputs = plink_output_files(out);
    for (const LabelledOutput& o : outputs)
        if (output_naming_input(o.path, inputs)) return value_error(std::string(kMsgOutputIsInput) + o.path);
    return check_outputs_name_distinct_files(outputs);
}

// Writes the kept rows, in their original order, to staged BED and BIM files, and copies the FAM.
// The three files are then published together. The return value is (kept rows, total rows).
Result<std::pair<uint64_t, uint64_t>> write_pruned_plink(const std::string& src, const std::string& out,
                                                         std::span<const uint8_t> keep,
                                                         std::span<const uint8_t> payload, uint64_t b,
                                                         std::span<const std::string> lines) {
    if (keep.size() != lines.size())
        return runtime_error("keep mask length mismatch: keep=" + std::to_string(keep.size()) +
                             ", bim_rows=" + std::to_string(lines.size()));
    const std::optional<size_t> expected = checked_mul(keep.size(), b);
    if (!expected || *expected != payload.size())
        return runtime_error("bed payload mismatch: got " + std::to_string(payload.size()) + ", expected " +
                             std::to_string(expected ? *expected : UINT64_MAX));
    const std::string out_bed = out + ".bed", out_bim = out + ".bim", out_fam = out + ".fam";
    const std::string src_fam = src + ".fam";
    if (Status s = create_parent_dirs(out_bed); !s.ok()) return runtime_error(s.error().display_text());
    auto bed_file = StagedOutputFile::create(out_bed);
    if (!bed_file.ok()) return with_path(out_bed, bed_file.error());
    BufferedWriter bed(std::move(*bed_file), kPruneTextBuffer);
    auto bim_file = StagedOutputFile::create(out_bim);
    if (!bim_file.ok()) return with_path(out_bim, bim_file.error());
    BufferedWriter bim(std::move(*bim_file), kPruneTextBuffer);
    // The magic bytes go first, so the output payload holds whole rows of b bytes after a 3-byte
    // header.
    if (Status s = bed.write(kBedMagic, 3); !s.ok()) return with_path(out_bed, s.error());
    uint64_t kept = 0;
    for (size_t r = 0; r < keep.size(); ++r) {
        if (!keep[r]) continue;
        if (Status s = bed.write(payload.data() + r * b, b); !s.ok()) return with_path(out_bed, s.error());
        Status s = bim.write(lines[r]);
        if (s.ok()) s = bim.write("\n", 1);
        if (!s.ok()) return with_path(out_bim, s.error());
        kept = saturating_add(kept, 1);
    }
    if (Status s = bed.flush(); !s.ok()) return with_path(out_bed, s.error());
    if (Status s = bim.flush(); !s.ok()) return with_path(out_bim, s.error());
    TV_ASSIGN(StagedOutputFile fam, copy_fam_staged(src_fam, out_fam));
    TV_TRY(publish_pruned_fileset(bed.file(), bim.file(), fam, out_bed, out_bim, out_fam));
    return std::pair<uint64_t, uint64_t>{kept, keep.size()};
}

// ---- the driver's checks and route -----------------------------------------------------------------------------

Result<PrunePrefixes> prepare_bed_prune(const BedPruneToPlinkArgs& a) {
    // Both prefixes are normalised before the empty check, the argument check and the
    // output-versus-input check, in that order.
    PrunePrefixes p{normalize_plink_prefix(a.src_prefix), normalize_plink_prefix(a.out_prefix)};
    if (p.src.empty() || p.out.empty()) return runtime_error(std::string(kMsgPrunePrefixEmpty));
    TV_TRY(validate_prune_args(a.window_bp, a.window_variants, a.step_variants, a.r2_threshold));
    TV_TRY(check_prune_output_not_input(p.src, p.out));
    return p;
}

std::optional<BimLayout> bed_prune_stream_layout(const BedPruneToPlinkArgs& a, const std::string& src) {
    auto layout = scan_bim_layout(src);
    // Returns nothing when the BIM scan fails, with its error dropped, or when a bp window is
    // requested and some chromosome's positions decrease.
    if (!layout.ok() || (a.window_bp && !layout->positions_nondecreasing)) return std::nullopt;
    return std::move(layout).value();
}

Result<InMemoryPruneInput> read_in_memory_prune_input(const std::string& src) {
    InMemoryPruneInput in;
    TV_ASSIGN(in.bim, read_bim_rows_for_prune(src));
    TV_ASSIGN(const std::vector<std::string> ids, read_fam_sample_ids(src));
    in.n_samples = ids.size();
    const uint64_t m = in.bim.lines.size();
    // The sample and row counts are checked before loading the payload, whose size check depends
    // on both.
    if (in.n_samples == 0 || m == 0) return runtime_error(std::string(kMsgEmptyPlinkInput));
    TV_ASSIGN(in.payload, load_bed_payload_for_prune(src, in.n_samples, m));
    in.bytes_per_row = in.n_samples / 4 + (in.n_samples % 4 != 0 ? 1 : 0);
    return in;
}

// Hands the whole payload, chromosome codes and positions to the frequency-priority prune with the
// user's window, step, r² threshold and thread settings.
Result<std::vector<uint8_t>> prune_in_memory_input(const InMemoryPruneInput& in, const BedPruneToPlinkArgs& a) {
    return prune_packed_maf_priority(in.payload, in.bim.lines.size(), in.bytes_per_row, in.n_samples,
                                     in.bim.chrom_codes, in.bim.positions, a.window_bp, a.window_variants,
                                     a.step_variants, a.r2_threshold, a.threads);
}

}  // namespace tavrel
