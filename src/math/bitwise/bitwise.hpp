// Bit vectors held as unsigned 64-bit words: population counts and in-place AND, OR and masked NOT.
//
// Bit k of a vector is bit k % 64 (counted from the least significant bit) of word k / 64; lengths are in words.
// Each operation runs every stretch of words through a scalar or an AVX2 kernel. The choice is made once per
// process for each kind of operation: the reduce kind (popcount, and_popcount) and the mutate kind (AND, OR, NOT);
// settings named TAVREL_BITWISE_* decide it, else the reduce kind is timed on generated data and the mutate kind
// follows it. Results never depend on the choice.
//
// Inputs of at least kBitwiseChunkWords words are cut into chunks of that size and processed in parallel on the
// worker pool that the caller runs in (this_task_arena), when that pool has at least two threads. The functions
// may be called from inside pool tasks of other operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/cpu.hpp"

namespace tavrel {

enum class BitwiseBackend : unsigned char { Scalar, Avx2 };

const char* bitwise_backend_label(BitwiseBackend backend);

// Chunk size of the parallel path, and the length below which an operation always runs serially.
inline constexpr size_t kBitwiseChunkWords = 16384;

// The process-wide back ends, decided on first read and then fixed.
BitwiseBackend reduce_backend();
BitwiseBackend mutate_backend();

// Number of set bits. Always makes the reduce decision, even for an empty input.
uint64_t popcount(std::span<const uint64_t> words);
// Number of set bits of lhs AND rhs. Unequal lengths are an internal failure (InternalFailure thrown) with the
// text of bitwise_length_mismatch_text("and_popcount", "lhs", ..., "rhs", ...).
uint64_t and_popcount(std::span<const uint64_t> lhs, std::span<const uint64_t> rhs);
// dst &= rhs word by word. Unequal lengths are an internal failure ("bitand_assign: length mismatch ...").
void bitand_assign(std::span<uint64_t> dst, std::span<const uint64_t> rhs);
// dst |= src word by word. Unequal lengths are an internal failure ("bitor_into: length mismatch ...").
void bitor_into(std::span<uint64_t> dst, std::span<const uint64_t> src);
// Inverts bits 0 .. n_valid_bits-1 and clears every higher bit. n_valid_bits above words.size()*64 is an
// internal failure with bitnot_capacity_text.
void bitnot_masked(std::span<uint64_t> words, uint64_t n_valid_bits);

// "<op>: length mismatch (<a>=<na>, <b>=<nb>)"
std::string bitwise_length_mismatch_text(std::string_view op, std::string_view a, size_t na, std::string_view b,
                                         size_t nb);
// "bitnot_masked: n_valid_bits=<v> exceeds capacity <m*64> bits"
std::string bitnot_capacity_text(uint64_t n_valid_bits, size_t n_words);

namespace bitwise {

// Kernels on one stretch of n words. The AVX2 ones may only be called when the processor has AVX2
// (cpu_features() in base/cpu.hpp).
uint64_t popcount_scalar(const uint64_t* words, size_t n);
uint64_t popcount_avx2(const uint64_t* words, size_t n);
uint64_t and_popcount_scalar(const uint64_t* lhs, const uint64_t* rhs, size_t n);
uint64_t and_popcount_avx2(const uint64_t* lhs, const uint64_t* rhs, size_t n);
void bitand_scalar(uint64_t* dst, const uint64_t* src, size_t n);
void bitand_avx2(uint64_t* dst, const uint64_t* src, size_t n);
void bitor_scalar(uint64_t* dst, const uint64_t* src, size_t n);
void bitor_avx2(uint64_t* dst, const uint64_t* src, size_t n);
void bitnot_scalar(uint64_t* words, size_t n);
void bitnot_avx2(uint64_t* words, size_t n);

// The counts of one extension of an AND-rule: ones of a AND b, and hits, the ones of a AND b AND y.
struct AndCounts {
    uint64_t ones = 0;
    uint64_t hits = 0;
};
// One pass over n words: the counts of a AND b (against y) and, when dst is not null, a AND b stored into dst (dst
// may be a). The scalar kernel takes four words at a time, then single words; the AVX2 one four at a time with
// nibble-table counts and the remaining words through the scalar kernel. Both give the same counts.
AndCounts and_count_scalar(const uint64_t* a, const uint64_t* b, const uint64_t* y, uint64_t* dst, size_t n);
AndCounts and_count_avx2(const uint64_t* a, const uint64_t* b, const uint64_t* y, uint64_t* dst, size_t n);
using AndCountKernel = AndCounts (*)(const uint64_t* a, const uint64_t* b, const uint64_t* y, uint64_t* dst,
                                     size_t n);
// Scalar first, then AVX2 (for the rule searches, which choose per call; see the tests of every variant).
extern const KernelVariant<AndCountKernel> kAndCountVariants[2];

// The kernels of one back end.
struct BitwiseKernels {
    uint64_t (*popcount)(const uint64_t* words, size_t n);
    uint64_t (*and_popcount)(const uint64_t* lhs, const uint64_t* rhs, size_t n);
    void (*bitand_words)(uint64_t* dst, const uint64_t* src, size_t n);
    void (*bitor_words)(uint64_t* dst, const uint64_t* src, size_t n);
    void (*bitnot_words)(uint64_t* words, size_t n);
};
// The family's variants, indexed by BitwiseBackend (scalar reference first). The race picks among the entries
// that base/cpu allows; the TAVREL_BITWISE_* settings pick by name.
extern const KernelVariant<BitwiseKernels> kBitwiseVariants[2];

// The operations with an explicitly given back end instead of the process-wide one (Avx2 falls back to the
// scalar kernels on a processor without AVX2). Lengths must already be equal.
uint64_t popcount_with(BitwiseBackend backend, std::span<const uint64_t> words);
uint64_t and_popcount_with(BitwiseBackend backend, std::span<const uint64_t> lhs, std::span<const uint64_t> rhs);
void bitand_with(BitwiseBackend backend, std::span<uint64_t> dst, std::span<const uint64_t> src);
void bitor_with(BitwiseBackend backend, std::span<uint64_t> dst, std::span<const uint64_t> src);
void bitnot_masked_with(BitwiseBackend backend, std::span<uint64_t> words, uint64_t n_valid_bits);

// ---- settings ---------------------------------------------------------------------------------------------------

inline constexpr uint64_t kDefaultAutotuneWords = 65536;
inline constexpr uint64_t kMinAutotuneWords = 1024;
inline constexpr uint64_t kDefaultAutotuneIters = 6;

// A back-end word: absent when unset or invalid UTF-8; otherwise trimmed (Unicode white space) and ASCII
// lower-cased, absent when that leaves nothing.
std::optional<std::string> parse_backend_word(std::optional<std::string_view> raw);
std::optional<std::string> read_backend_word(const char* name);
// TAVREL_BITWISE_AUTOTUNE: on unless the trimmed, lower-cased value is "0", "n", "no", "off" or "false".
bool parse_autotune_switch(std::optional<std::string_view> raw);
// A count: the raw value (not trimmed) as "+"? digits without overflow, at least `minimum`; else `fallback`.
uint64_t parse_count_setting(std::optional<std::string_view> raw, uint64_t fallback, uint64_t minimum);

// What the two decisions consult, each read only when the decision reaches it. The process-wide decisions read the
// environment (each setting once); tests supply their own.
struct BitwiseDecisionInputs {
    bool has_avx2 = false;
    std::function<bool()> force_scalar;
    std::function<std::optional<std::string>()> reduce_word;
    std::function<std::optional<std::string>()> mutate_word;
    std::function<bool()> force_simd_reduce;
    std::function<bool()> force_simd_mutate;
    std::function<bool()> debug;
    // autotune_reduce_backend over the candidate list, with or without the scalar kernel.
    std::function<BitwiseBackend(bool include_scalar)> race;
    // The reduce decision, for a mutate decision that follows it.
    std::function<BitwiseBackend()> reduce;
};
BitwiseBackend select_reduce_backend(const BitwiseDecisionInputs& in);
BitwiseBackend select_mutate_backend(const BitwiseDecisionInputs& in);

// The first candidate, untimed, when TAVREL_BITWISE_AUTOTUNE is off; otherwise autotune_race with the word and
// iteration settings. `candidates` must not be empty.
BitwiseBackend autotune_reduce_backend(std::span<const BitwiseBackend> candidates, bool include_scalar);
// Each entry of the race list (Scalar first when include_scalar, then the candidates) runs one warm-up and `iters`
// timed and-popcounts of two generated vectors of `words` words; the fastest wins, the earlier one on a tie. When
// the vectors cannot be allocated the first candidate is taken untimed.
BitwiseBackend autotune_race(std::span<const BitwiseBackend> candidates, bool include_scalar, uint64_t words,
                             uint64_t iters);

// The generator of the timing vectors: xorshift steps then a multiply; fills out[0..n) from the seed.
void autotune_fill(uint64_t seed, uint64_t* out, size_t n);

}  // namespace bitwise

}  // namespace tavrel
