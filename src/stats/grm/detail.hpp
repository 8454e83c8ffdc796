// Small pieces shared by the GRM cores: the stage clock (of the scan pipeline) and a saturating sum. Internal to
// src/stats/grm*.cpp.
#pragma once

#include <cstdint>
#include <limits>

#include "stats/pipeline.hpp"

namespace tavrel::grm_detail {

using Clock = StageClock;
using tavrel::ScopedWorker;
using tavrel::seconds_since;

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

}  // namespace tavrel::grm_detail
