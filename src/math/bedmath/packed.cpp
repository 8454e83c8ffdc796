// The packed matrix's byte lookup table and shared argument checks.
#include "math/bedmath/bedmath.hpp"

#include "base/checked.hpp"
#include "math/linalg/linalg.hpp"

namespace tavrel {

// Each byte holds four 2-bit codes, sample j in bits 2j..2j+1, so low bits come first. Code 1
// counts as not called, code 2 adds dosage 1 and code 3 adds dosage 2. For example, byte 0xE4
// splits into codes 0, 1, 2, 3, giving nonmissing 3, dosage_sum 3 and dosage_sq_sum 5. The largest
// values, 8 and 16, fit in uint8_t.
void build_bed_byte_lut(BedByteLut& out) {
    for (unsigned b = 0; b < 256; ++b) {
        unsigned called = 0, sum = 0, sq = 0;
        for (unsigned j = 0; j < 4; ++j) {
            const unsigned c = (b >> (2 * j)) & 3u;
            out.codes[4 * b + j] = static_cast<uint8_t>(c);
            if (c != 1) ++called;
            if (c == 2) {
                sum += 1;
                sq += 1;
            } else if (c == 3) {
                sum += 2;
                sq += 4;
            }
        }
        out.nonmissing[b] = static_cast<uint8_t>(called);
        out.dosage_sum[b] = static_cast<uint8_t>(sum);
        out.dosage_sq_sum[b] = static_cast<uint8_t>(sq);
    }
}

const BedByteLut& bed_byte_lut() {
    // A function-local static: the first caller builds it, concurrent first callers wait for that build.
    static const BedByteLut lut = [] {
        BedByteLut t;
        build_bed_byte_lut(t);
        return t;
    }();
    return lut;
}

Status check_n_samples(uint64_t n_samples) {
    // Zero samples is rejected outright, so later code can rely on a row having at least one
    // sample.
    if (n_samples == 0) return runtime_error(std::string(kNSamplesZeroText));
    return {};
}

Status check_has_rows(size_t rows) {
    if (rows == 0) return runtime_error(std::string(kNoRowsText));
    return {};
}

Status check_packed_width(size_t cols, uint64_t n_samples) {
    // The width must match exactly. A wider array with padding bytes is rejected as well as a
    // narrow one.
    const uint64_t expected = packed_bytes_per_row(n_samples);
    if (cols != expected)
        return runtime_error("packed second dimension mismatch: got " + std::to_string(cols) + ", expected " +
                             std::to_string(expected) + " for n_samples=" + std::to_string(n_samples));
    return {};
}

Status check_row_array_length(std::string_view name, size_t len, size_t rows) {
    if (len != rows)
        return runtime_error(std::string(name) + " length mismatch: got " + std::to_string(len) + ", expected " +
                             std::to_string(rows));
    return {};
}

Status check_row_flip_maf(size_t flip_len, size_t maf_len, size_t rows) {
    // TV_TRY returns on the first failure, so when both lengths are wrong only the row_flip
    // mismatch is reported.
    TV_TRY(check_row_array_length("row_flip", flip_len, rows));
    return check_row_array_length("row_maf", maf_len, rows);
}

Status check_contiguous(bool contiguous) {
    if (!contiguous) return type_error(std::string(kNotContiguousText));
    return {};
}

// Contiguity is checked before any element is read, so a strided array fails with a type error. An
// empty selection passes unless require_nonempty is set.
Result<std::vector<uint64_t>> check_sample_indices(const ArrayArg<int64_t>& indices, uint64_t n_samples,
                                                   bool require_nonempty) {
    TV_TRY(check_contiguous(indices.contiguous));
    TV_ASSIGN(auto positions, validate_indices(indices.span(), n_samples, "sample_indices"));
    if (require_nonempty && positions.empty()) return runtime_error(std::string(kEmptySampleIndicesText));
    return positions;
}

Result<std::vector<uint64_t>> check_row_indices(const ArrayArg<int64_t>& indices, size_t rows) {
    TV_TRY(check_contiguous(indices.contiguous));
    return validate_indices(indices.span(), rows, "row_indices");
}

// The identity list 0..n_samples-1. A failed allocation comes back as the error of
// try_alloc_vector instead of throwing.
Result<std::vector<uint64_t>> all_sample_indices(uint64_t n_samples) {
    TV_ASSIGN(auto v, try_alloc_vector<uint64_t>(n_samples, "sample_indices"));
    for (uint64_t k = 0; k < n_samples; ++k) v[k] = k;
    return v;
}

// True only for exactly 0..n_samples-1 in order. A permutation, a duplicate or a shorter list
// returns false, and an empty list matches only n_samples 0.
bool is_all_samples(std::span<const uint64_t> samples, uint64_t n_samples) {
    if (samples.size() != n_samples) return false;
    for (size_t k = 0; k < samples.size(); ++k)
        if (samples[k] != k) return false;
    return true;
}

// Sample s lives in byte s >> 2 at bit shift 2 * (s & 3), the form gather_row_subset_avx2 reads.
// For example, sample 13 gives byte 3 and shift 2.
Result<SamplePositions> make_sample_positions(std::span<const uint64_t> samples) {
    SamplePositions p;
    TV_ASSIGN(p.byte_index, try_alloc_vector<uint64_t>(samples.size(), "sample positions"));
    TV_ASSIGN(p.shift, try_alloc_vector<uint8_t>(samples.size(), "sample positions"));
    for (size_t k = 0; k < samples.size(); ++k) {
        p.byte_index[k] = samples[k] >> 2;
        p.shift[k] = static_cast<uint8_t>((samples[k] & 3) * 2);
    }
    return p;
}

}  // namespace tavrel
