/*
 * Counts the 2-bit genotype codes of packed BED rows and turns the counts into keep/flip verdicts
 * and per-row statistics. The counting paths go through count_row_codes. It sends the whole bytes
 * to a kernel chosen by sample count, then adds the partial last byte with its padding pairs
 * masked off. row_verdict applies the single filter rule to those counts. The task, subset and
 * preparation bodies only locate the row bytes, check bounds, call these two and reshape the
 * result. Counts saturate rather than wrap, and out-of-bounds rows go to internal_failure.
 */
#include "base/cpu.hpp"
#include "io/gfreader/bed_counts.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "io/gfcore/qc.hpp"
#include "math/bedmath/bedmath.hpp"

namespace tavrel {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Returns 2^64 - 1 instead of wrapping, so a summed count never becomes small again; e.g. (2^64 -
// 2) + 5 gives 2^64 - 1.
uint64_t sat_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? kU64Max : r;
}

// Per-word counting: lo holds the low bit of every pair, hi the high bit moved down.
inline void count_word(uint64_t w, uint64_t mask, RowCodeCounts& c) {
    // Code 01 has only lo set (missing), 10 only hi (het), 11 both (hom2), and 00 neither, so it
    // is never counted. Byte 0xE4 holds samples 00, 01, 10, 11 from the low pair up: lo = 0x44 and
    // hi = 0x50, giving one missing, one het and one hom2. The mask keeps only the even bit of
    // each pair, so bits the shift carries across pair or byte boundaries drop out.
    const uint64_t lo = w & mask;
    const uint64_t hi = (w >> 1) & mask;
    c.missing += static_cast<uint64_t>(__builtin_popcountll(lo & ~hi));
    c.het += static_cast<uint64_t>(__builtin_popcountll(hi & ~lo));
    c.hom2 += static_cast<uint64_t>(__builtin_popcountll(lo & hi));
}

// memcpy gives an unaligned load without type punning; the word's lowest byte is p[0], so samples
// keep their row order inside the word.
inline uint64_t load_le64(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;  // x86-64 is little-endian
}

}  // namespace

void add_counts_saturating(RowCodeCounts& a, const RowCodeCounts& b) {
    a.missing = sat_add(a.missing, b.missing);
    a.het = sat_add(a.het, b.het);
    a.hom2 = sat_add(a.hom2, b.hom2);
}

RowCodeCounts count_code_bytes_scalar(const uint8_t* bytes, size_t len) {
    RowCodeCounts c;
    size_t i = 0;
    // Whole 8-byte words are counted first, then the remaining 0 to 7 bytes one at a time with the
    // byte mask; e.g. len 13 is one word and five single bytes. Every pair of every byte is
    // counted, so callers must clear padding pairs themselves.
    for (; i + 8 <= len; i += 8) count_word(load_le64(bytes + i), 0x5555555555555555ULL, c);
    for (; i < len; ++i) count_word(bytes[i], 0x55, c);
    return c;
}

// Index 0 is scalar, 1 the baseline and 2 the main AVX2 kernel; count_code_bytes_kernel selects by
// these positions, so the order matters.
const KernelVariant<CountCodeBytesFn> kCountCodeBytesVariants[3] = {
    {"scalar", SimdFeature::None, &count_code_bytes_scalar},
    {"avx2_baseline", SimdFeature::Avx2, &count_code_bytes_avx2_baseline},
    {"avx2", SimdFeature::Avx2, &count_code_bytes_avx2},
};

CountCodeBytesFn count_code_bytes_kernel(uint64_t n) {
    // Rows under 256 samples, and cases where AVX2 is not allowed, get the scalar kernel; this
    // test runs on every call. The function-local static below is initialized once, thread-safely,
    // on the first call that passes the test, so later changes to the AVX2 mode setting are not
    // seen.
    if (n < kCountVectorMinSamples || !simd_allows(kCountCodeBytesVariants[2].needs))
        return kCountCodeBytesVariants[0].fn;
    // The mode switch is read on the first row that could use a vector kernel.
    static const CountCodeBytesFn chosen =
        bed_avx2_mode_enabled() ? kCountCodeBytesVariants[2].fn : kCountCodeBytesVariants[1].fn;
    return chosen;
}

RowCodeCounts count_row_codes(const uint8_t* row, size_t len, uint64_t n) {
    // The n / 4 full bytes go to the kernel; e.g. n = 10 gives whole = 2 bytes (samples 0..7) and
    // r = 2 samples left in row[2].
    const size_t whole = static_cast<size_t>(n / 4);
    RowCodeCounts c;
    c = count_code_bytes_kernel(n)(row, whole);
    const unsigned r = static_cast<unsigned>(n % 4);
    // For r = 2 the mask is (1 << 4) - 1 = 0x0F, which keeps samples 8 and 9. Only row[whole] is
    // read beyond the whole bytes, so the row must hold at least ceil(n / 4) bytes.
    if (r != 0) {
        // Pairs beyond the last sample become 00, which is not counted.
        const uint8_t last = static_cast<uint8_t>(row[whole] & ((1u << (2 * r)) - 1u));
        count_word(last, 0x55, c);
    }
    (void)len;
    return c;
}

RowVerdict row_verdict(const RowCodeCounts& counts, const RowVerdictParams& params) {
    const uint64_t n = params.n_samples;
    // With no samples there is nothing to judge, so the row is dropped with keep and flip false.
    if (n == 0) return {};
    // nm is clamped at 0 so that a missing count above n cannot wrap; the all-missing case then
    // gives missing_rate 1.
    const uint64_t nm = counts.missing >= n ? 0 : n - counts.missing;
    const double dn = static_cast<double>(n), dnm = static_cast<double>(nm);
    const double missing_rate = 1.0 - dnm / dn;
    if (missing_rate > static_cast<double>(params.max_missing_rate)) return {};
    // An all-missing row can reach this point only with max_missing_rate >= 1. It then survives
    // only when no MAF filter is on, because p is undefined.
    if (counts.missing >= n) return {params.maf_threshold <= 0.0f, false};
    // Example: n = 100, missing 10, het 30, hom2 20 gives nm = 90 and h = 30 / 90 = 0.333. A
    // het_threshold of 0.4 rejects it (0.4 > 0.333), while 0.3 keeps it (0.3 <= 0.333 <= 0.7).
    if (params.het_filter) {
        const double h = static_cast<double>(counts.het) / dnm;
        const double t = static_cast<double>(params.het_threshold);
        if (t > h || h > 1.0 - t) return {};
    }
    // s = 2 hom2 + het, with both the doubling and the sum saturating. For the example above, s =
    // 70 and p = 70 / 180 = 0.389, giving maf 0.389 and flip false.
    const uint64_t s = sat_add(counts.hom2 > kU64Max / 2 ? kU64Max : 2 * counts.hom2, counts.het);
    const double p = static_cast<double>(s) / (2.0 * dnm);
    const double maf = std::min(p, 1.0 - p);
    // The test is written negated, so a NaN threshold also rejects.
    if (!(static_cast<double>(params.maf_threshold) <= maf)) return {};
    return {true, p > 0.5};
}

uint64_t count_passing_rows(const uint8_t* bytes, size_t len, uint64_t bytes_per_snp, const RowVerdictParams& params) {
    uint64_t kept = 0;
    // A zero row size would never advance off, so it returns 0 up front.
    if (bytes_per_snp == 0) return 0;
    // off advances only while a full row remains, so a trailing partial row is ignored and len -
    // off never underflows; kept stops at 2^64 - 1.
    for (size_t off = 0; len - off >= bytes_per_snp; off += bytes_per_snp)
        if (row_verdict(count_row_codes(bytes + off, bytes_per_snp, params.n_samples), params).keep && kept != kU64Max)
            ++kept;
    return kept;
}

RowVerdict row_verdict_for_filter(const uint8_t* row, size_t len, const RowVerdictParams& params) {
    return row_verdict(count_row_codes(row, len, params.n_samples), params);
}

void verdict_pairs_for_task(uint64_t t, uint64_t rows_per_task, uint64_t c, uint64_t bytes_per_snp,
                            std::span<const uint8_t> block, const RowVerdictParams& params, std::span<uint8_t> out) {
    // With saturating products, an overflowing task offset becomes 2^64 - 1, which the bounds test
    // below rejects instead of wrapping back into the block.
    auto sat_mul = [](uint64_t a, uint64_t b) {
        uint64_t r;
        return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
    };
    // Task t starts at row t * rows_per_task; e.g. t = 2, rows_per_task = 4, c = 3 and
    // bytes_per_snp = 25 give bytes [200, 275), and out needs 6 bytes.
    const uint64_t begin = sat_mul(sat_mul(t, rows_per_task), bytes_per_snp);
    const uint64_t end = sat_add(begin, sat_mul(c, bytes_per_snp));
    if (end > block.size() || out.size() < 2 * c)
        internal_failure("verdict task outside its block: bytes [" + std::to_string(begin) + ", " +
                         std::to_string(end) + ") of " + std::to_string(block.size()));
    for (uint64_t i = 0; i < c; ++i) {
        const RowVerdict v = row_verdict_for_filter(block.data() + begin + i * bytes_per_snp, bytes_per_snp, params);
        out[2 * i] = v.keep ? 1 : 0;
        out[2 * i + 1] = v.flip ? 1 : 0;
    }
}

Result<CollapsedRowVerdict> collapse_subset_row_verdict(std::span<const uint8_t> src, size_t out_bytes,
                                                        std::span<const SubsetRun> runs,
                                                        const RowVerdictParams& params) {
    CollapsedRowVerdict out;
    out.row.assign(out_bytes, 0);
    // acc packs up to 32 two-bit codes with the first selected code in its lowest pair, the same
    // order as a BED row.
    uint64_t acc = 0;
    unsigned d = 0;  // codes held in acc
    uint64_t k = 0;  // output words stored
    // store writes one word little-endian at byte 8k, cut at out_bytes. It counts the word in k
    // even when nothing is written, so a plan that yields too many words is caught by the check
    // below instead of writing past the row.
    auto store = [&](uint64_t word) {
        const uint64_t at = 8 * k;
        if (at < out_bytes) {
            const size_t n = std::min<size_t>(8, out_bytes - at);
            for (size_t b = 0; b < n; ++b) out.row[at + b] = static_cast<uint8_t>(word >> (8 * b));
        }
        ++k;
    };
    for (const SubsetRun& run : runs) {
        // A run must lie within one 32-code source word: first <= 31 and first + count <= 32.
        if (run.first > 31 || run.count > 32 - run.first)
            internal_failure("invalid subset run: word=" + std::to_string(run.word) + ", first=" +
                             std::to_string(run.first) + ", count=" + std::to_string(run.count));
        if (run.count == 0) continue;
        uint64_t value = 0;
        const uint64_t at = 8 * static_cast<uint64_t>(run.word);
        // Source bytes past the end of src read as zero, so a last word shorter than 8 bytes still
        // loads.
        if (at < src.size()) {
            const size_t n = std::min<size_t>(8, src.size() - at);
            for (size_t b = 0; b < n; ++b) value |= static_cast<uint64_t>(src[at + b]) << (8 * b);
        }
        value >>= 2 * run.first;
        const unsigned m = run.count;
        // After the first codes are dropped, m codes are kept; m = 32 skips the mask because
        // shifting 1 by 64 bits is undefined.
        const uint64_t codes = m == 32 ? value : value & ((uint64_t{1} << (2 * m)) - 1);
        acc |= d < 32 ? codes << (2 * d) : 0;
        // Either the run fits beside the d codes held, or acc fills to 32 codes and is stored.
        // Example: d = 30, m = 5 stores acc with the run's first 2 codes on top; then used = 2, d
        // = 3, and acc keeps the remaining 3 codes (codes >> 4).
        if (d + m < 32) {
            d += m;
            acc &= (uint64_t{1} << (2 * d)) - 1;
        } else {
            store(acc);
            const unsigned used = 32 - d;  // codes of this run that fitted
            d = d + m - 32;
            acc = d == 0 ? 0 : codes >> (2 * used);
        }
    }
    // A partly filled last word is stored with zero above code d, which reads as 00 padding.
    if (d > 0) store(acc);
    // Example: out_bytes = 10 expects 2 words; selected codes that fill fewer or more than 2 words
    // make k differ.
    const uint64_t expected = (out_bytes + 7) / 8;
    if (k != expected)
        return runtime_error("subset collapse output words mismatch: got " + std::to_string(k) + ", expected " +
                             std::to_string(expected));
    // The verdict counts the new row, so params.n_samples must be the number of selected samples;
    // count_row_codes then leaves the 00 padding out.
    const RowVerdict v = row_verdict(count_row_codes(out.row.data(), out.row.size(), params.n_samples), params);
    out.keep = v.keep;
    out.flip = v.flip;
    return out;
}

PreparedRowVerdict prepared_row_verdict(uint64_t j, const uint8_t* row, size_t len, const RowVerdictParams& params,
                                        bool snps_only, std::span<const BimSite> sites) {
    const RowCodeCounts c = count_row_codes(row, len, params.n_samples);
    const RowVerdict v = row_verdict(c, params);
    const uint64_t n = params.n_samples;
    // nm and s are derived here as row_verdict derives them, so the record carries the inputs of
    // row_stats_from_counts; both are clamped to the record's 32-bit range.
    const uint64_t nm = c.missing >= n ? 0 : n - c.missing;
    const uint64_t s = sat_add(c.hom2 > kU64Max / 2 ? kU64Max : 2 * c.hom2, c.het);
    constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
    PreparedRowVerdict out;
    out.non_missing = static_cast<uint32_t>(std::min(nm, kU32Max));
    out.dosage_sum = static_cast<uint32_t>(std::min(s, kU32Max));
    out.flip = v.flip;
    out.keep = v.keep;
    // The allele test runs only on rows the counts already keep, so sites must cover j only for
    // those rows, and flip stays as the counts set it.
    if (snps_only && out.keep) {
        if (j >= sites.size()) internal_failure("row " + std::to_string(j) + " has no site");
        out.keep = is_snp_allele(sites[j].allele0) && is_snp_allele(sites[j].allele1);
    }
    return out;
}

namespace {

const uint8_t* payload_row(uint64_t i, std::span<const uint8_t> payload, uint64_t bytes_per_snp) {
    uint64_t begin, end;
    // The row offset and row end are computed with overflow checks, so an out-of-range index fails
    // internally instead of reading past the payload.
    if (__builtin_mul_overflow(i, bytes_per_snp, &begin) || __builtin_add_overflow(begin, bytes_per_snp, &end) ||
        end > payload.size())
        internal_failure("BED row " + std::to_string(i) + " lies outside the payload");
    return payload.data() + begin;
}

}  // namespace

ScanRowStats row_stats_for_scan(uint64_t i, std::span<const uint8_t> payload, uint64_t bytes_per_snp, uint64_t n) {
    const RowCodeCounts c = count_row_codes(payload_row(i, payload, bytes_per_snp), bytes_per_snp, n);
    ScanRowStats st;
    // For an all-missing row, missing_rate is 1, and maf, sd, het_rate and flip keep their zero
    // defaults.
    st.missing_rate = static_cast<float>(c.missing) / static_cast<float>(n);
    if (c.missing < n) {
        // Example: n = 100, missing 10, het 30, hom2 20 gives nm = 90, p = 70 / 180 = 0.389, maf
        // 0.389, sd = sqrt(2 * 0.389 * 0.611) = 0.689, het_rate 0.333 and flip false.
        const float nm = static_cast<float>(n - c.missing);
        const float s = static_cast<float>(2 * c.hom2 + c.het);
        const float p = s / (nm + nm);
        st.maf = std::min(p, 1.0f - p);
        const float sd = std::sqrt((p + p) * (1.0f - p));
        // Any non-finite square root is stored as 0.
        st.sd = std::isfinite(sd) ? sd : 0.0f;
        st.flip = p > 0.5f;
        st.het_rate = static_cast<float>(c.het) / nm;
    }
    return st;
}

LoadRowStats row_stats_for_load(uint64_t i, std::span<const uint8_t> payload, uint64_t bytes_per_snp, uint64_t n) {
    // Runs the full scan computation and keeps its first three fields, dropping flip and het_rate.
    const ScanRowStats s = row_stats_for_scan(i, payload, bytes_per_snp, n);
    return {s.missing_rate, s.maf, s.sd};
}

LoadRowStats row_stats_from_counts(uint64_t n_samples, uint64_t non_missing, uint64_t dosage_sum) {
    LoadRowStats st;
    if (n_samples == 0) return st;
    // missing is derived back from non_missing and clamped at 0, so a record with nm >= n gives
    // missing rate 0.
    const uint64_t missing = non_missing >= n_samples ? 0 : n_samples - non_missing;
    st.missing_rate = static_cast<float>(missing) / static_cast<float>(n_samples);
    if (non_missing > 0) {
        // These are computed in double and then rounded to float, so results can differ in the
        // last bits from row_stats_for_scan on the same counts; e.g. n = 100, nm = 90, s = 70
        // gives p = 0.389, maf 0.389 and sd 0.689.
        const double p = static_cast<double>(dosage_sum) / (2.0 * static_cast<double>(non_missing));
        st.maf = static_cast<float>(std::min(p, 1.0 - p));
        const double sd = std::sqrt(2.0 * p * (1.0 - p));
        st.sd = std::isfinite(sd) ? static_cast<float>(sd) : 0.0f;
    }
    return st;
}

}  // namespace tavrel
