// The VCF row stream: the header's sample identifiers, then one row of ALT dosages per data line with GT.
//
// A data line is split once: the nine fixed fields are found with memchr and the sample columns are decoded in one
// pass over the rest of the line, without copying or allocating per field.
#include <array>
#include <cstring>

#include "base/cpu.hpp"
#include "base/env.hpp"
#include "io/gfcore/text.hpp"
#include "io/gfcore/vcf_columns.hpp"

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
        line = trim_end_unicode_ws(line);
        if (trim_unicode_ws(line).empty()) continue;
        if (!vcf_line_is_readable(line)) {
            ++stream.n_unreadable_lines;
            continue;
        }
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

void decode_vcf_calls_scalar(std::string_view samples, uint64_t n, float* out) {
    const char* p = samples.data();
    const char* const e = p + samples.size();
    bool more = true;  // the line still has a column at p
    for (uint64_t k = 0; k < n; ++k) out[k] = more ? decode_one_column(p, e, more) : -9.0f;
}

const KernelVariant<DecodeVcfCallsFn> kDecodeVcfCallsVariants[2] = {
    {"scalar", SimdFeature::None, &decode_vcf_calls_scalar},
    {"avx2", SimdFeature::Avx2, &decode_vcf_calls_avx2},
};

void decode_vcf_calls(std::string_view samples, uint64_t n, float* out) {
    static const DecodeVcfCallsFn chosen = choose_variant(kDecodeVcfCallsVariants);
    chosen(samples, n, out);
}

void fill_vcf_row(const VcfRecord& rec, size_t n, GenoRow& row) {
    row.values.resize(n);
    decode_vcf_calls(rec.samples, n, row.values.data());
    row.site.chrom.assign(rec.chrom);
    row.site.allele0.assign(rec.ref);
    row.site.allele1.assign(rec.alt);
    row.site.pos = rec.pos;
}

Result<bool> next_vcf_row_f32(TextGenoStream& stream, GenoRow& row) {
    VcfRecord rec;
    TV_ASSIGN(const bool got, next_vcf_record(stream, rec));
    if (!got) return false;
    fill_vcf_row(rec, stream.sample_ids.size(), row);
    return true;
}

Result<std::optional<GenoRow>> next_vcf_row_f32(TextGenoStream& stream) {
    return next_row_or_end<next_vcf_row_f32>(stream);
}

}  // namespace tavrel
