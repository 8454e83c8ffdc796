// The loop behind every variant of decode_hard_calls (decode.hpp), written on GCC vector types (8 lanes) and
// compiled per target. Internal linkage: each including file gets its own copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The generic build passes 32-byte vectors between internal, inlined code; no ABI is crossed.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tavrel::admx {
namespace {

inline void decode_hard_calls_loop(const uint8_t* __restrict g, size_t count, float two_f, float* __restrict dst) {
    typedef float V __attribute__((vector_size(32)));
    typedef uint8_t B __attribute__((vector_size(8)));
    typedef int32_t I __attribute__((vector_size(32)));
    const V zero = V{} + 0.0f, three = zero + 3.0f, shift = zero + two_f;
    size_t s = 0;
    for (; s + 8 <= count; s += 8) {
        B b;
        std::memcpy(&b, g + s, sizeof b);
        // Through 32-bit integers: one widening and one conversion instruction each.
        const V v = __builtin_convertvector(__builtin_convertvector(b, I), V);
        const V out = v == three ? zero : v - shift;
        std::memcpy(dst + s, &out, sizeof out);
    }
    for (; s < count; ++s) dst[s] = g[s] == 3 ? 0.0f : static_cast<float>(g[s]) - two_f;
}

}  // namespace
}  // namespace tavrel::admx
