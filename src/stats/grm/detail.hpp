// A saturating sum for the streamed GRM core. Internal to src/stats/grm/*.cpp.
#pragma once

#include <cstdint>
#include <limits>

namespace tavrel::grm_detail {

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

}  // namespace tavrel::grm_detail
