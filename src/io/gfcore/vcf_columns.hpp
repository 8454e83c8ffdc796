// The scalar decoding of VCF sample columns, shared by the scalar and the AVX2 call decoders (vcf.cpp,
// vcf_avx2.cpp). Everything here has internal linkage (static), so each file keeps its own copy: the linker can never
// hand the -mavx2 copy to the generic decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavrel {

// Codes of the three bytes of a diploid call: 0 or 1 for the allele bytes, 0 for the separators / and |, and 16
// for everything else, so that the sum of the three is the dosage exactly when it is below 16.
struct VcfCallTables {
    uint8_t allele[256];
    uint8_t sep[256];
};

static constexpr VcfCallTables make_vcf_call_tables() {
    VcfCallTables t{};
    for (int i = 0; i < 256; ++i) t.allele[i] = t.sep[i] = 16;
    t.allele[static_cast<unsigned char>('0')] = 0;
    t.allele[static_cast<unsigned char>('1')] = 1;
    t.sep[static_cast<unsigned char>('/')] = 0;
    t.sep[static_cast<unsigned char>('|')] = 0;
    return t;
}

static constexpr VcfCallTables kVcfCallTables = make_vcf_call_tables();

static inline float decode_call3(const char* p) {
    const unsigned v = kVcfCallTables.allele[static_cast<unsigned char>(p[0])] +
                       kVcfCallTables.sep[static_cast<unsigned char>(p[1])] +
                       kVcfCallTables.allele[static_cast<unsigned char>(p[2])];
    return v < 16 ? static_cast<float>(v) : -9.0f;
}

// One sample column from p: its call decoded, p moved past the column and its tab; `more` becomes false after the
// line's last column.
static inline float decode_one_column(const char*& p, const char* e, bool& more) {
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

}  // namespace tavrel
