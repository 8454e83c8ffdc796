/*
 * Builds dense float64 matrices of chosen marker columns, one row per sample and one column per
 * marker, either by unpacking 2-bit packed genotype codes or by widening a float32
 * marker-by-sample matrix. Both functions size the output with buffer_elems, allocate it with
 * try_alloc_vector, then fill column j by writing every k-th element starting at offset j. The
 * packed path checks each marker's metadata, lookup and row index before reading its bytes, and
 * the first failure ends the call.
 */
#include "math/farmcpu/decode.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/checked.hpp"

namespace tavrel {

Result<std::vector<double>> decode_packed_columns_f64(const PackedMarkerSource& src,
                                                      std::span<const uint64_t> markers) {
    const size_t bps = src.bytes_per_snp;
    if (bps == 0) return runtime_error(std::string(kMsgDecodeZeroBytesPerSnp));
    if (src.packed.size() % bps != 0) return runtime_error(std::string(kMsgDecodePackedNotDivisible));
    // Exact because of the divisibility check above, so every row index below packed_rows has bps
    // whole bytes.
    const size_t packed_rows = src.packed.size() / bps;
    const size_t n_sel = src.sample_idx.size();
    const size_t k = markers.size();
    TV_ASSIGN(const size_t elems, buffer_elems(n_sel, k, "packed column decode"));
    TV_ASSIGN(std::vector<double> out, try_alloc_vector<double>(elems, "packed column decode"));
    // One bound covers both metadata arrays, so a marker index is rejected when either row_flip or
    // row_maf is too short for it.
    const size_t meta_len = std::min(src.row_flip.size(), src.row_maf.size());
    const uint64_t* samples = src.sample_idx.data();
    for (size_t j = 0; j < k; ++j) {
        const uint64_t i = markers[j];
        if (i >= meta_len)
            return runtime_error("row metadata index out of bounds in packed decode: idx=" + std::to_string(i) +
                                 ", row_flip=" + std::to_string(src.row_flip.size()) +
                                 ", row_maf=" + std::to_string(src.row_maf.size()));
        // Without a lookup, marker position i is read from packed row i itself.
        uint64_t p = i;
        if (src.row_lookup) {
            if (i >= src.row_lookup->size())
                return runtime_error("packed row lookup index out of bounds in packed decode: idx=" +
                                     std::to_string(i) + ", lookup_len=" + std::to_string(src.row_lookup->size()));
            p = (*src.row_lookup)[i];
        }
        if (p >= packed_rows)
            return runtime_error("packed row index out of bounds in packed decode: idx=" + std::to_string(p) +
                                 ", packed_rows=" + std::to_string(packed_rows));
        const bool flip = src.row_flip[i];
        // Indexed by the 2-bit code: 0 gives 0 (2 when flipped), 1 gives the missing dosage, 2
        // gives 1, and 3 gives 2 (0 when flipped).
        const double value[4] = {flip ? 2.0 : 0.0, packed_missing_dosage(src.row_maf[i]), 1.0, flip ? 0.0 : 2.0};
        // The row starts at p·bps, which stays inside packed because p < packed_rows.
        const uint8_t* row = src.packed.data() + p * bps;
        double* col = out.data() + j;
        for (size_t r = 0; r < n_sel; ++r) {
            const uint64_t s = samples[r];
            // Sample s sits in byte s/4 at bit offset 2·(s mod 4); for s = 6 that is byte 1
            // shifted right by 4. Stepping by k moves to the next output row of the same column.
            col[r * k] = value[(row[s >> 2] >> ((s & 3) * 2)) & 3u];
        }
    }
    return out;
}

Result<std::vector<double>> gather_dense_columns_f64(const DenseF32Rows& g, size_t n, std::span<const uint64_t> rows) {
    const size_t k = rows.size();
    TV_ASSIGN(const size_t elems, buffer_elems(n, k, "dense column gather"));
    TV_ASSIGN(std::vector<double> out, try_alloc_vector<double>(elems, "dense column gather"));
    for (size_t j = 0; j < k; ++j) {
        const uint64_t h = rows[j];
        double* col = out.data() + j;
        if (g.contiguous != nullptr) {
            // In the contiguous layout, row h starts h·cols floats in, and its first n values are
            // read in order.
            const float* src = g.contiguous + h * g.cols;
            for (size_t r = 0; r < n; ++r) col[r * k] = static_cast<double>(src[r]);
        } else {
            // Signed byte offsets let negative strides walk backwards from base, and memcpy reads
            // floats that need not be aligned.
            const char* src = g.base + static_cast<int64_t>(h) * g.row_stride;
            for (size_t r = 0; r < n; ++r) {
                float v;
                std::memcpy(&v, src + static_cast<int64_t>(r) * g.col_stride, sizeof v);
                col[r * k] = static_cast<double>(v);
            }
        }
    }
    return out;
}

}  // namespace tavrel
