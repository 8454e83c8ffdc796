/*
 * Opens a BED fileset as a mapped reader, either whole or through a window that moves forward with
 * the cursor. Each variant row's called-genotype count and dosage sum come from byte lookup
 * tables, without decoding. The streamed row rule turns these counts into a transform: drop, fold,
 * centre and scale. The transform becomes a four-entry value table that decodes the row into
 * floats. Sequential reads advance map.cursor one row at a time through forward_row_bytes.
 * standardize_bed_row_at instead reads any row of a whole-file map by index, for parallel workers.
 */
#include "stats/grm/bed_passes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "math/bedmath/bedmath.hpp"

namespace tavrel {

namespace {

template <class T>
Result<T> as_runtime(Result<T> r) {
    // A success passes through untouched; any error becomes a runtime error carrying its display
    // text.
    if (r.ok()) return r;
    return runtime_error(std::move(r).error().display_text());
}

}  // namespace

Result<BedFileMap> open_bed_file(const std::string& prefix) {
    // The FAM count comes first because the BED payload is checked against it. The BIM line count
    // is checked before anything is mapped. window_len is n_snps, so the whole file counts as one
    // window.
    TV_ASSIGN(const uint64_t n, count_fam_samples(prefix));
    TV_ASSIGN(BedPayload payload, open_bed_payload(prefix, n));
    TV_TRY(check_bim_line_count(prefix, payload.n_snps));
    BedFileMap m;
    TV_ASSIGN(m.map, as_runtime(map_file_range(payload.file, 0, payload.file_len, MapAccess::Sequential)));
    m.prefix = prefix;
    m.file_len = payload.file_len;
    m.n_samples = n;
    m.n_snps = payload.n_snps;
    m.bytes_per_snp = payload.bytes_per_snp;
    m.window_len = payload.n_snps;
    return m;
}

Result<BedFileMap> open_bed_file_windowed(const std::string& prefix, uint64_t mmap_window_mb) {
    // A zero window is refused before any file is opened.
    if (mmap_window_mb == 0) return runtime_error(std::string(kMsgWindowMbZero));
    TV_ASSIGN(const uint64_t n, count_fam_samples(prefix));
    TV_ASSIGN(BedPayload payload, open_bed_payload(prefix, n));
    TV_TRY(check_bim_line_count(prefix, payload.n_snps));
    // For example, 1 MiB with 250 bytes per SNP gives 1048576 / 250 = 4194 rows per window.
    const uint64_t window_snps = bed_window_snps(mmap_window_mb, payload.bytes_per_snp);
    TV_ASSIGN(BedWindow w, map_bed_window(payload.file, payload.file_len, 0, window_snps, payload.bytes_per_snp));
    BedFileMap m;
    m.map = std::move(w.map);
    m.map_offset = w.map_offset;
    m.window_len = w.rows;
    m.window_snps = window_snps;
    m.prefix = prefix;
    m.file_len = payload.file_len;
    m.n_samples = n;
    m.n_snps = payload.n_snps;
    m.bytes_per_snp = payload.bytes_per_snp;
    // Only the windowed map keeps the open BED file, which later windows are mapped from.
    m.bed_file = std::move(payload.file);
    return m;
}

BedRowCounts bed_row_counts(const uint8_t* row, uint64_t n) {
    const BedByteLut& lut = bed_byte_lut();
    const uint64_t full = n / 4;
    // Per-byte counts are at most 4 and 8: 32-bit sums cannot overflow below 2^29 bytes per chunk.
    uint64_t nonmissing = 0, sum = 0;
    uint64_t j = 0;
    while (j < full) {
        // Chunks of at most 2^28 bytes keep the 32-bit dosage sum at or below 2^28 × 8 = 2^31,
        // which fits in uint32_t.
        const uint64_t stop = std::min<uint64_t>(full, j + (uint64_t{1} << 28));
        uint32_t c = 0, s = 0;
        for (; j < stop; ++j) {
            c += lut.nonmissing[row[j]];
            s += lut.dosage_sum[row[j]];
        }
        nonmissing += c;
        sum += s;
    }
    // The last n % 4 samples share byte row[full], and only those codes are read, so the padding
    // codes of that byte are ignored. For example, n = 10 gives full = 2 and reads 2 codes from
    // byte 2.
    for (uint64_t k = 0; k < n % 4; ++k) {
        // The codes table holds four codes per byte value, indexed by 4 × byte + position.
        const unsigned code = lut.codes[4 * static_cast<size_t>(row[full]) + k];
        // Code 1 (binary 01) is a missing call: it adds neither to the count nor to the sum.
        if (code == 1) continue;
        ++nonmissing;
        sum += code == 0 ? 0 : code - 1;  // codes 10 and 11 carry 1 and 2
    }
    return {nonmissing, static_cast<double>(sum)};
}

BedRowCounts decode_bed_row_f32_stats(uint64_t n, std::span<const uint8_t> row, std::span<float> out) {
    // Decoding writes n floats and reads ceil(n / 4) bytes, so both lengths are checked first.
    if (out.size() < n || row.size() < packed_bytes_per_row(n))
        internal_failure("decode_bed_row_f32_stats: buffer shorter than the row");
    decode_packed_row_f32(row.data(), n, bed_byte_lut().codes, kBedCodeDosage.data(), out.data());
    // The counts are taken again from the packed bytes, not from the decoded floats.
    return bed_row_counts(row.data(), n);
}

std::optional<BedRowStatsAt> next_bed_row_stats(BedFileMap& map) {
    const uint64_t r = map.cursor;
    if (r >= map.n_snps) return std::nullopt;
    // The cursor moves on before the read, so a caller sees each row once, and the row's index is
    // returned with its counts.
    map.cursor = r + 1;
    const BedRowCounts c = bed_row_counts(forward_row_bytes(map, r), map.n_samples);
    return BedRowStatsAt{r, c.dosage_sum, c.nonmissing};
}

std::optional<StreamRowTransform> stream_row_transform(uint64_t nonmissing, double dosage_sum, uint64_t n,
                                                       const StreamRowRule& rule) {
    // For example, n = 100 and 96 called genotypes give a rate of 0.04, which passes a bound of
    // 0.05.
    const double missing_rate = 1.0 - static_cast<double>(nonmissing) / static_cast<double>(n);
    if (missing_rate > static_cast<double>(rule.max_missing)) return std::nullopt;
    StreamRowTransform t;
    if (nonmissing == 0) {
        if (rule.maf > 0.0f) return std::nullopt;
        // A row with no calls is kept only when maf is 0. Method 2 gives it scale 0, so its values
        // are all zero.
        t.scale = rule.method == 2 ? 0.0f : 1.0f;
        return t;
    }
    const double nm = static_cast<double>(nonmissing);
    const double two_nm = 2.0 * nm;
    // For example, nm = 10 and S = 14 give p = 0.7, so the row is folded: L = 6 / 20 = 0.3, mean =
    // 0.6, v = 2 × 0.3 × 0.7 = 0.42.
    const double p = dosage_sum / two_nm;
    const bool folded = p > 0.5;
    const double folded_freq = folded ? (two_nm - dosage_sum) / two_nm : p;
    // A NaN frequency stays NaN here. The maf comparison below is false for NaN, so maf never
    // drops such a row.
    const double minor = std::isnan(folded_freq) ? 1.0 - folded_freq : std::min(folded_freq, 1.0 - folded_freq);
    if (static_cast<double>(rule.maf) > minor) return std::nullopt;
    t.v = std::max((folded_freq + folded_freq) * (1.0 - folded_freq), 0.0);
    t.mean = static_cast<float>((folded ? two_nm - dosage_sum : dosage_sum) / nm);
    // A monomorphic row has v = 0, which is not above eps, so method 2 gives it scale 0 rather
    // than dividing by zero.
    if (rule.method == 2) t.scale = t.v > rule.eps ? static_cast<float>(1.0 / std::sqrt(t.v)) : 0.0f;
    else t.scale = 1.0f;
    t.flip = folded;
    return t;
}

// Fills the values for codes 00, 01, 10, 11, meaning dosage 0, missing, 1 and 2. With mean 0.6,
// scale 1 and flip, this gives 1.4, 0, 0.4 and -0.6.
void stream_row_value_table(const StreamRowTransform& t, float table[4]) {
    const float dosage[3] = {0.0f, 1.0f, 2.0f};
    float v[3];
    for (int i = 0; i < 3; ++i)
        v[i] = t.flip ? (2.0f - dosage[i] - t.mean) * t.scale : (dosage[i] - t.mean) * t.scale;
    table[0] = v[0];
    table[1] = 0.0f;
    table[2] = v[1];
    table[3] = v[2];
}

void write_standardized_row(const uint8_t* row, uint64_t n, const StreamRowTransform& t, float* out) {
    float table[4];
    stream_row_value_table(t, table);
    decode_packed_row_f32(row, n, bed_byte_lut().codes, table, out);
}

StandardizedRowRead next_bed_row_standardized(BedFileMap& map, std::span<float> buf, const StreamRowRule& rule) {
    StandardizedRowRead out;
    const uint64_t n = map.n_samples;
    // With n = 0 the missing rate would divide by zero, so such a map reports the end at once.
    if (buf.size() < n || n == 0) {
        out.end = true;
        return out;
    }
    while (map.cursor < map.n_snps) {
        const uint64_t r = map.cursor;
        map.cursor = r + 1;
        // consumed stops at the uint64 maximum instead of wrapping.
        if (out.consumed != std::numeric_limits<uint64_t>::max()) ++out.consumed;
        const uint8_t* row = forward_row_bytes(map, r);
        const BedRowCounts c = bed_row_counts(row, n);
        const auto t = stream_row_transform(c.nonmissing, c.dosage_sum, n, rule);
        // A dropped row still counts as consumed, and the loop moves on to the next one.
        if (!t) continue;
        write_standardized_row(row, n, *t, buf.data());
        out.found = true;
        out.variance = t->v;
        return out;
    }
    out.end = true;
    return out;
}

void standardize_bed_row_at(const StandardizeShared& shared, uint64_t index, std::span<float> buf, uint8_t& kept,
                            double& variance) {
    const BedFileMap& map = *shared.map;
    const uint64_t r = shared.first_row + index;
    // The missing rate uses shared.n while decoding uses map.n_samples. Random access needs the
    // whole-file map, so a windowed map is refused.
    if (r >= map.n_snps || map.windowed() || buf.size() < map.n_samples || shared.n == 0) return;
    const uint8_t* row = map.row_bytes(r);
    if (row == nullptr) return;
    const BedRowCounts c = bed_row_counts(row, map.n_samples);
    const auto t = stream_row_transform(c.nonmissing, c.dosage_sum, shared.n, shared.rule);
    // A dropped row leaves kept and variance as the caller set them, so the caller must preset
    // both.
    if (!t) return;
    write_standardized_row(row, map.n_samples, *t, buf.data());
    kept = 1;
    // variance is stored only for method 1, whose denominator sums v; method 2 divides by the row
    // count instead.
    if (shared.rule.method == 1) variance = t->v;
}

}  // namespace tavrel
