/*
 * Validates packed bit-row inputs and counts the bits of a candidate ANDed with one row: ones is
 * the number of set bits, and hits is the number of those also set in a response bit vector.
 * and_count and and_count_into first check that every span holds ceil(n_samples / 64) words.
 * count_words then runs a kernel over the whole words and handles the partial last word itself,
 * masking off the bits past n_samples. and_count_into also stores the AND over its first operand.
 * The CPU check and the environment switches are each read once into function-local statics.
 */
#include <bit>
#include <string>

#include "base/checked.hpp"
#include "base/cpu.hpp"
#include "base/env.hpp"
#include "rivuredo/beam.hpp"

namespace tavrel {

namespace {

constexpr std::string_view kMsgRowsZero = ": n_rows must be > 0";
constexpr std::string_view kMsgRowWordsZero = ": row_words must be > 0";
constexpr std::string_view kMsgSamplesZero = ": n_samples must be > 0";
constexpr std::string_view kMsgRowWords = ": row_words=";
constexpr std::string_view kMsgSmallerThanRequired = " is smaller than required ";
constexpr std::string_view kMsgForNSamples = " for n_samples=";
constexpr std::string_view kMsgProductOverflow = ": n_rows * row_words overflow";
constexpr std::string_view kMsgBitsLength = ": bits length=";
constexpr std::string_view kMsgSmallerThanProduct = " smaller than n_rows*row_words=";

// The AVX2 counting kernel serves rows of at least this many samples.
constexpr uint64_t kVectorMinSamples = 1024;

// force_bnb is read only when disable_bnb is unset, so disabling wins when both variables are set.
BeamSwitches read_beam_switches() {
    BeamSwitches s;
    s.disable_bnb = read_env_flag("TAVREL_BEAM_DISABLE_BNB");
    if (!s.disable_bnb) s.force_bnb = read_env_flag("TAVREL_BEAM_FORCE_BNB");
    s.force_scalar = read_env_flag("TAVREL_BEAM_FORCE_SCALAR");
    return s;
}

// The CPU test runs once per process; the AVX2 kernel is chosen only when the caller allows it,
// the CPU has AVX2 and there are at least 1024 samples, and the scalar kernel is chosen otherwise.
bitwise::AndCountKernel count_kernel(uint64_t n_samples, bool allow_vector) {
    static const bool avx2 = simd_avx2();
    return (allow_vector && avx2 && n_samples >= kVectorMinSamples) ? &bitwise::and_count_avx2
                                                                    : &bitwise::and_count_scalar;
}

template <bool Store>
AndCounts count_words(const uint64_t* a, const uint64_t* row, const uint64_t* y, uint64_t* dst, uint64_t n_samples,
                      bool allow_vector) {
    // Whole words go to the kernel and the partial word is handled here: with n_samples = 130, q =
    // 2 and r = 2, so the third word is masked down to its low 2 bits.
    const uint64_t q = n_samples / 64;
    AndCounts c = count_kernel(n_samples, allow_vector)(a, row, y, Store ? dst : nullptr, q);
    if (const uint64_t r = n_samples % 64; r != 0) {
        const uint64_t x = a[q] & row[q] & ((uint64_t{1} << r) - 1);
        // dst may be the same pointer as a, because and_count_into stores the result over its
        // first operand.
        if constexpr (Store) dst[q] = x;
        c.ones += static_cast<uint64_t>(std::popcount(x));
        c.hits += static_cast<uint64_t>(std::popcount(x & y[q]));
    }
    return c;
}

// Ceiling division, e.g. 130 samples need 3 words.
uint64_t need_words(uint64_t n_samples) { return n_samples / 64 + (n_samples % 64 != 0 ? 1 : 0); }

void check_spans(size_t a, size_t row, size_t y, uint64_t n_samples) {
    const uint64_t need = need_words(n_samples);
    // A short span is reported through internal_failure rather than as a returned error.
    if (a < need || row < need || y < need)
        internal_failure("and_count_into: index out of range (need " + std::to_string(need) + " words)");
}

}  // namespace

const BeamSwitches& beam_switches() {
    static const BeamSwitches switches = read_beam_switches();
    return switches;
}

Result<uint64_t> validate_bit_rows(uint64_t bits_len, uint64_t row_words, uint64_t n_rows, uint64_t n_samples,
                                   std::string_view name) {
    auto fail = [&](std::string rest) { return runtime_error(std::string(name) + rest); };
    if (n_rows == 0) return fail(std::string(kMsgRowsZero));
    if (row_words == 0) return fail(std::string(kMsgRowWordsZero));
    if (n_samples == 0) return fail(std::string(kMsgSamplesZero));
    const uint64_t need = need_words(n_samples);
    if (row_words < need)
        return fail(std::string(kMsgRowWords) + std::to_string(row_words) + std::string(kMsgSmallerThanRequired) +
                    std::to_string(need) + std::string(kMsgForNSamples) + std::to_string(n_samples));
    // The row count times the row width is checked for overflow before it is compared with
    // bits_len; bits may be longer than this product.
    const auto total = checked_mul(n_rows, row_words);
    if (!total) return fail(std::string(kMsgProductOverflow));
    if (bits_len < *total)
        return fail(std::string(kMsgBitsLength) + std::to_string(bits_len) + std::string(kMsgSmallerThanProduct) +
                    std::to_string(*total));
    // The caller gets the words per row actually used by the samples, not row_words.
    return need;
}

AndCounts and_count_into(std::span<uint64_t> dst, std::span<const uint64_t> row, std::span<const uint64_t> y_bits,
                         uint64_t n_samples, bool allow_vector) {
    check_spans(dst.size(), row.size(), y_bits.size(), n_samples);
    // dst is passed both as the first operand and as the output, so the AND overwrites dst in
    // place.
    return count_words<true>(dst.data(), row.data(), y_bits.data(), dst.data(), n_samples, allow_vector);
}

AndCounts and_count(std::span<const uint64_t> a, std::span<const uint64_t> row, std::span<const uint64_t> y_bits,
                    uint64_t n_samples, bool allow_vector) {
    check_spans(a.size(), row.size(), y_bits.size(), n_samples);
    return count_words<false>(a.data(), row.data(), y_bits.data(), nullptr, n_samples, allow_vector);
}

}  // namespace tavrel
