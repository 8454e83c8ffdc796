// BedMmapReader: sequential and random access to the packed rows of a whole-file BED map, and scans that return
// checksums, code counts and filter counts without decoding rows.
#include <cmath>
#include <cstring>
#include <limits>

#include "base/checked.hpp"
#include "io/gfreader/bed_load.hpp"
#include "io/gfreader/readers.hpp"
#include "base/pool.hpp"

namespace tavrel {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Parallel scans split a block into tasks of this many rows (or indices), once a block holds at least
// kParallelMinRows rows (kParallelMinIndices indices for the random-row counts).
constexpr uint64_t kRowsPerTask = 512;
constexpr uint64_t kParallelMinRows = 128;
constexpr uint64_t kParallelMinIndices = 256;
constexpr uint64_t kOffsetLimit = kU64Max - 3;  // row offsets leave room for the 3-byte header

// Adds without wrapping. On overflow the result sticks at kU64Max, so a cursor advanced this way
// can never wrap round to a small value and re-read rows; at or past n_snps it simply reads as
// exhausted.
uint64_t add_saturating(uint64_t a, uint64_t b) {
    uint64_t s;
    return __builtin_add_overflow(a, b, &s) ? kU64Max : s;
}

// The wrapping sum of the bytes read as little-endian 64-bit words, a last short group zero-extended.
uint64_t word_sum(const uint8_t* p, size_t len) {
    uint64_t sum = 0;
    size_t i = 0;
    // Whole 8-byte words are copied out with memcpy, so the source pointer needs no particular
    // alignment.
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        sum += w;
    }
    // A tail of 1 to 7 bytes is copied into the low end of a zeroed word. For len 11, bytes 0..7
    // form one word and bytes 8..10 fill the first three bytes of the second.
    if (i < len) {
        uint64_t w = 0;
        std::memcpy(&w, p + i, len - i);
        sum += w;
    }
    return sum;
}

// These two helpers re-raise an error under another error kind and keep its display text.
Error as_runtime(Error e) { return runtime_error(e.display_text()); }
Error as_index(Error e) { return index_error(e.display_text()); }

// The `rows` rows of `bytes`, a span of r.map, or the error of a file that shrank under the map.
Result<PackedRowsCopy> copy_rows(const BedMmapReaderState& r, std::span<const uint8_t> bytes, uint64_t rows) {
    // The file offset one past the last copied byte: the map's own file offset plus the position
    // of the span's end inside the map. This end is passed to read_intact_below together with the
    // copy.
    const uint64_t end = r.map.file_offset() + static_cast<uint64_t>(bytes.data() + bytes.size() - r.map.data());
    return read_intact_below(r.map, end, [&]() -> Result<PackedRowsCopy> {
        PackedRowsCopy out;
        out.bytes.resize(bytes.size());
        // An empty span may carry a null data pointer, which memcpy must not receive even for zero
        // bytes.
        if (!bytes.empty()) std::memcpy(out.bytes.data(), bytes.data(), bytes.size());
        out.rows = rows;
        return out;
    });
}

// The block loop of the three scans: block(bytes, rows) per block of up to block_rows rows from the cursor. The
// cursor moves past the scanned rows only when every block succeeded. Returns (rows scanned, blocks).
template <class Block>
Result<std::pair<uint64_t, uint64_t>> scan_blocks(BedMmapReaderState& r, uint64_t max_rows, uint64_t block_rows,
                                                  Block&& block) {
    // A block size of 0 is taken as 1, so the loop always advances.
    if (block_rows == 0) block_rows = 1;
    // A reader already at or past its end scans nothing and reports (0, 0) without touching the
    // map.
    if (r.cursor >= r.n_snps) return std::make_pair(uint64_t{0}, uint64_t{0});
    const uint64_t left = r.n_snps - r.cursor;
    // max_rows 0 means every remaining row. With cursor 90 and n_snps 100, max_rows 0 gives 10
    // rows, max_rows 4 gives 4 and max_rows 50 gives 10.
    const uint64_t total = (max_rows == 0 || max_rows >= left) ? left : max_rows;
    uint64_t done = 0, blocks = 0;
    TV_TRY(read_intact(r.map, [&]() -> Status {
        while (done < total) {
            const uint64_t want = std::min(total - done, block_rows);
            // Rows are taken relative to the unchanged cursor plus done. If a block fails partway,
            // the cursor still points at the first row of the scan.
            TV_ASSIGN(const auto span, bed_mmap_rows(r, r.cursor + done, want));
            // bed_mmap_rows clamps its count at n_snps. Since total never exceeds the rows left, a
            // short span here means the reader's bounds disagree with the map.
            if (span.second != want)
                return runtime_error("BED scan rows mismatch: got_rows=" + std::to_string(span.second) +
                                     ", expected=" + std::to_string(want));
            block(span.first, span.second);
            done += want;
            ++blocks;
        }
        return ok_status();
    }));
    // The cursor is advanced only here, after read_intact reported no error for the whole scan.
    r.cursor = add_saturating(r.cursor, done);
    return std::make_pair(done, blocks);
}

// Sums per-task results of tasks of kRowsPerTask items over [0, items) on the default pool, in task order.
template <class T, class Task, class Add>
T sum_tasks(uint64_t items, Task&& task, Add&& add) {
    // This is the ceiling of items / kRowsPerTask. For 1100 items it gives three tasks: [0, 512),
    // [512, 1024) and [1024, 1100).
    const uint64_t n_tasks = (items + kRowsPerTask - 1) / kRowsPerTask;
    // Each task writes only its own slot, so workers share no accumulator. The slots are then
    // added in task order, which makes the total independent of thread scheduling.
    std::vector<T> slots(n_tasks);
    run_in_pool(PoolRef{}, [&] {
        parallel_chunks(0, n_tasks, 1, [&](size_t lo, size_t hi) {
            for (size_t t = lo; t < hi; ++t) {
                const uint64_t a = t * kRowsPerTask;
                slots[t] = task(a, std::min(items, a + kRowsPerTask));
            }
        });
    });
    T total{};
    for (const T& s : slots) add(total, s);
    return total;
}

// The loaders' threshold ranges, failing here as RuntimeError.
Status check_scan_thresholds(float maf, float max_missing, float het) {
    // The check is shared with the loaders; its error is re-raised here as a runtime error.
    Status s = check_packed_thresholds(maf, max_missing, het);
    if (!s.ok()) return as_runtime(std::move(s).error());
    return s;
}

}  // namespace

Result<BedMmapReaderState> open_bed_mmap_reader(std::string_view prefix_arg) {
    BedMmapReaderState r;
    r.prefix = normalize_plink_prefix(prefix_arg);
    if (r.prefix.empty()) return runtime_error("prefix must not be empty");
    {
        // Only the number of FAM sample IDs is kept; it fixes the row width.
        auto ids = read_fam_sample_ids(r.prefix);
        if (!ids.ok()) return as_runtime(std::move(ids).error());
        r.n_samples = ids->size();
    }
    // With zero samples, bytes_per_snp would be 0 and the payload division below would be by zero.
    if (r.n_samples == 0) return runtime_error("no samples found in PLINK FAM input");
    uint64_t n_bim = 0;
    {
        // The BIM sites are read only for their count, which is checked against the row count
        // derived from the BED size.
        auto sites = read_bim_sites(r.prefix + ".bim");
        if (!sites.ok()) return as_runtime(std::move(sites).error());
        n_bim = sites->size();
    }
    const std::string bed = r.prefix + ".bed";
    auto file = ReadOnlyFile::open(bed);
    if (!file.ok()) return runtime_error("failed to open " + bed + ": " + file.error().display_text());
    auto map = map_whole_file(*file, MapAccess::Normal);
    if (!map.ok()) return runtime_error("failed to mmap " + bed + ": " + map.error().display_text());
    r.map = std::move(*map);
    file->close();
    // At least the three header bytes must be mapped before they are compared.
    if (r.map.size() <= 2) return runtime_error(bed + ": file too small for BED header");
    const bool bed_magic = std::memcmp(r.map.data(), kBedMagic, 3) == 0;
    // The magic comparison has already read mapped bytes, so the map is checked intact before that
    // comparison's result is acted on.
    TV_TRY(r.map.check_intact());
    if (!bed_magic)
        return runtime_error(bed + ": only SNP-major BED (0x6C 0x1B 0x01) is supported");
    // Four 2-bit calls fit in a byte, so this is the ceiling of n_samples / 4. For example, 10
    // samples take 3 bytes per row.
    r.bytes_per_snp = r.n_samples / 4 + (r.n_samples % 4 != 0);
    const uint64_t payload = r.map.size() - 3;
    // The payload must hold whole rows. With 3 bytes per row, 300 bytes give 100 rows, while 301
    // bytes fail here.
    if (payload % r.bytes_per_snp != 0)
        return runtime_error(bed + ": invalid BED payload length " + std::to_string(payload) +
                             ", bytes_per_snp=" + std::to_string(r.bytes_per_snp));
    r.n_snps = payload / r.bytes_per_snp;
    if (r.n_snps != n_bim)
        return runtime_error(bed + ": BED/BIM SNP count mismatch: bed=" + std::to_string(r.n_snps) +
                             ", bim=" + std::to_string(n_bim));
    r.cursor = 0;
    return r;
}

Result<BedRowSpan> bed_mmap_row_span(const BedMmapReaderState& r, uint64_t start, uint64_t count) {
    // A start equal to n_snps is accepted and yields an empty span, so a caller positioned at the
    // end reads zero rows rather than failing.
    if (start > r.n_snps)
        return runtime_error("start_snp out of range: " + std::to_string(start) + " > n_snps=" +
                             std::to_string(r.n_snps));
    if (count == 0 || start == r.n_snps) return BedRowSpan{};
    // The count is clamped to the last row. With n_snps 100, start 95 and count 10, the span holds
    // 5 rows.
    const uint64_t end = std::min(add_saturating(start, count), r.n_snps);
    const uint64_t rows = end - start;
    const auto offset = checked_mul(start, r.bytes_per_snp);
    // Keeping the offset at or below kOffsetLimit guarantees that adding the 3-byte header below
    // cannot overflow.
    if (!offset || *offset > kOffsetLimit) return runtime_error("BED byte offset overflow");
    const auto span = checked_mul(rows, r.bytes_per_snp);
    if (!span) return runtime_error("BED row span overflow");
    const auto end_byte = checked_add(*span, *offset + 3);
    if (!end_byte) return runtime_error("BED end byte overflow");
    // This catches a map shorter than the row count implies, before any subspan is taken from it.
    if (*end_byte > r.map.size())
        return runtime_error("BED slice exceeds mmap length: end_byte=" + std::to_string(*end_byte) +
                             ", mmap_len=" + std::to_string(r.map.size()));
    // Byte positions are absolute in the file, past the header: row i starts at 3 + i *
    // bytes_per_snp.
    return BedRowSpan{*offset + 3, *end_byte, rows};
}

Result<std::pair<std::span<const uint8_t>, uint64_t>> bed_mmap_rows(const BedMmapReaderState& r, uint64_t start,
                                                                    uint64_t count) {
    TV_ASSIGN(const BedRowSpan s, bed_mmap_row_span(r, start, count));
    // The result is a view into the map, not a copy, and is only usable while r.map is mapped.
    return std::make_pair(r.map.bytes().subspan(s.start_byte, s.end_byte - s.start_byte), s.rows);
}

Result<std::span<const uint8_t>> bed_mmap_row(const BedMmapReaderState& r, uint64_t index) {
    // Unlike the span start, a single-row index equal to n_snps is out of range.
    if (index >= r.n_snps)
        return runtime_error("snp_index out of range: " + std::to_string(index) + " >= n_snps=" +
                             std::to_string(r.n_snps));
    const auto offset = checked_mul(index, r.bytes_per_snp);
    if (!offset || *offset > kOffsetLimit) return runtime_error("BED row offset overflow");
    const auto end = checked_add(*offset + 3, r.bytes_per_snp);
    if (!end) return runtime_error("BED row end overflow");
    if (*end > r.map.size())
        return runtime_error("BED row exceeds mmap length: end=" + std::to_string(*end) +
                             ", mmap_len=" + std::to_string(r.map.size()));
    return r.map.bytes().subspan(*offset + 3, r.bytes_per_snp);
}

void bed_mmap_reset(BedMmapReaderState& r) { r.cursor = 0; }

Status bed_mmap_seek(BedMmapReaderState& r, uint64_t snp_index) {
    // Seeking to n_snps is allowed. It leaves the reader at its end, so the next sequential read
    // returns zero rows.
    if (snp_index > r.n_snps)
        return index_error("snp_index out of range: " + std::to_string(snp_index) + " > n_snps=" +
                           std::to_string(r.n_snps));
    r.cursor = snp_index;
    return ok_status();
}

Result<PackedRowsCopy> bed_mmap_get_row_packed(const BedMmapReaderState& r, uint64_t snp_index) {
    auto row = bed_mmap_row(r, snp_index);
    // A bad index reaches the caller as an index error, not a runtime error.
    if (!row.ok()) return as_index(std::move(row).error());
    return copy_rows(r, *row, 1);
}

Result<PackedRowsCopy> bed_mmap_read_rows_packed(const BedMmapReaderState& r, uint64_t start_snp,
                                                 uint64_t max_rows) {
    TV_ASSIGN(const auto span, bed_mmap_rows(r, start_snp, max_rows));
    return copy_rows(r, span.first, span.second);
}

Result<PackedRowsCopy> bed_mmap_next_rows_packed(BedMmapReaderState& r, uint64_t max_rows) {
    TV_ASSIGN(PackedRowsCopy out, bed_mmap_read_rows_packed(r, r.cursor, max_rows));
    // The cursor moves by the rows actually returned. At the end this is 0, so repeated calls keep
    // returning empty copies.
    r.cursor = add_saturating(r.cursor, out.rows);
    return out;
}

RowCodeCounts sum_row_codes_over_bytes(std::span<const uint8_t> bytes, uint64_t bytes_per_snp, uint64_t n_samples) {
    RowCodeCounts total;
    // Only whole rows are counted; any bytes after the last full row are not read.
    for (size_t off = 0; off + bytes_per_snp <= bytes.size(); off += bytes_per_snp)
        add_counts_saturating(total, count_row_codes(bytes.data() + off, bytes_per_snp, n_samples));
    return total;
}

// The indices are not bounds-checked here. bed_mmap_random_qc_counts checks every index before
// calling this.
RowCodeCounts sum_row_codes_over_indices(const BedMmapReaderState& r, std::span<const uint64_t> indices) {
    RowCodeCounts total;
    for (const uint64_t i : indices)
        add_counts_saturating(total,
                              count_row_codes(r.map.data() + 3 + i * r.bytes_per_snp, r.bytes_per_snp, r.n_samples));
    return total;
}

Result<std::tuple<uint64_t, uint64_t, uint64_t>> bed_mmap_scan_checksum(BedMmapReaderState& r, uint64_t max_rows,
                                                                        uint64_t block_rows) {
    // The checksum is a wrapping sum over every block, matching word_sum's own wrap-around.
    uint64_t checksum = 0;
    TV_ASSIGN(const auto scanned, scan_blocks(r, max_rows, block_rows, [&](std::span<const uint8_t> b, uint64_t) {
                  checksum += word_sum(b.data(), b.size());
              }));
    return std::make_tuple(checksum, scanned.first, scanned.second);
}

Result<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t>> bed_mmap_scan_qc_counts(
    BedMmapReaderState& r, uint64_t max_rows, uint64_t block_rows, bool parallel) {
    RowCodeCounts total;
    const uint64_t bps = r.bytes_per_snp, n = r.n_samples;
    TV_ASSIGN(const auto scanned, scan_blocks(r, max_rows, block_rows, [&](std::span<const uint8_t> b,
                                                                           uint64_t rows) {
                  // Splitting into tasks happens only when it is requested and the block holds at
                  // least kParallelMinRows rows. Smaller blocks are counted inline.
                  if (parallel && rows >= kParallelMinRows) {
                      add_counts_saturating(total, sum_tasks<RowCodeCounts>(
                                                       rows,
                                                       [&](uint64_t lo, uint64_t hi) {
                                                           // Task [lo, hi) counts rows lo .. hi - 1 of this
                                                           // block, a byte window of (hi - lo) rows starting at
                                                           // row lo.
                                                           return sum_row_codes_over_bytes(
                                                               b.subspan(lo * bps, (hi - lo) * bps), bps, n);
                                                       },
                                                       add_counts_saturating));
                  } else {
                      add_counts_saturating(total, sum_row_codes_over_bytes(b, bps, n));
                  }
              }));
    return std::make_tuple(total.missing, total.het, total.hom2, scanned.first, scanned.second);
}

Result<std::tuple<uint64_t, uint64_t, uint64_t>> bed_mmap_scan_filter_counts(BedMmapReaderState& r,
                                                                             float maf_threshold,
                                                                             float max_missing_rate,
                                                                             float het_threshold, uint64_t max_rows,
                                                                             uint64_t block_rows, bool parallel) {
    // The thresholds are validated before scan_blocks runs, so rejected thresholds leave the
    // cursor where it was.
    TV_TRY(check_scan_thresholds(maf_threshold, max_missing_rate, het_threshold));
    RowVerdictParams params;
    params.n_samples = r.n_samples;
    params.maf_threshold = maf_threshold;
    params.max_missing_rate = max_missing_rate;
    params.het_threshold = het_threshold;
    // The heterozygosity filter is active only for a positive threshold; 0 turns it off.
    params.het_filter = het_threshold > 0.0f;
    const uint64_t bps = r.bytes_per_snp;
    uint64_t passing = 0;
    // Pass counts are summed with saturation, both across tasks and across blocks.
    auto add = [](uint64_t& a, uint64_t b) { a = add_saturating(a, b); };
    TV_ASSIGN(const auto scanned, scan_blocks(r, max_rows, block_rows, [&](std::span<const uint8_t> b,
                                                                           uint64_t rows) {
                  uint64_t pass = 0;
                  if (parallel && rows >= kParallelMinRows) {
                      pass = sum_tasks<uint64_t>(
                          rows,
                          [&](uint64_t lo, uint64_t hi) {
                              return count_passing_rows(b.data() + lo * bps, (hi - lo) * bps, bps, params);
                          },
                          add);
                  } else {
                      pass = count_passing_rows(b.data(), b.size(), bps, params);
                  }
                  add(passing, pass);
              }));
    return std::make_tuple(passing, scanned.first, scanned.second);
}

Result<uint64_t> bed_mmap_random_checksum(const BedMmapReaderState& r, std::span<const uint64_t> snp_indices) {
    return read_intact(r.map, [&]() -> Result<uint64_t> {
        uint64_t checksum = 0;
        // Each index is bounds-checked as its row is fetched. The first bad index aborts the whole
        // call with an index error, and the partial sum is dropped.
        for (const uint64_t i : snp_indices) {
            auto row = bed_mmap_row(r, i);
            if (!row.ok()) return as_index(std::move(row).error());
            checksum += word_sum(row->data(), row->size());
        }
        return checksum;
    });
}

Result<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> bed_mmap_random_qc_counts(
    const BedMmapReaderState& r, std::span<const uint64_t> snp_indices, bool parallel) {
    // Every index is validated before any row is read, because sum_row_codes_over_indices indexes
    // the map without checks.
    for (const uint64_t i : snp_indices)
        if (i >= r.n_snps)
            return index_error("snp_index out of range: " + std::to_string(i) + " >= n_snps=" +
                               std::to_string(r.n_snps));
    RowCodeCounts total;
    TV_TRY(read_intact(r.map, [&]() -> Status {
        // The split into tasks starts at kParallelMinIndices indices. Each task sums the counts
        // for its own contiguous slice of the index list.
        if (parallel && snp_indices.size() >= kParallelMinIndices) {
            total = sum_tasks<RowCodeCounts>(
                snp_indices.size(),
                [&](uint64_t lo, uint64_t hi) {
                    return sum_row_codes_over_indices(r, snp_indices.subspan(lo, hi - lo));
                },
                add_counts_saturating);
        } else {
            total = sum_row_codes_over_indices(r, snp_indices);
        }
        return ok_status();
    }));
    // The fourth value is the number of indices given, duplicates included, since a repeated index
    // is counted once per occurrence.
    return std::make_tuple(total.missing, total.het, total.hom2, static_cast<uint64_t>(snp_indices.size()));
}

}  // namespace tavrel
