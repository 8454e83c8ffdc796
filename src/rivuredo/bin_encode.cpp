/*
 * Turns one genotype site into packed per-sample bit rows, either from decoded float dosages or
 * straight from 2-bit BED codes. Each sample is first reduced to a class: homozygous 0,
 * heterozygous, homozygous 2 or missing. class_bits then decides which classes set a bit in each
 * output row, or drops the site. In mbin mode that gives three fixed rows; in bin mode it gives
 * one row whose het and missing bits follow the majority homozygote. encode_bin_rows leaves the
 * site filter to qc_dosage_row_f32, while encode_bed_codes recomputes the same filter from code
 * counts so that both paths give the same rows.
 */
#include "rivuredo/bin_encode.hpp"

#include <array>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "io/gfcore/qc.hpp"

namespace tavrel::rivuredo {

namespace {

constexpr std::string_view kSuffixBin = "|BIN";
constexpr std::string_view kSuffixDom = "|DOM";
constexpr std::string_view kSuffixRec = "|REC";
constexpr std::string_view kSuffixHet = "|HET";
constexpr std::string_view kMsgSliceRange = "sample index out of range while slicing row: ";

// The class of a value once rounded: r <= 0, 0 < r < 2, r >= 2, or missing.
enum Cls : uint8_t { kHom0 = 0, kHet = 1, kHom2 = 2, kMissing = 3 };

// !(v >= 0) catches NaN and negative values such as -9; std::round sends halves away from zero, so
// 0.5 becomes 1 (het) and 1.5 becomes 2 (hom2).
Cls classify(float v) {
    if (!(v >= 0.0f) || !std::isfinite(v)) return kMissing;
    const float r = std::round(v);
    if (r <= 0.0f) return kHom0;
    if (r < 2.0f) return kHet;
    return kHom2;
}

// The encoding suffix goes onto allele1, e.g. "T" becomes "T|BIN".
BinSiteRow make_row(const BimSite& site, std::string_view suffix, std::vector<uint8_t> bits) {
    return BinSiteRow{site.chrom, site.allele0, site.allele1 + std::string(suffix), site.pos, std::move(bits)};
}

// The bits of each output row for each class, once the class counts are known; none drops the site.
struct ClassBits {
    // rows is the number of leading entries of bit in use: 3 in mbin mode, 1 in bin mode.
    uint8_t rows = 0;
    std::array<std::array<uint8_t, 4>, 3> bit{};  // [row][class]
};

std::optional<ClassBits> class_bits(const BinEncodeSettings& s, const std::array<uint64_t, 4>& count) {
    ClassBits cb;
    // Mbin ignores the counts and never drops a site at this step; each array is indexed by class
    // in the order hom0, het, hom2, missing.
    if (s.mode == BinEncodeMode::Mbin) {
        cb.rows = 3;
        cb.bit[0] = {0, 1, 1, 0};  // DOM
        cb.bit[1] = {0, 0, 1, 0};  // REC
        cb.bit[2] = {0, 1, 0, 0};  // HET
        return cb;
    }
    const uint64_t n_present = count[kHom0] + count[kHet] + count[kHom2];
    // In bin mode a site whose values are all missing is dropped.
    if (n_present == 0) return std::nullopt;
    // The het share is computed in float: 3 het among 50 present values gives 0.06, which exceeds
    // the default 0.05 and drops the site.
    if (static_cast<float>(count[kHet]) / static_cast<float>(n_present) > s.het) return std::nullopt;
    // A tie between the two homozygote counts goes to 0; major is 1 only when hom2 is strictly
    // more common, and het and missing samples then take that bit.
    const uint8_t major = count[kHom2] > count[kHom0] ? 1 : 0;
    cb.rows = 1;
    cb.bit[0] = {0, major, 1, major};
    return cb;
}

std::vector<BinSiteRow> rows_from_classes(const BimSite& site, const BinEncodeSettings& s, const ClassBits& cb,
                                          std::span<const uint8_t> cls) {
    static constexpr std::string_view kMbin[3] = {kSuffixDom, kSuffixRec, kSuffixHet};
    std::vector<BinSiteRow> out;
    out.reserve(cb.rows);
    for (uint8_t k = 0; k < cb.rows; ++k) {
        // Bit i lands in byte i / 8, so cls.size() must not exceed 8 * bytes_per_row.
        std::vector<uint8_t> bits(s.bytes_per_row, 0);
        for (size_t i = 0; i < cls.size(); ++i)
            if (cb.bit[k][cls[i]]) bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
        // A single row takes the |BIN suffix; three rows take DOM, REC and HET in that order,
        // matching bit[0..2].
        out.push_back(make_row(site, cb.rows == 1 ? kSuffixBin : kMbin[k], std::move(bits)));
    }
    return out;
}

}  // namespace

std::optional<std::vector<BinSiteRow>> encode_bin_rows(GenoRow row, const BinEncodeSettings& s) {
    // A site that fails the QC filter is dropped before any classification; the classes below are
    // read from row.values as they stand after this call.
    if (!qc_dosage_row_f32(row.values, row.site.allele0, row.site.allele1, s.maf, s.max_missing, s.impute, false,
                           s.het))
        return std::nullopt;
    std::vector<uint8_t> cls(row.values.size());
    std::array<uint64_t, 4> count{};
    // Classification and class counting happen in one pass.
    for (size_t i = 0; i < cls.size(); ++i) ++count[cls[i] = classify(row.values[i])];
    const auto cb = class_bits(s, count);
    if (!cb) return std::nullopt;
    return rows_from_classes(row.site, s, *cb, cls);
}

namespace {

// Per byte of 2-bit codes: how many of its four samples hold each code.
constexpr std::array<std::array<uint8_t, 4>, 256> kByteCodeCounts = [] {
    // Each byte holds four samples' 2-bit codes in its low-to-high bit pairs, and the entry counts
    // each code; e.g. a byte holding the codes 0, 1, 2 and 3 gets one of each.
    std::array<std::array<uint8_t, 4>, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned j = 0; j < 4; ++j) ++t[b][(b >> (2 * j)) & 3];
    return t;
}();

// Adds the code counts of `words` whole 8-byte words (32 samples each): per word, the pairs holding each code as
// bit masks, summed in byte lanes for up to 63 words, then folded (no popcount instruction is assumed).
void add_word_code_counts(const uint8_t* p, uint64_t words, std::array<uint64_t, 4>& cc) {
    // m1 selects the low bit of each 2-bit pair; m2, m4 and m8 are the usual masks for summing
    // bits in ever wider groups.
    constexpr uint64_t m1 = 0x5555555555555555ULL, m2 = 0x3333333333333333ULL, m4 = 0x0f0f0f0f0f0f0f0fULL;
    constexpr uint64_t m8 = 0x00ff00ff00ff00ffULL, h16 = 0x0001000100010001ULL;
    // The result holds in each byte the number of set bits of that input byte; since only one bit
    // per pair is set, each byte's count is at most 4.
    auto byte_lanes = [&](uint64_t i) {
        i = (i & m2) + ((i >> 2) & m2);
        return (i + (i >> 4)) & m4;
    };
    // Adds the eight byte lanes: neighbouring bytes are paired into 16-bit lanes, and multiplying
    // by h16 gathers the sum of all lanes in the top 16 bits.
    auto lane_sum = [&](uint64_t a) { return (((a & m8) + ((a >> 8) & m8)) * h16) >> 48; };
    for (uint64_t w = 0; w < words;) {
        // Blocks are at most 63 words long, so a byte lane reaches at most 63 * 4 = 252 and never
        // carries into its neighbour.
        const uint64_t start = w, end = std::min(words, w + 63);
        uint64_t a1 = 0, a2 = 0, a3 = 0;
        for (; w < end; ++w) {
            uint64_t x;
            std::memcpy(&x, p + 8 * w, 8);
            // lo and hi are the low and high bit of each pair; lo & ~hi marks code 01, hi & ~lo
            // marks code 10, and lo & hi marks code 11.
            const uint64_t lo = x & m1, hi = (x >> 1) & m1;
            a1 += byte_lanes(lo & ~hi);
            a2 += byte_lanes(hi & ~lo);
            a3 += byte_lanes(lo & hi);
        }
        const uint64_t k1 = lane_sum(a1), k2 = lane_sum(a2), k3 = lane_sum(a3);
        // Code 00 is counted as the rest: 32 samples per word minus the samples holding codes 01,
        // 10 and 11.
        cc[0] += 32 * (end - start) - k1 - k2 - k3;
        cc[1] += k1;
        cc[2] += k2;
        cc[3] += k3;
    }
}

// Sample p sits in byte p / 4 at bits 2 * (p % 4); e.g. p = 6 is in byte 1 at bits 4 and 5.
uint8_t code_at(const uint8_t* bed_row, uint64_t p) { return static_cast<uint8_t>((bed_row[p >> 2] >> (2 * (p & 3))) & 3); }

}  // namespace

std::optional<std::vector<BinSiteRow>> encode_bed_codes(const uint8_t* bed_row, uint64_t n,
                                                        const std::vector<uint64_t>* positions, const BimSite& site,
                                                        const BinEncodeSettings& s) {
    if (n == 0) return std::nullopt;
    // Code counts of the selected samples (00 = 0, 01 missing, 10 = 1, 11 = 2): whole bytes by table in file
    // order, the rest (and every selected position) one by one.
    std::array<uint64_t, 4> cc{};
    // With a position list there is no bulk counting: whole_bytes is 0, so every selected position
    // goes through code_at one at a time.
    const uint64_t whole_bytes = positions ? 0 : n / 4;
    const uint64_t words = whole_bytes / 8;
    add_word_code_counts(bed_row, words, cc);
    for (uint64_t j = 8 * words; j < whole_bytes; ++j)
        for (int c = 0; c < 4; ++c) cc[c] += kByteCodeCounts[bed_row[j]][c];
    // Samples past the whole bytes are counted one by one; e.g. n = 10 gives whole_bytes = 2,
    // leaving samples 8 and 9 for this loop.
    for (uint64_t i = 4 * whole_bytes; i < n; ++i) ++cc[code_at(bed_row, positions ? (*positions)[i] : i)];

    // The row filter of qc_dosage_row_f32 on counts: the same expressions on the same exact sums.
    const uint64_t nm = cc[0] + cc[2] + cc[3];
    // Sites whose missing rate is strictly above max_missing are dropped.
    const double missing_rate = 1.0 - static_cast<double>(nm) / static_cast<double>(n);
    if (missing_rate > static_cast<double>(s.max_missing)) return std::nullopt;
    // Class of each code after the filter; missing codes take the class of the imputed mean when filling.
    std::array<uint8_t, 4> cls_of = {kHom0, kMissing, kHet, kHom2};
    BimSite folded = site;
    if (nm == 0) {
        // When every sample is missing, any positive maf drops the site; otherwise imputing turns
        // the missing samples into hom0.
        if (s.maf > 0.0f) return std::nullopt;
        if (s.impute) cls_of[1] = kHom0;
    } else {
        const double dnm = static_cast<double>(nm);
        // sum counts allele1 copies; e.g. cc[2] = 3, cc[3] = 5 and nm = 10 give sum = 13 and p =
        // 0.65 > 0.5, so the site is folded: the homozygote classes and the alleles swap, sum
        // becomes 7 and p becomes 0.35.
        double sum = static_cast<double>(cc[2]) + 2.0 * static_cast<double>(cc[3]);
        double p = sum / (2.0 * dnm);
        if (p > 0.5) {
            std::swap(cls_of[0], cls_of[3]);
            std::swap(folded.allele0, folded.allele1);
            sum = 2.0 * dnm - sum;
            p = sum / (2.0 * dnm);
        }
        const double q = std::isnan(p) ? 1.0 - p : std::min(p, 1.0 - p);
        if (static_cast<double>(s.maf) > q) return std::nullopt;
        // A missing sample is imputed to the mean dosage sum / nm and classified like a dosage:
        // sum 7 over nm 10 gives 0.7, which rounds to 1 and so counts as het.
        if (s.impute) cls_of[1] = classify(static_cast<float>(sum / dnm));
    }
    std::array<uint64_t, 4> count{};
    // The code counts are regrouped into class counts for class_bits; when imputing, the missing
    // samples are counted under their imputed class.
    for (uint8_t c = 0; c < 4; ++c) count[cls_of[c]] += cc[c];
    const auto cb = class_bits(s, count);
    if (!cb) return std::nullopt;

    static constexpr std::string_view kMbin[3] = {kSuffixDom, kSuffixRec, kSuffixHet};
    std::vector<BinSiteRow> out;
    out.reserve(cb->rows);
    for (uint8_t k = 0; k < cb->rows; ++k) {
        std::array<uint8_t, 4> bit_of_code{};
        // The class step is folded into a direct map from code to output bit.
        for (int c = 0; c < 4; ++c) bit_of_code[c] = cb->bit[k][cls_of[c]];
        std::vector<uint8_t> bits(s.bytes_per_row, 0);
        uint64_t done = 0;
        if (!positions) {
            // Two code bytes give one bit byte through a table of the four samples' bits.
            std::array<uint8_t, 256> nib;
            // For one code byte (four samples), the entry packs those samples' four output bits
            // into its low nibble.
            for (unsigned b = 0; b < 256; ++b)
                nib[b] = static_cast<uint8_t>(bit_of_code[b & 3] | bit_of_code[(b >> 2) & 3] << 1 |
                                              bit_of_code[(b >> 4) & 3] << 2 | bit_of_code[b >> 6] << 3);
            // Each full output byte is built from two code bytes; e.g. n = 20 gives 2 full bytes,
            // and samples 16 to 19 are left for the loop below.
            const uint64_t full = n / 8;
            for (uint64_t j = 0; j < full; ++j)
                bits[j] = static_cast<uint8_t>(nib[bed_row[2 * j]] | nib[bed_row[2 * j + 1]] << 4);
            done = 8 * full;
        }
        // With a position list, done stays 0 and every sample is mapped on its own; output bit i
        // belongs to the i-th listed position.
        for (uint64_t i = done; i < n; ++i)
            if (bit_of_code[code_at(bed_row, positions ? (*positions)[i] : i)])
                bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
        out.push_back(make_row(folded, cb->rows == 1 ? kSuffixBin : kMbin[k], std::move(bits)));
    }
    return out;
}

Result<std::vector<float>> slice_row_by_indices(std::span<const float> values, std::span<const uint64_t> positions) {
    std::vector<float> out(positions.size());
    for (size_t t = 0; t < positions.size(); ++t) {
        // The first out-of-range position ends the call with an error, and the values copied
        // before it are discarded.
        if (positions[t] >= values.size())
            return runtime_error(std::string(kMsgSliceRange) + std::to_string(positions[t]) + " >= " +
                                 std::to_string(values.size()));
        out[t] = values[positions[t]];
    }
    return out;
}

}  // namespace tavrel::rivuredo
