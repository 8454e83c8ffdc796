// The VCF row stream: the header's sample identifiers, then one row of ALT dosages per data line with GT.
//
// A data line is split once: the nine fixed fields are found with memchr and the sample columns are decoded in one
// pass over the rest of the line, without copying or allocating per field.
#include <array>
#include <cstring>

#include <immintrin.h>

#include "base/cpu.hpp"
#include "base/env.hpp"
#include "io/gfcore/text.hpp"

namespace tavrel {

Result<TextGenoStream> open_vcf_stream(const std::string& path) {
    TV_ASSIGN(TextLineReader reader, open_text_reader(path));
    std::string_view line;
    for (;;) {
        auto more = reader.next_line(line);
        if (!more.ok()) return runtime_error(more.error().display_text());
        if (!*more) return runtime_error(std::string(kMsgNoVcfHeader));
        if (!line_is_utf8(line)) return runtime_error(std::string(kMsgInvalidUtf8));
        if (line.size() >= 6 && line.substr(0, 6) == "#CHROM") break;
    }
    line = trim_end_unicode_ws(line);
    TextGenoStream s;
    size_t fields = 1;
    for (const char c : line) fields += c == '\t';
    if (fields < 10) return runtime_error(std::string(kMsgVcfHeaderShort));
    s.sample_ids.reserve(fields - 9);
    size_t pos = 0;
    for (size_t f = 0;; ++f) {
        const size_t tab = line.find('\t', pos);
        if (f >= 9) s.sample_ids.emplace_back(line.substr(pos, tab == std::string_view::npos ? line.npos : tab - pos));
        if (tab == std::string_view::npos) break;
        pos = tab + 1;
    }
    s.reader = std::move(reader);
    return s;
}

namespace {

// True when one ':'-separated piece of the FORMAT field is exactly "GT".
bool format_has_gt(std::string_view format) {
    size_t pos = 0;
    for (;;) {
        const size_t colon = format.find(':', pos);
        const std::string_view piece = format.substr(pos, colon == std::string_view::npos ? format.npos : colon - pos);
        if (piece == "GT") return true;
        if (colon == std::string_view::npos) return false;
        pos = colon + 1;
    }
}

// Codes of the three bytes of a diploid call: 0 or 1 for the allele bytes, 0 for the separators / and |, and 16
// for everything else, so that the sum of the three is the dosage exactly when it is below 16.
struct CallTables {
    std::array<uint8_t, 256> allele{}, sep{};
    CallTables() {
        allele.fill(16);
        sep.fill(16);
        allele['0'] = 0;
        allele['1'] = 1;
        sep['/'] = 0;
        sep['|'] = 0;
    }
};
const CallTables kCallTables;

inline float decode_call3(const char* p) {
    const unsigned v = kCallTables.allele[static_cast<unsigned char>(p[0])] +
                       kCallTables.sep[static_cast<unsigned char>(p[1])] +
                       kCallTables.allele[static_cast<unsigned char>(p[2])];
    return v < 16 ? static_cast<float>(v) : -9.0f;
}

}  // namespace

Result<bool> next_vcf_record(TextGenoStream& stream, VcfRecord& rec) {
    if (stream.finished) return false;
    std::string_view line;
    for (;;) {
        TV_ASSIGN(const bool more, stream.reader.next_line(line));
        if (!more) {
            stream.finished = true;
            return false;
        }
        if (!line.empty() && line.front() == '#') continue;
        if (!line_is_utf8(line)) continue;
        line = trim_end_unicode_ws(line);
        if (trim_unicode_ws(line).empty()) continue;
        // The nine fixed fields; field 10 (the first sample) must exist.
        std::string_view f[9];
        const char* p = line.data();
        const char* const e = p + line.size();
        bool enough = true;
        for (int i = 0; i < 9; ++i) {
            const auto* tab = static_cast<const char*>(std::memchr(p, '\t', static_cast<size_t>(e - p)));
            if (tab == nullptr) {
                enough = false;
                break;
            }
            f[i] = std::string_view(p, static_cast<size_t>(tab - p));
            p = tab + 1;
        }
        if (!enough || !format_has_gt(f[8])) continue;
        rec.chrom = f[0];
        rec.pos = parse_decimal_i32(f[1]).value_or(0);
        rec.ref = f[3];
        rec.alt = f[4];
        rec.samples = std::string_view(p, static_cast<size_t>(e - p));
        return true;
    }
}

namespace {

// One sample column from p: its call decoded, p moved past the column and its tab; `more` becomes false after the
// line's last column.
inline float decode_one_column(const char*& p, const char* e, bool& more) {
    if (e - p >= 4 && p[3] == '\t') {
        const float v = decode_call3(p);
        if (v >= 0.0f) {
            p += 4;
            return v;
        }
    }
    const auto* tab = static_cast<const char*>(std::memchr(p, '\t', static_cast<size_t>(e - p)));
    const char* field_end = tab != nullptr ? tab : e;
    const auto* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(field_end - p)));
    const char* call_end = colon != nullptr ? colon : field_end;
    const float v = call_end - p == 3 ? decode_call3(p) : -9.0f;
    if (tab != nullptr) p = tab + 1;
    else more = false;
    return v;
}

// Eight columns of exactly three bytes, each followed by a tab (32 bytes), decoded at once: false (nothing done)
// when the bytes do not have that shape. A three-byte call that is not diploid 0/1 is -9, as decode_call3 says.
__attribute__((target("avx2"))) inline bool decode_eight_columns_avx2(const char* p, float* out) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const auto tabs = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('\t'))));
    if (tabs != 0x88888888u) return false;
    // Per 32-bit column: bytes 0 and 2 the alleles, byte 1 the separator.
    const __m256i x = _mm256_xor_si256(b, _mm256_set1_epi32(0x00300030));
    const __m256i alleles_ok = _mm256_cmpeq_epi32(_mm256_and_si256(x, _mm256_set1_epi32(0x00FE00FE)), _mm256_setzero_si256());
    const __m256i sep = _mm256_and_si256(b, _mm256_set1_epi32(0x0000FF00));
    const __m256i sep_ok = _mm256_or_si256(_mm256_cmpeq_epi32(sep, _mm256_set1_epi32(0x2F00)),
                                           _mm256_cmpeq_epi32(sep, _mm256_set1_epi32(0x7C00)));
    const __m256i ok = _mm256_and_si256(alleles_ok, sep_ok);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i dosage = _mm256_add_epi32(_mm256_and_si256(x, one), _mm256_and_si256(_mm256_srli_epi32(x, 16), one));
    const __m256 v = _mm256_blendv_ps(_mm256_set1_ps(-9.0f), _mm256_cvtepi32_ps(dosage), _mm256_castsi256_ps(ok));
    _mm256_storeu_ps(out, v);
    return true;
}

}  // namespace

void decode_vcf_calls_scalar(std::string_view samples, uint64_t n, float* out) {
    const char* p = samples.data();
    const char* const e = p + samples.size();
    bool more = true;  // the line still has a column at p
    for (uint64_t k = 0; k < n; ++k) out[k] = more ? decode_one_column(p, e, more) : -9.0f;
}

__attribute__((target("avx2"))) void decode_vcf_calls_avx2(std::string_view samples, uint64_t n, float* out) {
    const char* p = samples.data();
    const char* const e = p + samples.size();
    bool more = true;
    uint64_t k = 0;
    while (k < n) {
        if (!more) {
            out[k++] = -9.0f;
            continue;
        }
        if (n - k >= 8 && e - p >= 32 && decode_eight_columns_avx2(p, out + k)) {
            p += 32;
            k += 8;
            continue;
        }
        out[k++] = decode_one_column(p, e, more);
    }
}

void decode_vcf_calls(std::string_view samples, uint64_t n, float* out) {
    if (simd_avx2()) decode_vcf_calls_avx2(samples, n, out);
    else decode_vcf_calls_scalar(samples, n, out);
}

Result<bool> next_vcf_row_f32(TextGenoStream& stream, GenoRow& row) {
    VcfRecord rec;
    TV_ASSIGN(const bool got, next_vcf_record(stream, rec));
    if (!got) return false;
    const size_t n = stream.sample_ids.size();
    row.values.resize(n);
    decode_vcf_calls(rec.samples, n, row.values.data());
    row.site.chrom.assign(rec.chrom);
    row.site.allele0.assign(rec.ref);
    row.site.allele1.assign(rec.alt);
    row.site.pos = rec.pos;
    return true;
}

Result<std::optional<GenoRow>> next_vcf_row_f32(TextGenoStream& stream) {
    GenoRow row;
    TV_ASSIGN(const bool got, next_vcf_row_f32(stream, row));
    if (!got) return std::optional<GenoRow>();
    return std::optional<GenoRow>(std::move(row));
}

}  // namespace tavrel
