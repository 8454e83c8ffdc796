/*
 * Reads PLINK filesets into memory in four ways. The three packed paths share one front: the
 * sample count from the .fam file, then a whole-file map of the .bed checked for its magic and for
 * a payload of whole rows. They then make passes over the rows on the default worker pool,
 * checking the map again after each pass. load_packed_bed copies every row with its statistics,
 * scan_packed_bed_stats only computes statistics, and filter_packed_bed judges every row, counts
 * kept rows per fixed chunk, and compacts the kept rows in order in a second pass.
 * load_bed_u8_rows instead streams decoded dosage rows and stores the kept ones as one byte per
 * genotype.
 */
#include "io/gfreader/bed_load.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>

#include "base/checked.hpp"
#include "base/env.hpp"
#include "base/mmap.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfcore/qc.hpp"
#include "io/gfreader/bed_counts.hpp"
#include "math/bedmath/bedmath.hpp"
#include "base/pool.hpp"

namespace tavrel {

namespace {

// Compares the last four characters case-insensitively, so "data.BED" and "data.bim" both match;
// names shorter than four characters never do.
bool has_plink_suffix(std::string_view s) {
    if (s.size() < 4) return false;
    const std::string tail = ascii_lower(s.substr(s.size() - 4));
    return tail == ".bed" || tail == ".bim" || tail == ".fam";
}

}  // namespace

// Removes at most one suffix: "a.bed.bim" becomes "a.bed".
std::string strip_plink_suffix(std::string_view prefix) {
    if (has_plink_suffix(prefix)) prefix.remove_suffix(4);
    return std::string(prefix);
}

// Trimming comes first, so "  data.fam " becomes "data".
std::string normalize_plink_prefix(std::string_view text) { return strip_plink_suffix(trim_unicode_ws(text)); }

std::string format_byte_size(uint64_t n) {
    char buf[64];
    const double d = static_cast<double>(n);
    // Values below 1024 are shown exactly. Larger ones get one decimal for KiB and MiB and two for
    // GiB; e.g. 1536 gives "1.5 KiB" and 3 << 30 gives "3.00 GiB".
    if (n < 1024) return std::to_string(n) + " B";
    if (n < (uint64_t{1} << 20)) std::snprintf(buf, sizeof buf, "%.1f KiB", d / 1024.0);
    else if (n < (uint64_t{1} << 30)) std::snprintf(buf, sizeof buf, "%.1f MiB", d / 1048576.0);
    else std::snprintf(buf, sizeof buf, "%.2f GiB", d / 1073741824.0);
    return buf;
}

// An unset variable is off. The value is trimmed and lowered, so " On " and "TRUE" count as on,
// while "2" or "enabled" do not.
bool env_switch_on(const char* name) {
    const auto v = env_get_utf8(name);
    if (!v) return false;
    const std::string s = ascii_lower(trim_unicode_ws(*v));
    return s == "1" || s == "on" || s == "yes" || s == "true";
}

void gfreader_debug_log(std::string_view stage, std::string_view detail) {
    // The three switches are read from the environment on every call; the rss fields are fixed
    // text.
    if (!env_switch_on("TQ_GFREADER_RSS_DEBUG") && !env_switch_on("TQ_PACKED_IO_DEBUG") &&
        !env_switch_on("TQ_GS_DEBUG_STAGE"))
        return;
    std::string line = "[GFREADER-DEBUG] ";
    line.append(stage);
    line += " rss=NA rss_kind=unavailable ";
    line.append(detail);
    line += '\n';
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    (void)std::fflush(stderr);
}

Status check_packed_thresholds(float maf_threshold, float max_missing_rate, float het_threshold) {
    // The negated range tests also reject NaN. The maf and het thresholds must lie in [0, 0.5] and
    // the missing rate in [0, 1].
    if (!(maf_threshold >= 0.0f && maf_threshold <= 0.5f)) return value_error(std::string(kMsgMafRange));
    if (!(max_missing_rate >= 0.0f && max_missing_rate <= 1.0f)) return value_error(std::string(kMsgMissingRange));
    if (!(het_threshold >= 0.0f && het_threshold <= 0.5f)) return value_error(std::string(kMsgHetThreshold));
    return ok_status();
}

namespace {

std::string u64s(uint64_t v) { return std::to_string(v); }

// The BED file of a packed load, mapped whole and checked against the sample count.
struct MappedBed {
    MappedView map;
    // payload views the mapped bytes after the 3-byte header, so it is usable only while map is
    // alive.
    std::span<const uint8_t> payload;
    uint64_t bytes_per_snp = 0;
    uint64_t n_snps = 0;
};

Result<MappedBed> map_packed_bed(const std::string& prefix, uint64_t n_samples) {
    const std::string path = prefix + ".bed";
    auto file = ReadOnlyFile::open(path);
    if (!file.ok()) return runtime_error("failed to open " + path + ": " + file.error().display_text());
    MappedBed b;
    auto map = map_whole_file(*file, MapAccess::Sequential);
    if (!map.ok()) return runtime_error("failed to mmap " + path + ": " + map.error().display_text());
    b.map = std::move(*map);
    // A file under 3 bytes cannot hold the header.
    if (b.map.size() < 3) return runtime_error(std::string(kMsgBedTooSmall));
    // The magic is compared first, but a mismatch is reported only after check_intact, so a
    // failing map check takes precedence over the wrong-header message.
    const bool bed_magic = std::memcmp(b.map.data(), kBedMagic, 3) == 0;
    TV_TRY(b.map.check_intact());
    if (!bed_magic) return runtime_error(std::string(kMsgBedNotSnpMajor));
    b.bytes_per_snp = packed_bytes_per_row(n_samples);
    const uint64_t payload_len = b.map.size() - 3;
    // The payload must be a whole number of rows; e.g. with 3-byte rows, a 33-byte file has a
    // 30-byte payload and 10 rows, while a 34-byte file fails.
    if (payload_len % b.bytes_per_snp != 0)
        return runtime_error("invalid BED payload length: data_len=" + u64s(payload_len) +
                             ", bytes_per_snp=" + u64s(b.bytes_per_snp));
    b.payload = std::span<const uint8_t>(b.map.data() + 3, payload_len);
    b.n_snps = payload_len / b.bytes_per_snp;
    return b;
}

Result<uint64_t> read_sample_count(const std::string& prefix, std::string_view stage) {
    TV_ASSIGN(const std::vector<std::string> ids, read_fam_sample_ids(prefix));
    // An empty .fam file is an error, so later code can rely on at least one sample.
    if (ids.empty()) return runtime_error(std::string(kMsgNoSamples));
    gfreader_debug_log(stage, "prefix=" + prefix + " n_samples=" + u64s(ids.size()));
    return static_cast<uint64_t>(ids.size());
}

std::string mmap_ready_detail(const std::string& prefix, uint64_t n_samples, const MappedBed& b) {
    return "prefix=" + prefix + " n_samples=" + u64s(n_samples) + " n_snps=" + u64s(b.n_snps) +
           " bytes_per_snp=" + u64s(b.bytes_per_snp) + " payload=" + format_byte_size(b.payload.size());
}

// Rows per parallel task: about 1 MiB of row bytes, at least one row.
size_t rows_per_task(uint64_t bytes_per_snp) {
    // Example: 25-byte rows give 1048576 / 25 = 41943 rows per task; rows longer than 1 MiB give
    // one row per task.
    return static_cast<size_t>(std::max<uint64_t>(1, (uint64_t{1} << 20) / bytes_per_snp));
}

// Runs body(lo, hi) over fixed chunks of [0, n) on the default worker pool.
template <class Body>
void parallel_rows(uint64_t n, size_t grain, Body&& body) {
    run_in_pool(PoolRef{}, [&] { parallel_chunks(0, static_cast<size_t>(n), grain, body); });
}

}  // namespace

Result<PackedBedLoad> load_packed_bed(const std::string& prefix) {
    PackedBedLoad out;
    TV_ASSIGN(out.n_samples, read_sample_count(prefix, "load_bed_2bit_packed/read_fam"));
    TV_ASSIGN(MappedBed bed, map_packed_bed(prefix, out.n_samples));
    // The .bim line count must equal the number of BED rows before any buffer is allocated.
    TV_TRY(check_bim_line_count(prefix, bed.n_snps));
    out.n_snps = bed.n_snps;
    out.bytes_per_snp = bed.bytes_per_snp;
    gfreader_debug_log("load_bed_2bit_packed/mmap_ready", mmap_ready_detail(prefix, out.n_samples, bed));

    // Allocation failures return an error through try_alloc_vector. packed is left uninitialized
    // because the copies below write each row.
    TV_ASSIGN(out.row_missing, try_alloc_vector<float>(bed.n_snps, "load_bed_2bit_packed"));
    TV_ASSIGN(out.row_maf, try_alloc_vector<float>(bed.n_snps, "load_bed_2bit_packed"));
    TV_ASSIGN(out.row_sd, try_alloc_vector<float>(bed.n_snps, "load_bed_2bit_packed"));
    TV_ASSIGN(out.packed, try_alloc_uninit<uint8_t>(bed.payload.size(), "load_bed_2bit_packed"));
    // One pass over the map: each task derives its rows' statistics and copies the same rows, so every mapped
    // page is read once while it is hot.
    const uint64_t b = bed.bytes_per_snp, n = out.n_samples;
    // Each chunk writes only indices lo..hi - 1 of each array, so tasks share no output. The row
    // copy is a single memcpy of the chunk's contiguous bytes.
    parallel_rows(bed.n_snps, rows_per_task(b), [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
            const LoadRowStats s = row_stats_for_load(i, bed.payload, b, n);
            out.row_missing[i] = s.missing_rate;
            out.row_maf[i] = s.maf;
            out.row_sd[i] = s.sd;
        }
        std::memcpy(out.packed.data() + lo * b, bed.payload.data() + lo * b, (hi - lo) * b);
    });
    // The map is checked again after the pass, so data read from it is returned only if the check
    // still passes.
    TV_TRY(bed.map.check_intact());
    // 12 bytes per row: three float arrays.
    gfreader_debug_log("load_bed_2bit_packed/row_stats_ready",
                       "n_snps=" + u64s(bed.n_snps) + " stats_bytes=" + format_byte_size(12 * bed.n_snps) +
                           " arrays=3xf32");
    gfreader_debug_log("load_bed_2bit_packed/packed_copy_done",
                       "packed_bytes=" + format_byte_size(bed.payload.size()) + " n_snps=" + u64s(bed.n_snps) +
                           " bytes_per_snp=" + u64s(b));
    return out;
}

Result<PackedBedPrepared> filter_packed_bed(const std::string& prefix, float het_threshold, float maf_threshold,
                                            float max_missing_rate, bool snps_only) {
    PackedBedPrepared out;
    TV_ASSIGN(out.n_samples, read_sample_count(prefix, "prepare_bed_2bit_packed/read_fam"));
    // The full .bim sites are read because snps_only needs their alleles. An empty .bim is an
    // error, and so is a row count that differs from the BED.
    TV_ASSIGN(const std::vector<BimSite> sites, read_bim_sites(prefix + ".bim"));
    if (sites.empty()) return runtime_error(std::string(kMsgNoBimSites));
    gfreader_debug_log("prepare_bed_2bit_packed/read_bim", "prefix=" + prefix + " n_snps=" + u64s(sites.size()));
    TV_ASSIGN(MappedBed bed, map_packed_bed(prefix, out.n_samples));
    if (bed.n_snps != sites.size()) return runtime_error(bed_bim_count_mismatch_text(bed.n_snps, sites.size()));
    gfreader_debug_log("prepare_bed_2bit_packed/mmap_ready", mmap_ready_detail(prefix, out.n_samples, bed));
    out.n_snps = bed.n_snps;
    out.bytes_per_snp = bed.bytes_per_snp;
    const uint64_t b = bed.bytes_per_snp, n = out.n_samples, m = bed.n_snps;

    RowVerdictParams params;
    params.n_samples = n;
    params.maf_threshold = maf_threshold;
    params.max_missing_rate = max_missing_rate;
    params.het_threshold = het_threshold;
    // The heterozygosity filter is on only for a positive threshold; 0 disables it.
    params.het_filter = het_threshold > 0.0f;
    // One 12-byte record per row holds the counts and the verdict, so the second pass needs no
    // recounting.
    TV_ASSIGN(std::vector<PreparedRowVerdict> records,
              try_alloc_vector<PreparedRowVerdict>(m, "prepare_bed_2bit_packed"));
    const size_t grain = rows_per_task(b);
    // Chunks are counted rounding up; e.g. m = 10 rows with grain 4 gives 3 chunks: [0,4), [4,8)
    // and [8,10).
    const size_t n_chunks = static_cast<size_t>((m + grain - 1) / grain);
    // Kept rows per chunk (the chunks are fixed, so the copy below finds each chunk's first output row).
    std::vector<uint64_t> chunk_kept(n_chunks, 0);
    // Each chunk writes its own records and its own chunk_kept slot (lo / grain), which relies on
    // every chunk starting at a multiple of grain.
    parallel_rows(m, grain, [&](size_t lo, size_t hi) {
        uint64_t kept = 0;
        for (size_t i = lo; i < hi; ++i) {
            records[i] = prepared_row_verdict(i, bed.payload.data() + i * b, b, params, snps_only, sites);
            kept += records[i].keep ? 1 : 0;
        }
        chunk_kept[lo / grain] = kept;
    });
    if (records.size() != m)
        return runtime_error("internal error: stats rows " + u64s(records.size()) + " != n_snps " + u64s(m));
    gfreader_debug_log("prepare_bed_2bit_packed/row_scan_ready",
                       "n_snps=" + u64s(m) + " row_scan_bytes=" + format_byte_size(12 * m) +
                           " het_filter=" + (params.het_filter ? "true" : "false") +
                           " snps_only=" + (snps_only ? "true" : "false"));

    // Exclusive prefix sum giving each chunk's first output row: chunk_kept {3, 0, 2} gives
    // chunk_first {0, 3, 3} and kept = 5.
    std::vector<uint64_t> chunk_first(n_chunks, 0);
    uint64_t kept = 0;
    for (size_t c = 0; c < n_chunks; ++c) {
        chunk_first[c] = kept;
        kept += chunk_kept[c];
    }
    TV_TRY(bed.map.check_intact());
    TV_ASSIGN(out.site_keep, try_alloc_vector<uint8_t>(m, "prepare_bed_2bit_packed"));
    // site_keep has one byte per input row, kept or not.
    for (uint64_t i = 0; i < m; ++i) out.site_keep[i] = records[i].keep ? 1 : 0;
    // A filter that drops every row is an error rather than an empty result.
    if (kept == 0) return runtime_error(std::string(kMsgNoSnpsLeft));
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.6f", static_cast<double>(kept) / static_cast<double>(m));
    gfreader_debug_log("prepare_bed_2bit_packed/site_keep_ready", "n_snps=" + u64s(m) + " kept_n=" + u64s(kept) +
                                                                      " dropped=" + u64s(m - kept) +
                                                                      " keep_ratio=" + ratio);

    // The output buffers are sized for kept rows only; packed gets kept * bytes_per_snp bytes.
    TV_ASSIGN(out.packed, try_alloc_uninit<uint8_t>(static_cast<size_t>(kept * b), "prepare_bed_2bit_packed"));
    TV_ASSIGN(out.row_missing, try_alloc_vector<float>(kept, "prepare_bed_2bit_packed"));
    TV_ASSIGN(out.row_maf, try_alloc_vector<float>(kept, "prepare_bed_2bit_packed"));
    TV_ASSIGN(out.row_sd, try_alloc_vector<float>(kept, "prepare_bed_2bit_packed"));
    TV_ASSIGN(out.row_flip, try_alloc_vector<uint8_t>(kept, "prepare_bed_2bit_packed"));
    // When every row is kept, chunk_first of a chunk equals its first input row lo, so each chunk
    // copies its bytes with one memcpy. Otherwise kept rows are copied one at a time to
    // consecutive slots starting at chunk_first, which keeps input order.
    const bool all_kept = kept == m;
    parallel_rows(m, grain, [&](size_t lo, size_t hi) {
        uint64_t o = chunk_first[lo / grain];
        if (all_kept) std::memcpy(out.packed.data() + lo * b, bed.payload.data() + lo * b, (hi - lo) * b);
        for (size_t i = lo; i < hi; ++i) {
            const PreparedRowVerdict& r = records[i];
            if (!r.keep) continue;
            if (!all_kept) std::memcpy(out.packed.data() + o * b, bed.payload.data() + i * b, b);
            // The statistics come from the stored record, in double precision, instead of a second
            // count of the row.
            const LoadRowStats s = row_stats_from_counts(n, r.non_missing, r.dosage_sum);
            out.row_missing[o] = s.missing_rate;
            out.row_maf[o] = s.maf;
            out.row_sd[o] = s.sd;
            out.row_flip[o] = r.flip ? 1 : 0;
            ++o;
        }
    });
    TV_TRY(bed.map.check_intact());
    gfreader_debug_log(all_kept ? "prepare_bed_2bit_packed/full_copy_done" : "prepare_bed_2bit_packed/subset_copy_done",
                       "kept_n=" + u64s(kept) + " packed_bytes=" + format_byte_size(kept * b) +
                           " stats_bytes=" + format_byte_size(12 * kept) + " row_flip_bytes=" + format_byte_size(kept));
    return out;
}

Result<PackedBedScan> scan_packed_bed_stats(const std::string& prefix) {
    PackedBedScan out;
    TV_ASSIGN(out.n_samples, read_sample_count(prefix, "scan_bed_2bit_packed_stats/read_fam"));
    TV_ASSIGN(MappedBed bed, map_packed_bed(prefix, out.n_samples));
    // Same front as load_packed_bed but with no copy: only per-row statistics, including flip and
    // the heterozygous rate.
    TV_TRY(check_bim_line_count(prefix, bed.n_snps));
    gfreader_debug_log("scan_bed_2bit_packed_stats/mmap_ready", mmap_ready_detail(prefix, out.n_samples, bed));
    const uint64_t m = bed.n_snps, b = bed.bytes_per_snp, n = out.n_samples;
    out.n_snps = m;
    TV_ASSIGN(out.row_missing, try_alloc_vector<float>(m, "scan_bed_2bit_packed_stats"));
    TV_ASSIGN(out.row_maf, try_alloc_vector<float>(m, "scan_bed_2bit_packed_stats"));
    TV_ASSIGN(out.row_sd, try_alloc_vector<float>(m, "scan_bed_2bit_packed_stats"));
    TV_ASSIGN(out.row_flip, try_alloc_vector<uint8_t>(m, "scan_bed_2bit_packed_stats"));
    TV_ASSIGN(out.row_het, try_alloc_vector<float>(m, "scan_bed_2bit_packed_stats"));
    parallel_rows(m, rows_per_task(b), [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
            const ScanRowStats s = row_stats_for_scan(i, bed.payload, b, n);
            out.row_missing[i] = s.missing_rate;
            out.row_maf[i] = s.maf;
            out.row_sd[i] = s.sd;
            out.row_flip[i] = s.flip ? 1 : 0;
            out.row_het[i] = s.het_rate;
        }
    });
    TV_TRY(bed.map.check_intact());
    // 17 bytes per row: four float arrays and one byte array.
    gfreader_debug_log("scan_bed_2bit_packed_stats/row_stats_ready",
                       "n_snps=" + u64s(m) + " stats_bytes=" + format_byte_size(17 * m) + " arrays=4xf32+1xbool");
    return out;
}

uint8_t dosage_to_u8(float v) {
    // Negative and non-finite dosages, NaN included, become 3. Other values round half away from
    // zero and clamp at 2; e.g. 0.4 gives 0, 1.5 gives 2 and 2.7 gives 2.
    if (v < 0.0f || !std::isfinite(v)) return 3;
    const float r = std::round(v);
    return static_cast<uint8_t>(r >= 2.0f ? 2 : r);
}

Result<BedU8Matrix> load_bed_u8_rows(const std::string& prefix_arg, float maf_threshold, float max_missing_rate,
                                     bool fill_missing) {
    // The prefix may carry a .bed, .bim or .fam suffix, which is stripped before the stream opens.
    TV_ASSIGN(GenoStreamReader reader, open_bed_stream(strip_plink_suffix(prefix_arg)));
    if (reader.n_samples == 0) return runtime_error(std::string(kMsgNoSamples));
    BedU8Matrix out;
    out.cols = reader.n_samples;
    // The reserve covers n_samples bytes for each row, with at least one row. Failures from
    // buffer_elems return through TV_ASSIGN, and reserve exceptions are turned into memory errors.
    TV_ASSIGN(const size_t reserve,
              buffer_elems(reader.n_samples, std::max<uint64_t>(reader.n_snps, 1), "load_bed_u8_matrix"));
    try {
        out.data.reserve(reserve);
    } catch (const std::bad_alloc&) {
        return memory_error("load_bed_u8_matrix: out of memory");
    } catch (const std::length_error&) {
        return memory_error("load_bed_u8_matrix: buffer size overflows");
    }
    // Rows are taken until next_bed_row_f32 returns none; rows that qc_dosage_row_f32 rejects are
    // skipped and leave nothing in out.
    while (auto row = next_bed_row_f32(reader)) {
        if (!qc_dosage_row_f32(row->values, row->site.allele0, row->site.allele1, maf_threshold, max_missing_rate,
                               fill_missing, false, 0.02f))
            continue;
        // Each kept row is appended as row->values.size() bytes, one per sample, and rows counts
        // the appended rows.
        const size_t at = out.data.size();
        out.data.resize(at + row->values.size());
        uint8_t* dst = out.data.data() + at;
        for (size_t k = 0; k < row->values.size(); ++k) dst[k] = dosage_to_u8(row->values[k]);
        ++out.rows;
    }
    // The map check runs after the whole stream, so a failure discards the matrix.
    TV_TRY(reader.map.check_intact());
    return out;
}

}  // namespace tavrel
