// Nucleotide alignments from genotype dosages: per site a reference, an alternative and a heterozygote letter,
// then one byte per sample and site (row = sample).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/uninit.hpp"
#include "io/gfreader/siteinfo.hpp"

namespace tavrel::tree {

inline constexpr std::string_view kMsgRefAltLengthMismatch = "ref/alt length mismatch: expected {}, got {}/{}";
inline constexpr std::string_view kMsgAlignmentSizeOverflow = "matrix size overflow in conversion";
inline constexpr std::string_view kMsgAlleleListMismatch = "ref_alleles/alt_alleles length mismatch: {}/{}";
inline constexpr std::string_view kMsgSitesLengthMismatch = "sites length mismatch: expected {}, got {}";

// m sites x n samples of float32 dosages (copies of the alternative allele) through byte strides (any layout).
struct GenoChunkView {
    const char* data = nullptr;
    size_t sites = 0, samples = 0;
    ptrdiff_t site_stride = 0, sample_stride = 0;  // bytes
    float at(size_t site, size_t sample) const {
        float v;
        __builtin_memcpy(&v, data + static_cast<ptrdiff_t>(site) * site_stride +
                                 static_cast<ptrdiff_t>(sample) * sample_stride, sizeof v);
        return v;
    }
};

// Upper-cases a-z; A, C, G, T stay, every other byte becomes N.
uint8_t base_letter(uint8_t b);
// The first byte of an allele after leading blanks (space, \t, \n, \f, \r) through base_letter; N when none.
uint8_t allele_letter(std::string_view allele);
// Same letter twice: that letter; two bases: the IUPAC code (M, R, W, S, Y, K); anything else: N.
uint8_t het_letter(uint8_t a, uint8_t b);

// The letter of one dosage: N when not finite or below zero (-0 is zero), ref up to 0.5, alt from 1.5, het between.
inline uint8_t dosage_letter(float x, uint8_t ref, uint8_t alt, uint8_t het) {
    if (!(x >= 0.0f) || x == __builtin_inff()) return 'N';
    if (x <= 0.5f) return ref;
    if (x >= 1.5f) return alt;
    return het;
}

struct Alignment {
    UninitVector<uint8_t> bytes;  // samples x sites, C order
    size_t samples = 0, sites = 0;
};

// The alignment of a chunk (rows: samples); ref_letters and alt_letters hold one byte per site. Runs on the
// default pool; the result does not depend on the thread count. One pass writes the letters straight into the
// sample rows, tile by tile (no site-major buffer and transposition).
Result<Alignment> build_alignment_u8(const GenoChunkView& geno, std::span<const uint8_t> ref_letters,
                                     std::span<const uint8_t> alt_letters);

struct SiteLetters {
    std::vector<uint8_t> ref, alt;
};
// allele_letter of every allele text; ValueError "ref_alleles/alt_alleles length mismatch: ..." when the lists
// differ in length.
Result<SiteLetters> letters_from_alleles(const std::vector<std::string>& ref_alleles,
                                         const std::vector<std::string>& alt_alleles);
// allele_letter of each site's ref_allele and alt_allele; ValueError "sites length mismatch: ..." when the count
// differs from the chunk's sites.
Result<SiteLetters> letters_from_sites(std::span<const SiteInfo> sites, size_t expected);

}  // namespace tavrel::tree
