// The site filter and region parameters as sub-tables, spliced into an entry's table where its parameters stand:
//
//     py::params(py::required(&A::prefix, "prefix"), py::kSiteThresholds, py::arg(&A::snps_only, "snps_only"))
//
// The options struct derives from the matching pieces of io/gfcore/qc.hpp (RegionArgs: io/gfreader/select.hpp). The sub-tables only bind: each entry
// runs its own checks in the module, so which error comes first stays the entry's own.
//
//   kSiteRates       maf_threshold=0.0, max_missing_rate=1.0                      SiteRateArgs
//   kSiteThresholds  kSiteRates, het_threshold=0.0                                SiteThresholdArgs
//   kSiteQc          maf_threshold=None, max_missing_rate=None, fill_missing=None  SiteQcArgs
//   kSiteModel       model=None, het_threshold=None                               SiteModelArgs
//   kRegion          chr_keys=None, bp_min=None, bp_max=None, ranges=None          RegionArgs
#pragma once

#include "frame/table.hpp"
#include "io/gfcore/qc.hpp"
#include "io/gfreader/select.hpp"

namespace tavrel::py {

inline constexpr auto kSiteRates = params(arg(&SiteRateArgs::maf_threshold, "maf_threshold"),
                                          arg(&SiteRateArgs::max_missing_rate, "max_missing_rate"));
inline constexpr auto kSiteThresholds =
    params(kSiteRates, arg(&SiteThresholdArgs::het_threshold, "het_threshold"));
inline constexpr auto kSiteQc =
    params(arg(&SiteQcArgs::maf_threshold, "maf_threshold"), arg(&SiteQcArgs::max_missing_rate, "max_missing_rate"),
           arg(&SiteQcArgs::fill_missing, "fill_missing"));
inline constexpr auto kSiteModel =
    params(arg(&SiteModelArgs::model, "model"), arg(&SiteModelArgs::het_threshold, "het_threshold"));
inline constexpr auto kRegion = params(arg(&RegionArgs::chr_keys, "chr_keys"), arg(&RegionArgs::bp_min, "bp_min"),
                                       arg(&RegionArgs::bp_max, "bp_max"), arg(&RegionArgs::ranges, "ranges"));

}  // namespace tavrel::py
