// Centred rows of packed 2-bit genotypes for the tiled folds: row r of the file (or of a list of kept rows) over
// all samples or a list of sample positions, each value the minor-allele dosage minus twice the row's minor-allele
// frequency, 0 for a missing code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel {

// The centred value of each 2-bit code of a row: 00 → 0 copies, 01 → missing (0), 10 → 1, 11 → 2 (of the counted
// allele, the major one when `flip`), minus twice the minor-allele frequency.
struct CentredCodeValues {
    float val[4];
    CentredCodeValues(float maf, bool flip) {
        const float two = 2.0f * maf;
        val[0] = (flip ? 2.0f : 0.0f) - two;
        val[1] = 0.0f;
        val[2] = 1.0f - two;
        val[3] = (flip ? 0.0f : 2.0f) - two;
    }
};

struct PackedCentredRows {
    const uint8_t* base = nullptr;       // the first byte of row 0
    size_t bytes_per_row = 0;
    const uint64_t* row_index = nullptr;  // row r is file row row_index[r]; null: row r
    const float* maf = nullptr;           // per row r
    const uint8_t* flip = nullptr;        // per row r: the codes count the major allele
    const uint64_t* byte_index = nullptr;  // per selected sample; null: every sample in file order
    const uint8_t* shift = nullptr;

    void operator()(size_t row, size_t c0, size_t cols, float* dst) const {
        const uint8_t* bytes = base + (row_index ? row_index[row] : row) * bytes_per_row;
        const CentredCodeValues cv(maf[row], flip[row] != 0);
        const float* val = cv.val;
        if (byte_index == nullptr) {
            for (size_t s = 0; s < cols; ++s) {
                const size_t i = c0 + s;
                dst[s] = val[(bytes[i >> 2] >> ((i & 3) << 1)) & 3];
            }
        } else {
            for (size_t s = 0; s < cols; ++s) dst[s] = val[(bytes[byte_index[c0 + s]] >> shift[c0 + s]) & 3];
        }
    }
};

}  // namespace tavrel
