// Small pieces shared by the GRM cores: the stage clock and the formatting helpers of the timing lines. Internal to
// src/stats/grm*.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "stats/pipeline.hpp"

namespace tavrel::grm_detail {

using Clock = StageClock;
using tavrel::ScopedWorker;
using tavrel::seconds_since;

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

inline std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

inline double percent_of(double part, double total) { return total > 0.0 ? 100.0 * part / total : 0.0; }

}  // namespace tavrel::grm_detail
