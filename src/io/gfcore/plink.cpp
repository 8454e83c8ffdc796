/*
 * Reads PLINK filesets (FAM sample identifiers, BIM sites and a SNP-major BED payload) and turns
 * BED rows into float32 dosages. Both stream openers go through open_fileset, which reads FAM,
 * then BIM, then checks the BED magic and size and that the BED row count equals the BIM site
 * count. open_bed_stream maps the whole file, while open_bed_stream_windowed maps a window of rows
 * and keeps the file open so that forward reads can remap it. Sequential reads advance the cursor,
 * and indexed reads need a fully mapped reader. A sample subset equal to the identity selection
 * takes the full-row decoder.
 */
#include "io/gfcore/plink.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <unistd.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "io/gfcore/text.hpp"
#include "math/bedmath/bedmath.hpp"

namespace tavrel {

// For example, data_len=10 with bytes_per_snp=3 gives "data_len=10 not divisible by
// bytes_per_snp=3".
std::string bed_payload_mismatch_text(uint64_t data_len, uint64_t bytes_per_snp) {
    return "BED payload size mismatch: data_len=" + std::to_string(data_len) +
           " not divisible by bytes_per_snp=" + std::to_string(bytes_per_snp);
}

std::string bed_bim_count_mismatch_text(uint64_t bed_rows, uint64_t bim_sites) {
    return "BED/BIM SNP count mismatch: bed=" + std::to_string(bed_rows) + ", bim=" + std::to_string(bim_sites);
}

namespace {

// File-system failures of the stream core are RuntimeErrors carrying the system's text.
template <class T>
Result<T> as_runtime(Result<T> r) {
    if (r.ok()) return r;
    return runtime_error(std::move(r).error().display_text());
}
// The same conversion for a Status, so that TV_TRY sees a RuntimeError.
Status as_runtime(Status s) {
    if (s.ok()) return s;
    return runtime_error(std::move(s).error().display_text());
}

// The next line of a FAM or BIM file, without one "\r" before its end; a failed read is a RuntimeError with the
// system's text.
Result<bool> next_plink_line(TextLineReader& lines, std::string_view& line) {
    TV_ASSIGN(const bool more, as_runtime(lines.next_line(line)));
    // Only one trailing "\r" is removed, so CRLF files split into the same fields as LF files.
    if (more && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return more;
}

// A BIM position: one optional sign, then ASCII digits, within the signed 32-bit range; anything else is 0.
int32_t parse_bim_pos(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    // A lone sign or an empty field gives 0.
    if (s.empty()) return 0;
    // Leading zeros are digits like any other, so the length says nothing; the magnitude is bounded as it grows.
    constexpr int64_t kLimit = int64_t{1} << 31;  // |INT32_MIN|
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
        // The bound is checked on the value, so "0000000012" gives 12. Letting 2^31 through allows
        // "-2147483648", while "+2147483648" is rejected by the range check below.
        if (v > kLimit) return 0;
    }
    if (neg) v = -v;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return 0;
    return static_cast<int32_t>(v);
}

}  // namespace

Result<std::vector<std::string>> read_fam_sample_ids(const std::string& prefix) {
    TV_ASSIGN(TextLineReader lines, TextLineReader::open_plain(prefix + ".fam"));
    std::vector<std::string> ids;
    std::vector<std::string_view> fields;
    std::string_view line;
    for (;;) {
        TV_ASSIGN(const bool more, next_plink_line(lines, line));
        if (!more) break;
        // Lines are checked for valid UTF-8 before splitting, and the first bad line fails the
        // whole read.
        if (!is_valid_utf8(line)) return runtime_error(std::string(kMsgInvalidUtf8));
        split_unicode_ws(line, fields);
        // The identifier is the second whitespace field, and a line with fewer than two fields
        // fails with the line appended to the message.
        if (fields.size() < 2) return runtime_error(std::string(kMsgMalformedFam) + std::string(line));
        ids.emplace_back(fields[1]);
    }
    return ids;
}

Result<uint64_t> count_fam_samples(const std::string& prefix) {
    TV_ASSIGN(TextLineReader lines, TextLineReader::open_plain(prefix + ".fam"));
    uint64_t n = 0;
    std::string_view line;
    for (;;) {
        TV_ASSIGN(const bool more, next_plink_line(lines, line));
        if (!more) break;
        if (!is_valid_utf8(line)) return runtime_error(std::string(kMsgInvalidUtf8));
        // Blank lines are not counted, and the counter stops at the uint64 maximum rather than
        // wrapping.
        if (!trim_unicode_ws(line).empty() && n != std::numeric_limits<uint64_t>::max()) ++n;
    }
    if (n == 0) return runtime_error(std::string(kMsgFamZeroSamples));
    return n;
}

Result<std::vector<BimSite>> read_bim_sites(const std::string& bim_path) {
    TV_ASSIGN(TextLineReader lines, TextLineReader::open_plain(bim_path));
    std::vector<BimSite> sites;
    std::vector<std::string_view> fields;
    std::string_view line;
    for (uint64_t line_no = 1;; ++line_no) {
        // Read failures are prefixed with "path:line: " so that the failing line can be found.
        auto more = next_plink_line(lines, line);
        if (!more.ok())
            return runtime_error(bim_path + ":" + std::to_string(line_no) + ": " + more.error().display_text());
        if (!*more) break;
        if (!is_valid_utf8(line))
            return runtime_error(bim_path + ":" + std::to_string(line_no) + ": " + std::string(kMsgInvalidUtf8));
        split_unicode_ws(line, fields);
        if (fields.size() < 6)
            return runtime_error(std::string(kMsgMalformedBim) + bim_path + ":" + std::to_string(line_no) + ": " +
                                 std::string(line));
        // Fields 0, 4 and 5 give the chromosome and the two alleles, and the position comes from
        // field 3. A malformed position becomes 0 instead of failing.
        sites.push_back(BimSite{std::string(fields[0]), std::string(fields[4]), std::string(fields[5]),
                                parse_bim_pos(fields[3])});
    }
    return sites;
}

Result<std::vector<BimSite>> read_prefix_bim_sites(const std::string& prefix) {
    return read_bim_sites(prefix + ".bim");
}

// Counts '\n' bytes and adds one for a final line without a newline. Unlike count_fam_samples, it
// counts blank lines too. "a\nb" gives 1 + 1 = 2, and an empty file gives 0 because last starts as
// '\n'.
Result<uint64_t> count_file_lines(const std::string& path) {
    TV_ASSIGN(ReadOnlyFile f, as_runtime(ReadOnlyFile::open(path)));
    std::vector<char> buf(1 << 20);
    uint64_t lines = 0;
    char last = '\n';
    for (;;) {
        // A read interrupted by a signal is retried, and any other error fails with the path and
        // the system's text.
        const ssize_t got = ::read(f.fd(), buf.data(), buf.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return runtime_error(path + ": " + io_error_to_text(errno));
        }
        if (got == 0) break;
        lines += static_cast<uint64_t>(std::count(buf.data(), buf.data() + got, '\n'));
        last = buf[static_cast<size_t>(got) - 1];
    }
    return lines + (last != '\n' ? 1 : 0);
}

Status check_bim_line_count(const std::string& prefix, uint64_t bed_rows) {
    const std::string bim = prefix + ".bim";
    // A missing BIM is not an error here, and only an existing BIM must match bed_rows.
    if (!path_exists(bim)) return ok_status();
    TV_ASSIGN(const uint64_t lines, count_file_lines(bim));
    if (lines != bed_rows) return runtime_error(bed_bim_count_mismatch_text(bed_rows, lines));
    return ok_status();
}

Result<BedPayload> open_bed_payload(const std::string& prefix, uint64_t n_samples) {
    if (n_samples == 0) return runtime_error(std::string(kMsgBedZeroSamples));
    const uint64_t bytes_per_snp = packed_bytes_per_row(n_samples);
    if (bytes_per_snp == 0) return runtime_error(std::string(kMsgBedZeroBytesPerSnp));
    BedPayload p;
    TV_ASSIGN(p.file, as_runtime(ReadOnlyFile::open(prefix + ".bed")));
    TV_ASSIGN(p.file_len, as_runtime(p.file.length()));
    // The file must hold at least the 3 magic bytes, and those bytes must mark SNP-major order.
    if (p.file_len < 3) return runtime_error(std::string(kMsgBedTooSmall));
    uint8_t magic[3];
    TV_TRY(as_runtime(p.file.read_exact_at(0, magic, 3)));
    if (std::memcmp(magic, kBedMagic, 3) != 0) return runtime_error(std::string(kMsgBedNotSnpMajor));
    const uint64_t payload = p.file_len - 3;
    // The rest must be whole rows. For example, file_len 23 with bytes_per_snp 5 leaves a payload
    // of 20, which is 4 SNPs.
    if (payload % bytes_per_snp != 0) return runtime_error(bed_payload_mismatch_text(payload, bytes_per_snp));
    p.bytes_per_snp = bytes_per_snp;
    p.n_snps = payload / bytes_per_snp;
    return p;
}

// ---- the row stream -------------------------------------------------------------------------------------------

const uint8_t* GenoStreamReader::row_bytes(uint64_t r) const {
    // r < n_snps and the payload check at opening keep 3 + r * bytes_per_snp within the file length.
    if (r >= n_snps) return nullptr;
    // The offset 3 skips the magic bytes.
    return map.at(3 + r * bytes_per_snp, bytes_per_snp);
}

namespace {

// FAM, BIM and BED checks shared by both openers; the BED file is left open.
Result<GenoStreamReader> open_fileset(const std::string& prefix, BedPayload& payload) {
    GenoStreamReader r;
    // FAM is read first because its sample count sets the bytes per SNP that the BED size is
    // checked against.
    TV_ASSIGN(r.sample_ids, read_fam_sample_ids(prefix));
    TV_ASSIGN(r.sites, read_bim_sites(prefix + ".bim"));
    TV_ASSIGN(payload, open_bed_payload(prefix, r.sample_ids.size()));
    if (payload.n_snps != r.sites.size())
        return runtime_error(bed_bim_count_mismatch_text(payload.n_snps, r.sites.size()));
    r.prefix = prefix;
    r.file_len = payload.file_len;
    r.n_samples = r.sample_ids.size();
    r.n_snps = payload.n_snps;
    r.bytes_per_snp = payload.bytes_per_snp;
    return r;
}

// The row of r for the given samples, or none when an index is not below n_samples.
std::optional<GenoRow> decode_row(const GenoStreamReader& reader, uint64_t r, const uint8_t* row,
                                  std::span<const uint64_t>* subset) {
    GenoRow out;
    // Without a subset every sample is decoded. With a subset, each index is checked before the
    // gather, and any out-of-range index drops the whole row.
    if (subset == nullptr) {
        out.values.resize(reader.n_samples);
        decode_packed_row_f32(row, reader.n_samples, bed_byte_lut().codes, kBedCodeDosage.data(), out.values.data());
    } else {
        for (const uint64_t s : *subset)
            if (s >= reader.n_samples) return std::nullopt;
        out.values.resize(subset->size());
        gather_imputed_row_f32(row, *subset, kBedCodeDosage, out.values.data());
    }
    // The site is copied only when r has one.
    if (r < reader.sites.size()) out.site = reader.sites[r];
    return out;
}

const uint8_t* indexed_row_bytes(const GenoStreamReader& reader, uint64_t r) {
    // Indexed access never remaps, so asking it of a windowed reader is an internal failure.
    if (reader.windowed()) internal_failure(std::string(kMsgWindowedRandomAccess));
    const uint8_t* row = reader.row_bytes(r);
    if (row == nullptr) internal_failure("BED row " + std::to_string(r) + " lies outside the mapped file");
    return row;
}

}  // namespace

Result<GenoStreamReader> open_bed_stream(const std::string& prefix) {
    BedPayload payload;
    TV_ASSIGN(GenoStreamReader r, open_fileset(prefix, payload));
    // The whole file is mapped, so the single window spans every row and row_bytes can reach any
    // of them.
    TV_ASSIGN(r.map, as_runtime(map_file_range(payload.file, 0, payload.file_len, MapAccess::Normal)));
    r.map_offset = 0;
    r.window_start = 0;
    r.window_len = r.n_snps;
    return r;
}

uint64_t bed_window_snps(uint64_t mmap_window_mb, uint64_t bytes_per_snp) {
    // Above kMaxMb the byte count would overflow, so it saturates at the maximum. For example, 64
    // MB with 1000 bytes per SNP gives 67108864 / 1000 = 67108 rows. The result is at least 1 even
    // when one row is larger than the window.
    constexpr uint64_t kMaxMb = std::numeric_limits<uint64_t>::max() / 1048576;  // 17592186044415
    const uint64_t bytes = mmap_window_mb > kMaxMb ? std::numeric_limits<uint64_t>::max() : mmap_window_mb * 1048576;
    return std::max<uint64_t>(1, bytes / bytes_per_snp);
}

Result<GenoStreamReader> open_bed_stream_windowed(const std::string& prefix, uint64_t mmap_window_mb) {
    // A zero window is rejected before any file is read.
    if (mmap_window_mb == 0) return runtime_error(std::string(kMsgWindowMbZero));
    BedPayload payload;
    TV_ASSIGN(GenoStreamReader r, open_fileset(prefix, payload));
    const uint64_t window_snps = bed_window_snps(mmap_window_mb, r.bytes_per_snp);
    TV_ASSIGN(BedWindow w, map_bed_window(payload.file, r.file_len, 0, window_snps, r.bytes_per_snp));
    r.map = std::move(w.map);
    r.map_offset = w.map_offset;
    r.window_start = 0;
    r.window_len = w.rows;
    r.window_snps = window_snps;
    // The BED file stays open so that remap_bed_window can map later windows.
    r.bed_file = std::move(payload.file);
    return r;
}

Result<BedWindow> map_bed_window(const ReadOnlyFile& file, uint64_t file_len, uint64_t start, uint64_t want_rows,
                                 uint64_t bytes_per_snp, MapPastEnd past_end) {
    if (file_len < 3) return runtime_error(std::string(kMsgBedTooSmall));
    // The row count comes from the file length, and the start must fall inside it.
    const uint64_t rows = (file_len - 3) / bytes_per_snp;
    if (start >= rows) return runtime_error(std::string(kMsgWindowStartOutOfRange));
    // start < rows keeps these products within file_len.
    const uint64_t first = start * bytes_per_snp + 3;
    BedWindow w;
    // The mapping starts on a 4096-byte boundary. For example, start 10 with 1000 bytes per SNP
    // gives first = 10003 and map_offset = 8192, so the row sits 1811 bytes into the map.
    w.map_offset = first - first % 4096;
    const uint64_t count = std::min(want_rows, rows - start);
    // The length covers the lead-in plus up to want_rows rows, clamped to the end of the file.
    const uint64_t length = std::min(file_len - w.map_offset, (first - w.map_offset) + bytes_per_snp * count);
    TV_ASSIGN(w.map, as_runtime(map_file_range(file, w.map_offset, length, MapAccess::Sequential, past_end)));
    w.rows = count;
    return w;
}

Status remap_bed_window(GenoStreamReader& reader, uint64_t row) {
    // Remapping needs the window size and the open file that only the windowed opener sets.
    if (!reader.window_snps) return runtime_error(std::string(kMsgWindowSnpsNotSet));
    if (!reader.bed_file.is_open()) return runtime_error(std::string(kMsgBedFileNotSet));
    TV_ASSIGN(BedWindow w, map_bed_window(reader.bed_file, reader.file_len, row, *reader.window_snps,
                                          reader.bytes_per_snp, MapPastEnd::MarkLost));
    // A loss already seen in the old map is marked on the new one, so the reader's map still
    // reports it after the swap.
    if (!reader.map.check_intact().ok()) w.map.mark_lost();
    reader.map = std::move(w.map);
    reader.map_offset = w.map_offset;
    reader.window_start = row;
    reader.window_len = w.rows;
    return ok_status();
}

const uint8_t* forward_row_bytes(GenoStreamReader& reader, uint64_t r) {
    // A windowed reader remaps when r falls outside [window_start, window_start + window_len), and
    // the new window starts at r. The check is written as a subtraction so that it cannot
    // overflow.
    if (reader.windowed() && (r < reader.window_start || r - reader.window_start >= reader.window_len)) {
        Status s = remap_bed_window(reader, r);
        // A failed remap is fatal, because the row stream has no error channel.
        if (!s.ok()) internal_failure("failed to remap BED window: " + s.error().display_text());
    }
    const uint8_t* row = reader.row_bytes(r);
    if (row == nullptr) internal_failure("BED row " + std::to_string(r) + " lies outside the mapped file");
    return row;
}

std::optional<GenoRow> next_bed_row_f32(GenoStreamReader& reader) {
    const uint64_t r = reader.cursor;
    if (r >= reader.n_snps) return std::nullopt;
    // The cursor moves past r before decoding, so a dropped row is not retried.
    reader.cursor = r + 1;
    return decode_row(reader, r, forward_row_bytes(reader, r), nullptr);
}

std::optional<GenoRow> next_bed_row_f32_subset(GenoStreamReader& reader, std::span<const uint64_t> sample_indices) {
    // The identity selection takes the full decoder, which avoids the per-index gather.
    if (is_full_sample_selection(sample_indices, reader.n_samples)) return next_bed_row_f32(reader);
    const uint64_t r = reader.cursor;
    if (r >= reader.n_snps) return std::nullopt;
    reader.cursor = r + 1;
    return decode_row(reader, r, forward_row_bytes(reader, r), &sample_indices);
}

std::optional<GenoRow> read_bed_row_f32_at(const GenoStreamReader& reader, uint64_t r) {
    if (r >= reader.n_snps) return std::nullopt;
    return decode_row(reader, r, indexed_row_bytes(reader, r), nullptr);
}

std::optional<GenoRow> read_bed_row_f32_at_subset(const GenoStreamReader& reader, uint64_t r,
                                                  std::span<const uint64_t> sample_indices) {
    if (is_full_sample_selection(sample_indices, reader.n_samples)) return read_bed_row_f32_at(reader, r);
    if (r >= reader.n_snps) return std::nullopt;
    return decode_row(reader, r, indexed_row_bytes(reader, r), &sample_indices);
}

// True only for the same size with each index equal to its position. For example, {0,1,2} with 3
// samples is true, while {0,2,1} is false.
bool is_full_sample_selection(std::span<const uint64_t> sample_indices, uint64_t n_samples) {
    if (sample_indices.size() != n_samples) return false;
    for (size_t i = 0; i < sample_indices.size(); ++i)
        if (sample_indices[i] != i) return false;
    return true;
}

}  // namespace tavrel
