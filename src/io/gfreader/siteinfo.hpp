// One genotype site as the module hands it to Python (the record of the class SiteInfo).
#pragma once

#include <cstdint>
#include <string>

namespace tavrel {

struct SiteInfo {
    std::string chrom;       // chromosome name, unchanged
    int32_t pos = 0;         // position
    std::string ref_allele;  // first allele (a BIM file's column 5, the site's allele0)
    std::string alt_allele;  // second allele, the one whose copies the dosages count (column 6, allele1)
};

// The constructor of SiteInfo: its arguments are the record's fields.
inline SiteInfo run_site_info_new(const SiteInfo& a) { return a; }

}  // namespace tavrel
