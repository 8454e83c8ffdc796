// Vectors whose elements start uninitialised, for large output buffers that are filled completely (often in
// parallel) right after allocation: no single-threaded zeroing pass before the real one.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace tavrel {

// An allocator whose value-initialisation (vector(n), resize(n)) leaves trivial elements uninitialised.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    static_assert(std::is_trivially_default_constructible_v<T>);
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using UninitVector = std::vector<T, DefaultInitAllocator<T>>;

// n uninitialised elements; MemoryError instead of std::bad_alloc / length_error.
template <class T>
Result<UninitVector<T>> try_alloc_uninit(size_t n, const char* what) {
    if (n > UninitVector<T>().max_size()) return memory_error(std::string(what) + ": buffer size overflows");
    try {
        return UninitVector<T>(n);
    } catch (const std::bad_alloc&) {
        return memory_error(std::string(what) + ": out of memory");
    }
}

// Asks the kernel to back the 2 MiB-aligned part of a large, not yet touched buffer with transparent huge pages.
// Buffers filled once right after allocation (chunks, LAPACK work arrays that are swept many times) otherwise pay
// about as much in 4 KiB page faults and TLB misses as in their real work. Only advice: nothing changes when the
// kernel declines.
inline void advise_huge_pages(const void* data, size_t bytes) {
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    if (bytes < 2 * kHuge) return;
    const auto begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace tavrel
