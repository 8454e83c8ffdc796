/*
 * Turns a chunk of float dosages into a byte alignment of nucleotide letters, and reduces allele
 * texts to single letters. build_alignment_u8 first fixes a reference, an alternative and a
 * heterozygote letter for each site. It then maps every dosage through dosage_letter into a
 * samples × sites buffer, with the work split across the pool in bands of samples.
 * letters_from_alleles and letters_from_sites produce the per-site letter spans it takes.
 */
#include "stats/tree/align.hpp"

#include <algorithm>
#include <cstring>

#include "base/checked.hpp"
#include "base/pool.hpp"
#include "stats/tree/settings.hpp"

namespace tavrel::tree {

namespace {

// Missing bases take fixed partners so that both letters of a site are always bases.
void resolve_partners(uint8_t& r, uint8_t& a) {
    // Examples: ref N with alt A gives ref C, and ref G with alt N gives alt T. A filled-in letter
    // therefore never equals its known partner.
    if (r == 'N' && a == 'N') {
        r = 'A';
        a = 'G';
    } else if (r == 'N') {
        r = a == 'A' ? 'C' : 'A';
    } else if (a == 'N') {
        a = r == 'G' ? 'T' : 'G';
    }
}

// Sites and samples are cut into tiles so that the per-sample output lines of a tile stay in cache while the
// tile's dosages are read row by row.
constexpr size_t kTileSamples = 64;
constexpr size_t kTileSites = 256;

}  // namespace

uint8_t base_letter(uint8_t b) {
    // Clearing bit 0x20 turns ASCII a-z into A-Z.
    if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b & ~0x20);
    return (b == 'A' || b == 'C' || b == 'G' || b == 'T') ? b : static_cast<uint8_t>('N');
}

uint8_t allele_letter(std::string_view allele) {
    for (char c : allele) {
        // Only these five blanks are skipped; the first other byte decides, even if it is not a
        // base.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
        return base_letter(static_cast<uint8_t>(c));
    }
    return 'N';
}

uint8_t het_letter(uint8_t a, uint8_t b) {
    if (a == b) return a;
    // Ordering the pair lets each IUPAC code be tested once. For example, (T, A) becomes (A, T)
    // and gives W.
    if (a > b) std::swap(a, b);
    if (a == 'A' && b == 'C') return 'M';
    if (a == 'A' && b == 'G') return 'R';
    if (a == 'A' && b == 'T') return 'W';
    if (a == 'C' && b == 'G') return 'S';
    if (a == 'C' && b == 'T') return 'Y';
    if (a == 'G' && b == 'T') return 'K';
    return 'N';
}

Result<Alignment> build_alignment_u8(const GenoChunkView& geno, std::span<const uint8_t> ref_letters,
                                     std::span<const uint8_t> alt_letters) {
    const size_t m = geno.sites, n = geno.samples;
    if (ref_letters.size() != m || alt_letters.size() != m)
        return value_error(fill_message(kMsgRefAltLengthMismatch, {m, ref_letters.size(), alt_letters.size()}));
    Alignment out;
    out.samples = n;
    out.sites = m;
    // Empty input returns the sizes with no bytes and does no pool work.
    if (m == 0 || n == 0) return out;
    const auto total = checked_mul(m, n);
    if (!total) return value_error(std::string(kMsgAlignmentSizeOverflow));
    std::vector<uint8_t> ref(m), alt(m), het(m);
    for (size_t i = 0; i < m; ++i) {
        uint8_t r = base_letter(ref_letters[i]), a = base_letter(alt_letters[i]);
        resolve_partners(r, a);
        ref[i] = r;
        alt[i] = a;
        // After resolve_partners, a site whose ref and alt are the same base gets that base as its
        // het letter too.
        het[i] = het_letter(r, a);
    }
    // The storage is uninitialized. The bands cover every sample and the tiles cover every site,
    // so every byte is written below.
    TV_ASSIGN(out.bytes, try_alloc_uninit<uint8_t>(*total, "alignment"));
    advise_huge_pages(out.bytes.data(), *total);
    uint8_t* dst = out.bytes.data();
    // Each task owns a band of samples (their whole output rows) and walks the sites tile by tile.
    const size_t bands = (n + kTileSamples - 1) / kTileSamples;
    // When samples are contiguous floats, a fast path reads them straight from the site row.
    // memcpy avoids any alignment assumption.
    const bool unit = geno.sample_stride == static_cast<ptrdiff_t>(sizeof(float));
    run_in_pool(PoolRef(), [&] {
        // Bands own disjoint output rows, so no two tasks write the same byte and the result does
        // not depend on scheduling.
        parallel_for_each_index(0, bands, [&](size_t band) {
            const size_t s0 = band * kTileSamples, s1 = std::min(n, s0 + kTileSamples);
            // Letters for one site and at most 64 samples are staged here before being scattered
            // to their rows.
            uint8_t tile[kTileSamples];
            for (size_t i0 = 0; i0 < m; i0 += kTileSites) {
                const size_t i1 = std::min(m, i0 + kTileSites);
                for (size_t i = i0; i < i1; ++i) {
                    const uint8_t r = ref[i], a = alt[i], h = het[i];
                    if (unit) {
                        const char* row = geno.data + static_cast<ptrdiff_t>(i) * geno.site_stride;
                        for (size_t s = s0; s < s1; ++s) {
                            float x;
                            std::memcpy(&x, row + s * sizeof(float), sizeof x);
                            tile[s - s0] = dosage_letter(x, r, a, h);
                        }
                    } else {
                        for (size_t s = s0; s < s1; ++s) tile[s - s0] = dosage_letter(geno.at(i, s), r, a, h);
                    }
                    // Row s, column i: with m = 1000 sites, sample 3 at site 7 lands at offset
                    // 3·1000 + 7 = 3007.
                    for (size_t s = s0; s < s1; ++s) dst[s * m + i] = tile[s - s0];
                }
            }
        });
    });
    return out;
}

Result<SiteLetters> letters_from_alleles(const std::vector<std::string>& ref_alleles,
                                         const std::vector<std::string>& alt_alleles) {
    if (ref_alleles.size() != alt_alleles.size())
        return value_error(fill_message(kMsgAlleleListMismatch, {ref_alleles.size(), alt_alleles.size()}));
    // ref and alt get one letter per allele text, in list order.
    SiteLetters out{std::vector<uint8_t>(ref_alleles.size()), std::vector<uint8_t>(alt_alleles.size())};
    for (size_t i = 0; i < ref_alleles.size(); ++i) {
        out.ref[i] = allele_letter(ref_alleles[i]);
        out.alt[i] = allele_letter(alt_alleles[i]);
    }
    return out;
}

Result<SiteLetters> letters_from_sites(std::span<const SiteInfo> sites, size_t expected) {
    // A count other than expected is rejected before any letter is made.
    if (sites.size() != expected) return value_error(fill_message(kMsgSitesLengthMismatch, {expected, sites.size()}));
    SiteLetters out{std::vector<uint8_t>(sites.size()), std::vector<uint8_t>(sites.size())};
    for (size_t i = 0; i < sites.size(); ++i) {
        out.ref[i] = allele_letter(sites[i].ref_allele);
        out.alt[i] = allele_letter(sites[i].alt_allele);
    }
    return out;
}

}  // namespace tavrel::tree
