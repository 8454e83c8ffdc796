// The Python class SiteInfo: a read-only record of chromosome, position and the two alleles.
#include "frame/siteinfo.hpp"

namespace tavrel {
namespace {

SiteInfo make_site(std::string chrom, int32_t pos, std::string ref_allele, std::string alt_allele) {
    return SiteInfo{std::move(chrom), pos, std::move(ref_allele), std::move(alt_allele)};
}
std::string site_chrom(const SiteInfo& s) { return s.chrom; }
int32_t site_pos(const SiteInfo& s) { return s.pos; }
std::string site_ref(const SiteInfo& s) { return s.ref_allele; }
std::string site_alt(const SiteInfo& s) { return s.alt_allele; }

const auto& site_info_class = py::PyClass<SiteInfo>::define("SiteInfo")
                                  .constructor<&make_site>({"chrom", "pos", "ref_allele", "alt_allele"})
                                  .getter<&site_chrom>("chrom")
                                  .getter<&site_pos>("pos")
                                  .getter<&site_ref>("ref_allele")
                                  .getter<&site_alt>("alt_allele");

}  // namespace
}  // namespace tavrel
