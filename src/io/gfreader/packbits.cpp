/*
 * Turns float dosage rows into two packed bit planes per row. Each row is classified into genotype
 * classes 0, 1, 2 or missing, missing entries take the row's mode, and the classes are then
 * written into the two planes. The matrix form runs rows on the worker pool, each row writing its
 * own 2B-byte slice, with a thread-local class buffer as the only per-thread state. The shape
 * function gives the output dimensions and refuses sizes that overflow.
 */
#include "io/gfreader/packbits.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/checked.hpp"
#include "base/pool.hpp"

namespace tavrel {

namespace {

constexpr int8_t kMissingClass = -1;

// Classes of a whole row into cls (0, 1, 2 or -1); returns the counts of 0, 1 and 2.
void classify_row(const float* row, size_t n, int8_t* cls, uint64_t counts[3]) {
    uint64_t c0 = 0, c1 = 0, c2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<int8_t>(dosage_genotype_class(row[i]));
        cls[i] = c;
        c0 += c == 0;
        c1 += c == 1;
        c2 += c == 2;
    }
    counts[0] = c0;
    counts[1] = c1;
    counts[2] = c2;
}

// Ties: 0 wins over both, and 2 wins only with strictly more than 1. Example counts (3, 5, 5) give
// 1; an all-missing row (0, 0, 0) gives 0.
int8_t row_mode(const uint64_t c[3]) {
    if (c[0] >= c[1] && c[0] >= c[2]) return 0;
    return c[2] > c[1] ? 2 : 1;
}

}  // namespace

void pack_dosage_row_bitplanes(const float* row, size_t n, uint8_t* out) {
    const size_t B = (n + 7) / 8;
    // Grows only, so each thread reuses one buffer across rows.
    thread_local std::vector<int8_t> cls;
    if (cls.size() < 8 * B) cls.resize(8 * B);
    uint64_t counts[3];
    classify_row(row, n, cls.data(), counts);
    const int8_t mode = row_mode(counts);
    for (size_t i = 0; i < n; ++i)
        if (cls[i] == kMissingClass) cls[i] = mode;
    uint8_t* first = out;
    uint8_t* second = out + B;
    const size_t full = n / 8;
    for (size_t k = 0; k < full; ++k) {
        const int8_t* c = cls.data() + 8 * k;
        uint8_t a = 0, b = 0;
        for (unsigned j = 0; j < 8; ++j) {
            // Class 0 gives bits (0, 1), class 1 gives (1, 1), class 2 gives (1, 0).
            a |= static_cast<uint8_t>((c[j] >= 1) << j);
            b |= static_cast<uint8_t>((c[j] <= 1) << j);
        }
        first[k] = a;
        second[k] = b;
    }
    if (full < B) {
        uint8_t a = 0, b = 0;
        for (size_t j = 0; 8 * full + j < n; ++j) {
            const int8_t c = cls[8 * full + j];
            a |= static_cast<uint8_t>((c >= 1) << j);
            b |= static_cast<uint8_t>((c <= 1) << j);
        }
        first[full] = a;
        second[full] = b;
    }
}

void pack_dosage_bitplanes(const float* values, size_t m, size_t n, uint8_t* out) {
    if (m == 0 || n == 0) return;
    const size_t B = (n + 7) / 8;
    // About 65536 values per task: n 1000 gives 65 rows per task.
    const size_t grain = std::max<size_t>(1, 65536 / n);
    run_in_pool(PoolRef{}, [&] {
        parallel_chunks(0, m, grain, [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) pack_dosage_row_bitplanes(values + i * n, n, out + 2 * B * i);
        });
    });
}

Result<DosageBitplanesShape> dosage_bitplanes_shape(size_t m, size_t n) {
    if (n == 0) return DosageBitplanesShape{};
    const size_t row_bytes = (n + 7) / 8;
    // 2 * m must also fit in int64_t.
    if (!checked_mul(2, m, row_bytes) || 2 * m > static_cast<size_t>(INT64_MAX))
        return memory_error(std::string(kMsgPackbitsOverflow));
    return DosageBitplanesShape{2 * m, row_bytes};
}

}  // namespace tavrel
