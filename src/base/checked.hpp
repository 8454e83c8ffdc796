// Overflow-checked size arithmetic for buffer sizes computed from caller-supplied dimensions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tavrel {

inline std::optional<size_t> checked_mul(size_t a, size_t b) {
    size_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

inline std::optional<size_t> checked_mul(size_t a, size_t b, size_t c) {
    auto ab = checked_mul(a, b);
    if (!ab) return std::nullopt;
    return checked_mul(*ab, c);
}

inline std::optional<size_t> checked_add(size_t a, size_t b) {
    size_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// Sums and products that stop at the largest value instead of wrapping (counters, size estimates).
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The element count a*b of a buffer, or MemoryError naming what was being sized.
inline Result<size_t> buffer_elems(size_t a, size_t b, const char* what) {
    auto r = checked_mul(a, b);
    if (!r) return memory_error(std::string(what) + ": buffer size overflows");
    return *r;
}

// A zero-initialised vector of n elements; MemoryError instead of std::bad_alloc / length_error.
template <class T>
Result<std::vector<T>> try_alloc_vector(size_t n, const char* what) {
    if (n > std::vector<T>().max_size()) return memory_error(std::string(what) + ": buffer size overflows");
    try {
        return std::vector<T>(n);
    } catch (const std::bad_alloc&) {
        return memory_error(std::string(what) + ": out of memory");
    }
}

}  // namespace tavrel
