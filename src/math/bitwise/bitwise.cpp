/*
 * Counts set bits and applies AND, OR and masked NOT over arrays of 64-bit words, with a scalar or
 * an AVX2 kernel. The public operations check lengths, then call the *_with helpers. These look up
 * the back end's kernel table, fall back to scalar where SIMD is not allowed, and split large
 * inputs into kBitwiseChunkWords chunks on the current pool. Two back ends are chosen once per
 * process, one for counting (reduce) and one for in-place updates (mutate). They come from
 * environment settings and, for reduce, possibly a timed race of and_popcount over generated
 * words. Mutate follows the reduce choice unless a setting overrides it.
 */
#include "math/bitwise/bitwise.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <new>
#include <vector>


#include "base/cpu.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/pool.hpp"

namespace tavrel {

// Any value other than Avx2 is labelled "scalar".
const char* bitwise_backend_label(BitwiseBackend backend) {
    return backend == BitwiseBackend::Avx2 ? "avx2" : "scalar";
}

// For example, this produces "and_popcount: length mismatch (lhs=3, rhs=4)".
std::string bitwise_length_mismatch_text(std::string_view op, std::string_view a, size_t na, std::string_view b,
                                         size_t nb) {
    std::string t(op);
    t += ": length mismatch (";
    t += a;
    t += '=';
    t += std::to_string(na);
    t += ", ";
    t += b;
    t += '=';
    t += std::to_string(nb);
    t += ')';
    return t;
}

std::string bitnot_capacity_text(uint64_t n_valid_bits, size_t n_words) {
    // n_words * 64 cannot wrap: a word array of 2^58 words or more cannot exist in a 64-bit address space.
    return "bitnot_masked: n_valid_bits=" + std::to_string(n_valid_bits) + " exceeds capacity " +
           std::to_string(static_cast<uint64_t>(n_words) * 64u) + " bits";
}

namespace bitwise {

// ---- kernels ----------------------------------------------------------------------------------------------------

namespace {

// Counts bits in pairs, then nibbles, then bytes. The multiply adds all eight byte counts into the
// top byte, which the shift by 56 reads. Each byte count is at most 8, so the total of at most 64
// never carries out of that byte.
inline uint64_t swar_count(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return (x * 0x0101010101010101ULL) >> 56;
}

}  // namespace

// Four words per step, then the remainder one by one. When n is 0 the result is 0.
uint64_t popcount_scalar(const uint64_t* words, size_t n) {
    uint64_t total = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        total += swar_count(words[i]) + swar_count(words[i + 1]) + swar_count(words[i + 2]) +
                 swar_count(words[i + 3]);
    for (; i < n; ++i) total += swar_count(words[i]);
    return total;
}

uint64_t and_popcount_scalar(const uint64_t* lhs, const uint64_t* rhs, size_t n) {
    uint64_t total = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        total += swar_count(lhs[i] & rhs[i]) + swar_count(lhs[i + 1] & rhs[i + 1]) +
                 swar_count(lhs[i + 2] & rhs[i + 2]) + swar_count(lhs[i + 3] & rhs[i + 3]);
    for (; i < n; ++i) total += swar_count(lhs[i] & rhs[i]);
    return total;
}

void bitand_scalar(uint64_t* dst, const uint64_t* src, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] &= src[i];
}

void bitor_scalar(uint64_t* dst, const uint64_t* src, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] |= src[i];
}

void bitnot_scalar(uint64_t* words, size_t n) {
    for (size_t i = 0; i < n; ++i) words[i] = ~words[i];
}

namespace {
// Store decides at compile time whether a & b is written to dst. ones counts the bits of a & b and
// hits counts the bits of a & b & y.
template <bool Store>
AndCounts and_count_scalar_impl(const uint64_t* a, const uint64_t* b, const uint64_t* y, uint64_t* dst,
                                size_t n) {
    uint64_t ones = 0, hits = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const uint64_t x0 = a[i] & b[i], x1 = a[i + 1] & b[i + 1], x2 = a[i + 2] & b[i + 2],
                       x3 = a[i + 3] & b[i + 3];
        if constexpr (Store) {
            dst[i] = x0;
            dst[i + 1] = x1;
            dst[i + 2] = x2;
            dst[i + 3] = x3;
        }
        ones += swar_count(x0) + swar_count(x1) + swar_count(x2) + swar_count(x3);
        hits += swar_count(x0 & y[i]) + swar_count(x1 & y[i + 1]) + swar_count(x2 & y[i + 2]) +
                swar_count(x3 & y[i + 3]);
    }
    for (; i < n; ++i) {
        const uint64_t x = a[i] & b[i];
        if constexpr (Store) dst[i] = x;
        ones += swar_count(x);
        hits += swar_count(x & y[i]);
    }
    return {ones, hits};
}
}  // namespace

// A null dst selects the count-only instantiation, so dst is never touched.
AndCounts and_count_scalar(const uint64_t* a, const uint64_t* b, const uint64_t* y, uint64_t* dst, size_t n) {
    return dst != nullptr ? and_count_scalar_impl<true>(a, b, y, dst, n)
                          : and_count_scalar_impl<false>(a, b, y, nullptr, n);
}

const KernelVariant<AndCountKernel> kAndCountVariants[2] = {
    {"scalar", SimdFeature::None, &and_count_scalar},
    {"avx2", SimdFeature::Avx2, &and_count_avx2},
};

// ---- variants -------------------------------------------------------------------------------------------------

const KernelVariant<BitwiseKernels> kBitwiseVariants[2] = {
    {"scalar", SimdFeature::None,
     {&popcount_scalar, &and_popcount_scalar, &bitand_scalar, &bitor_scalar, &bitnot_scalar}},
    {"avx2", SimdFeature::Avx2, {&popcount_avx2, &and_popcount_avx2, &bitand_avx2, &bitor_avx2, &bitnot_avx2}},
};

// ---- dispatch ---------------------------------------------------------------------------------------------------

namespace {

// The kernels of a back end; Avx2 falls back to the scalar ones where the processor or TAVREL_SIMD rules it out.
const BitwiseKernels& kernels_of(BitwiseBackend backend) {
    // The table is indexed by the enum value, so entry i must be the back end
    // static_cast<BitwiseBackend>(i). simd_candidates relies on the same order.
    const KernelVariant<BitwiseKernels>& v = kBitwiseVariants[static_cast<size_t>(backend)];
    return simd_allows(v.needs) ? v.fn : kBitwiseVariants[0].fn;
}

// Serial below one chunk or on a pool of one thread; otherwise chunks of kBitwiseChunkWords on the pool that the
// caller runs in.
bool run_parallel(size_t n) {
    // Both conditions are needed, so a large input on a single-thread pool still runs serially as
    // one range.
    return n >= kBitwiseChunkWords && current_pool_concurrency() >= 2;
}

template <class Kernel>
uint64_t reduce_chunks(size_t n, Kernel&& kernel) {
    // On the serial path the whole range is one chunk, so kernels see exactly the same calls as
    // for a chunk.
    if (!run_parallel(n)) return kernel(size_t{0}, n);
    return parallel_sum_chunks(0, n, kBitwiseChunkWords, kernel);
}

template <class Kernel>
void mutate_chunks(size_t n, Kernel&& kernel) {
    if (!run_parallel(n)) {
        kernel(size_t{0}, n);
        return;
    }
    parallel_chunks(0, n, kBitwiseChunkWords, kernel);
}

using PairKernel = void (*)(uint64_t*, const uint64_t*, size_t);

// Chunking follows dst.size(), and the public callers have already checked that src matches.
// Chunks cover disjoint ranges, so parallel writes never overlap.
void pairwise_with(PairKernel kernel, std::span<uint64_t> dst, std::span<const uint64_t> src) {
    uint64_t* d = dst.data();
    const uint64_t* s = src.data();
    mutate_chunks(dst.size(), [&](size_t lo, size_t hi) { kernel(d + lo, s + lo, hi - lo); });
}

}  // namespace

// There is no length shortcut here. An empty span runs the kernel once on zero words.
uint64_t popcount_with(BitwiseBackend backend, std::span<const uint64_t> words) {
    const uint64_t* w = words.data();
    const auto kernel = kernels_of(backend).popcount;
    return reduce_chunks(words.size(), [&](size_t lo, size_t hi) { return kernel(w + lo, hi - lo); });
}

uint64_t and_popcount_with(BitwiseBackend backend, std::span<const uint64_t> lhs, std::span<const uint64_t> rhs) {
    const uint64_t* a = lhs.data();
    const uint64_t* b = rhs.data();
    const auto kernel = kernels_of(backend).and_popcount;
    return reduce_chunks(lhs.size(), [&](size_t lo, size_t hi) { return kernel(a + lo, b + lo, hi - lo); });
}

void bitand_with(BitwiseBackend backend, std::span<uint64_t> dst, std::span<const uint64_t> src) {
    pairwise_with(kernels_of(backend).bitand_words, dst, src);
}

void bitor_with(BitwiseBackend backend, std::span<uint64_t> dst, std::span<const uint64_t> src) {
    pairwise_with(kernels_of(backend).bitor_words, dst, src);
}

namespace {

// Bits 0 .. v-1 inverted, all higher bits cleared; 0 < v <= words.size() * 64.
void bitnot_valid(BitwiseBackend backend, std::span<uint64_t> words, uint64_t v) {
    const size_t m = words.size();
    // h is the number of words that hold valid bits, rounded up. For example, v = 70 gives h = 2
    // and r = 6, so word 1 keeps bits 0..5, the logical bits 64..69, and words from index 2 up are
    // zeroed. v > 0 keeps h at 1 or more, so w[h - 1] exists.
    const size_t h = static_cast<size_t>(v / 64 + (v % 64 != 0));
    uint64_t* w = words.data();
    const auto kernel = kernels_of(backend).bitnot_words;
    mutate_chunks(h, [&](size_t lo, size_t hi) { kernel(w + lo, hi - lo); });
    // Inversion turned the bits past v in the last partial word into ones, and this mask clears
    // them again.
    if (const unsigned r = static_cast<unsigned>(v % 64); r != 0) w[h - 1] &= (uint64_t{1} << r) - 1;
    uint64_t* tail = w + h;
    mutate_chunks(m - h, [&](size_t lo, size_t hi) { std::fill(tail + lo, tail + hi, uint64_t{0}); });
}

}  // namespace

void bitnot_masked_with(BitwiseBackend backend, std::span<uint64_t> words, uint64_t n_valid_bits) {
    // With no valid bits, every word becomes zero instead of being inverted.
    if (words.empty()) return;
    if (n_valid_bits == 0) {
        uint64_t* w = words.data();
        mutate_chunks(words.size(), [&](size_t lo, size_t hi) { std::fill(w + lo, w + hi, uint64_t{0}); });
        return;
    }
    bitnot_valid(backend, words, n_valid_bits);
}

// ---- settings ---------------------------------------------------------------------------------------------------

std::optional<std::string> parse_backend_word(std::optional<std::string_view> raw) {
    // Yields nothing when the value is absent, is invalid UTF-8 or is blank after trimming.
    // Otherwise it yields the trimmed word in ASCII lower case; for example, " AVX2 " becomes
    // "avx2".
    if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
    std::string word = ascii_lower(trim_unicode_ws(*raw));
    if (word.empty()) return std::nullopt;
    return word;
}

std::optional<std::string> read_backend_word(const char* name) {
    const std::optional<std::string> raw = env_get_utf8(name);
    if (!raw) return std::nullopt;
    return parse_backend_word(std::string_view(*raw));
}

bool parse_autotune_switch(std::optional<std::string_view> raw) {
    // Autotuning is on by default. Only 0, n, no, off or false, in any case and trimmed, turn it
    // off, and invalid UTF-8 leaves it on.
    if (!raw || !is_valid_utf8(*raw)) return true;
    const std::string v = ascii_lower(trim_unicode_ws(*raw));
    return !(v == "0" || v == "n" || v == "no" || v == "off" || v == "false");
}

// An unparsable value or one below minimum falls back to the default instead of failing.
uint64_t parse_count_setting(std::optional<std::string_view> raw, uint64_t fallback, uint64_t minimum) {
    if (!raw || !is_valid_utf8(*raw)) return fallback;
    const std::optional<uint64_t> v = parse_u64(*raw);
    if (!v || *v < minimum) return fallback;
    return *v;
}

namespace {

constexpr const char* kForceScalarEnv = "TAVREL_BITWISE_FORCE_SCALAR";
constexpr const char* kReduceBackendEnv = "TAVREL_BITWISE_REDUCE_BACKEND";
constexpr const char* kMutateBackendEnv = "TAVREL_BITWISE_MUTATE_BACKEND";
constexpr const char* kForceSimdReduceEnv = "TAVREL_BITWISE_FORCE_SIMD_REDUCE";
constexpr const char* kForceSimdMutateEnv = "TAVREL_BITWISE_FORCE_SIMD_MUTATE";
constexpr const char* kAutotuneEnv = "TAVREL_BITWISE_AUTOTUNE";
constexpr const char* kAutotuneWordsEnv = "TAVREL_BITWISE_AUTOTUNE_WORDS";
constexpr const char* kAutotuneItersEnv = "TAVREL_BITWISE_AUTOTUNE_ITERS";
constexpr const char* kBackendDebugEnv = "TAVREL_BITWISE_BACKEND_DEBUG";

// Each setting is read from the environment once, on first use, and kept.
bool setting_force_scalar() {
    static const bool v = read_env_flag(kForceScalarEnv);
    return v;
}
std::optional<std::string> setting_reduce_word() {
    static const std::optional<std::string> v = read_backend_word(kReduceBackendEnv);
    return v;
}
std::optional<std::string> setting_mutate_word() {
    static const std::optional<std::string> v = read_backend_word(kMutateBackendEnv);
    return v;
}
bool setting_force_simd_reduce() {
    static const bool v = read_env_flag(kForceSimdReduceEnv);
    return v;
}
bool setting_force_simd_mutate() {
    static const bool v = read_env_flag(kForceSimdMutateEnv);
    return v;
}
bool setting_autotune() {
    static const bool v = [] {
        const std::optional<std::string> raw = env_get_utf8(kAutotuneEnv);
        return parse_autotune_switch(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
    }();
    return v;
}
uint64_t read_count(const char* name, uint64_t fallback, uint64_t minimum) {
    const std::optional<std::string> raw = env_get_utf8(name);
    return parse_count_setting(raw ? std::optional<std::string_view>(*raw) : std::nullopt, fallback, minimum);
}
uint64_t setting_autotune_words() {
    static const uint64_t v = read_count(kAutotuneWordsEnv, kDefaultAutotuneWords, kMinAutotuneWords);
    return v;
}
uint64_t setting_autotune_iters() {
    static const uint64_t v = read_count(kAutotuneItersEnv, kDefaultAutotuneIters, 1);
    return v;
}
bool setting_debug() {
    static const bool v = read_env_flag(kBackendDebugEnv);
    return v;
}

void debug_line(const BitwiseDecisionInputs& in, const char* kind, BitwiseBackend b) {
    // The debug input is a callable, and an empty one prints nothing.
    if (in.debug && in.debug()) {
        std::fprintf(stderr, "[bitwise] %s=%s\n", kind, bitwise_backend_label(b));
        std::fflush(stderr);
    }
}

BitwiseBackend decide_reduce(const BitwiseDecisionInputs& in) {
    // Checks run in order: force_scalar, then whether a vector variant exists, then the word.
    // "simd" races only the vector variants. An absent or unrecognised word races them with scalar
    // included, unless force_simd_reduce is set.
    if (in.force_scalar()) return BitwiseBackend::Scalar;
    if (!in.has_avx2) return BitwiseBackend::Scalar;
    const std::optional<std::string> word = in.reduce_word();
    if (word == "simd") return in.race(false);
    if (word == "avx2") return BitwiseBackend::Avx2;
    if (word == "scalar") return BitwiseBackend::Scalar;
    return in.race(!in.force_simd_reduce());
}

BitwiseBackend decide_mutate(const BitwiseDecisionInputs& in) {
    if (in.force_scalar()) return BitwiseBackend::Scalar;
    if (!in.has_avx2) return BitwiseBackend::Scalar;
    const std::optional<std::string> word = in.mutate_word();
    if (word == "simd") return BitwiseBackend::Avx2;  // the first (only) SIMD candidate
    if (word == "avx2") return BitwiseBackend::Avx2;
    if (word == "scalar") return BitwiseBackend::Scalar;
    if (in.force_simd_mutate()) return BitwiseBackend::Avx2;
    // With no override, this calls reduce(), which in process use may run the reduce race first.
    return in.reduce() == BitwiseBackend::Avx2 ? BitwiseBackend::Avx2 : BitwiseBackend::Scalar;
}

// Largest pair of timing vectors the race allocates: a count beyond half the physical memory is treated as an
// allocation failure instead of letting the process be killed while it fills them.
bool race_vectors_fit(uint64_t words) {
    // The check covers two vectors of 8-byte words. This guard keeps words * 16 from overflowing
    // size_t, and the 128-bit product below cannot wrap. If sysconf gives no answer, the size is
    // assumed to fit.
    if (words > std::numeric_limits<size_t>::max() / 16) return false;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return true;
    const unsigned __int128 phys = static_cast<unsigned __int128>(pages) * static_cast<unsigned long>(page_size);
    return static_cast<unsigned __int128>(words) * 16 <= phys / 2;
}

std::atomic<uint64_t> g_race_sink{0};

}  // namespace

BitwiseBackend select_reduce_backend(const BitwiseDecisionInputs& in) {
    const BitwiseBackend b = decide_reduce(in);
    debug_line(in, "reduce_backend", b);
    return b;
}

BitwiseBackend select_mutate_backend(const BitwiseDecisionInputs& in) {
    const BitwiseBackend b = decide_mutate(in);
    debug_line(in, "mutate_backend", b);
    return b;
}

// Shift-xor steps followed by a multiply. The same seed always gives the same words, so every race
// times identical input.
void autotune_fill(uint64_t seed, uint64_t* out, size_t n) {
    uint64_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 7;
        x ^= x >> 9;
        x *= 0xD1342543DE82EF95ULL;
        out[i] = x;
    }
}

BitwiseBackend autotune_race(std::span<const BitwiseBackend> candidates, bool include_scalar, uint64_t words,
                             uint64_t iters) {
    // Scalar, when included, runs first. An empty field yields Scalar. When the vectors do not fit
    // or cannot be allocated, the first candidate is taken untimed, or the first racer if there
    // are no candidates.
    std::vector<BitwiseBackend> race;
    if (include_scalar) race.push_back(BitwiseBackend::Scalar);
    race.insert(race.end(), candidates.begin(), candidates.end());
    if (race.empty()) return BitwiseBackend::Scalar;
    if (!race_vectors_fit(words)) return candidates.empty() ? race.front() : candidates.front();

    std::vector<uint64_t> a, b;
    try {
        a.resize(static_cast<size_t>(words));
        b.resize(static_cast<size_t>(words));
    } catch (const std::bad_alloc&) {
        return candidates.empty() ? race.front() : candidates.front();
    }
    autotune_fill(0x8C032FC1E5F6A2E5ULL, a.data(), a.size());
    autotune_fill(0x91DAB210F82F3F34ULL, b.data(), b.size());

    // Each racer makes one untimed warm-up call and then iters timed calls. The strict comparison
    // lets ties keep the earlier racer, so scalar wins a tie when included.
    BitwiseBackend best = race.front();
    double best_time = std::numeric_limits<double>::infinity();
    for (BitwiseBackend c : race) {
        uint64_t sink = and_popcount_with(c, a, b);  // warm-up
        const auto t0 = std::chrono::steady_clock::now();
        for (uint64_t r = 0; r < iters; ++r) sink ^= and_popcount_with(c, a, b);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        g_race_sink.fetch_xor(sink, std::memory_order_relaxed);  // keeps the timed calls observable
        if (best_time > elapsed) {
            best = c;
            best_time = elapsed;
        }
    }
    return best;
}

BitwiseBackend autotune_reduce_backend(std::span<const BitwiseBackend> candidates, bool include_scalar) {
    // With autotuning off, the first vector candidate wins untimed, or Scalar if none is allowed.
    if (!setting_autotune()) return candidates.empty() ? BitwiseBackend::Scalar : candidates.front();
    return autotune_race(candidates, include_scalar, setting_autotune_words(), setting_autotune_iters());
}

namespace {

// The race's vector candidates: every variant past the scalar one that base/cpu allows, in table order.
std::span<const BitwiseBackend> simd_candidates() {
    // Built once. The index i becomes the back end, which relies on the table order matching the
    // enum.
    static const std::vector<BitwiseBackend> list = [] {
        std::vector<BitwiseBackend> out;
        for (size_t i = 1; i < std::size(kBitwiseVariants); ++i)
            if (simd_allows(kBitwiseVariants[i].needs)) out.push_back(static_cast<BitwiseBackend>(i));
        return out;
    }();
    return list;
}

BitwiseDecisionInputs process_inputs() {
    BitwiseDecisionInputs in;
    // This is true when any vector variant is allowed. The table's only vector entry is the AVX2
    // one.
    in.has_avx2 = !simd_candidates().empty();
    in.force_scalar = setting_force_scalar;
    in.reduce_word = setting_reduce_word;
    in.mutate_word = setting_mutate_word;
    in.force_simd_reduce = setting_force_simd_reduce;
    in.force_simd_mutate = setting_force_simd_mutate;
    in.debug = setting_debug;
    // The race runs isolated: while it waits for its own chunks, this thread must not pick up an unrelated task
    // of the same pool that would read the back end again and re-enter this once-only initialisation.
    in.race = [](bool include_scalar) {
        return run_isolated([&] { return autotune_reduce_backend(simd_candidates(), include_scalar); });
    };
    // This points at the cached reduce_backend, so the mutate decision reuses the reduce result
    // instead of racing again.
    in.reduce = [] { return tavrel::reduce_backend(); };
    return in;
}

}  // namespace

}  // namespace bitwise

BitwiseBackend reduce_backend() {
    // Decided once per process. Concurrent first callers wait for the single decision, including
    // any race.
    static const BitwiseBackend b = bitwise::select_reduce_backend(bitwise::process_inputs());
    return b;
}

BitwiseBackend mutate_backend() {
    static const BitwiseBackend b = bitwise::select_mutate_backend(bitwise::process_inputs());
    return b;
}

// ---- operations -------------------------------------------------------------------------------------------------

uint64_t popcount(std::span<const uint64_t> words) {
    // There is no empty shortcut, so even an empty first call triggers the back-end selection.
    const BitwiseBackend b = reduce_backend();
    return bitwise::popcount_with(b, words);
}

uint64_t and_popcount(std::span<const uint64_t> lhs, std::span<const uint64_t> rhs) {
    // Returning on empty input before reduce_backend means an empty call never triggers the
    // selection or its race.
    if (lhs.size() != rhs.size())
        internal_failure(bitwise_length_mismatch_text("and_popcount", "lhs", lhs.size(), "rhs", rhs.size()));
    if (lhs.empty()) return 0;
    return bitwise::and_popcount_with(reduce_backend(), lhs, rhs);
}

void bitand_assign(std::span<uint64_t> dst, std::span<const uint64_t> rhs) {
    if (dst.size() != rhs.size())
        internal_failure(bitwise_length_mismatch_text("bitand_assign", "dst", dst.size(), "rhs", rhs.size()));
    if (dst.empty()) return;
    bitwise::bitand_with(mutate_backend(), dst, rhs);
}

void bitor_into(std::span<uint64_t> dst, std::span<const uint64_t> src) {
    if (dst.size() != src.size())
        internal_failure(bitwise_length_mismatch_text("bitor_into", "dst", dst.size(), "src", src.size()));
    if (dst.empty()) return;
    bitwise::bitor_with(mutate_backend(), dst, src);
}

void bitnot_masked(std::span<uint64_t> words, uint64_t n_valid_bits) {
    // Requires n_valid_bits to be at most words.size() * 64, tested without multiplying. For
    // example, with 2 words, 128 passes and 129 fails.
    if (n_valid_bits / 64 > words.size() || (n_valid_bits / 64 == words.size() && n_valid_bits % 64 != 0))
        internal_failure(bitnot_capacity_text(n_valid_bits, words.size()));
    if (words.empty() || n_valid_bits == 0) {
        // mutate_backend is bypassed here, so the selection is not triggered for a call that runs
        // no kernel.
        bitwise::bitnot_masked_with(BitwiseBackend::Scalar, words, n_valid_bits);  // clearing only
        return;
    }
    bitwise::bitnot_masked_with(mutate_backend(), words, n_valid_bits);
}

}  // namespace tavrel
