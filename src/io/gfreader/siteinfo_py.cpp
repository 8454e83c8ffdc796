// The Python class SiteInfo: a read-only record of chromosome, position and the two alleles.
#include "frame/siteinfo.hpp"

namespace tavrel {
namespace {

using py::required;

std::string site_info_chrom(const SiteInfo& s) { return s.chrom; }
int32_t site_info_pos(const SiteInfo& s) { return s.pos; }
std::string site_info_ref_allele(const SiteInfo& s) { return s.ref_allele; }
std::string site_info_alt_allele(const SiteInfo& s) { return s.alt_allele; }

// The constructor's parameters are the record's fields.
const auto& site_info_class =
    py::PyClass<SiteInfo>::define("SiteInfo")
        .constructor<&run_site_info_new>(
            py::params(required(&SiteInfo::chrom, "chrom"), required(&SiteInfo::pos, "pos"),
                       required(&SiteInfo::ref_allele, "ref_allele"), required(&SiteInfo::alt_allele, "alt_allele")))
        .getter<&site_info_chrom>("chrom")
        .getter<&site_info_pos>("pos")
        .getter<&site_info_ref_allele>("ref_allele")
        .getter<&site_info_alt_allele>("alt_allele");

}  // namespace
}  // namespace tavrel
