// Packed row decoders: scalar paths, the once-read decoding switches, the imputed decoders and the GRM row decoder.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/cpu.hpp"
#include "base/env.hpp"
#include "math/bedmath/bedmath.hpp"

namespace tavrel {

namespace {

// Matches whole words only; callers pass text already normalised.
bool one_of(std::string_view v, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), v) != words.end();
}

std::string normalise(std::string_view v) { return ascii_lower(trim_unicode_ws(v)); }

}  // namespace

// Opt-in switch. " ON " normalises to "on" and turns it on, while "2" or the empty string leave it
// off.
bool parse_bed_decode_simd(std::optional<std::string_view> value) {
    if (!value) return false;
    return one_of(normalise(*value), {"1", "on", "yes", "true"});
}

// Opt-out switch. The empty string normalises to "", which is not an off word, so the switch stays
// on.
bool parse_bed_subset_simd(std::optional<std::string_view> value) {
    if (!value) return true;
    return !one_of(normalise(*value), {"0", "no", "off", "false"});
}

// True selects the main AVX2 mode. Only the three words select baseline; anything else, including
// unset, gives true.
bool parse_bed_avx2_mode(std::optional<std::string_view> value) {
    if (!value) return true;
    return !one_of(normalise(*value), {"0", "base", "baseline"});
}

namespace {
template <bool (*Parse)(std::optional<std::string_view>)>
bool read_switch(const char* name) {
    // A name whose value is unset or not valid UTF-8 yields no value here and reaches the parser
    // as nullopt, which takes the default.
    const auto v = env_get_utf8(name);
    return v ? Parse(std::string_view(*v)) : Parse(std::nullopt);
}
}  // namespace

bool bed_decode_simd_enabled() {
    // The function-local static is initialised once, thread-safely, on the first call, so later
    // changes to the environment are never seen.
    static const bool on = read_switch<parse_bed_decode_simd>("TQ_BED_DECODE_SIMD");
    return on;
}

bool bed_subset_simd_enabled() {
    static const bool on = read_switch<parse_bed_subset_simd>("TQ_BED_SUBSET_SIMD");
    return on;
}

bool bed_avx2_mode_enabled() {
    static const bool on = read_switch<parse_bed_avx2_mode>("TAVREL_BED_AVX2_MODE");
    return on;
}

namespace {

// From this many whole bytes on, the scalar path first expands the row's four values into the sixteen-byte (or
// thirty-two-byte) output of every byte value, then copies one entry per byte: building the expanded table costs
// about as much as decoding 256 bytes code by code, and copying is over twice as fast.
constexpr size_t kExpandedMinBytes = 256;

// Shared scalar loop: four table entries per byte through the byte's four codes (or one copy of the byte's
// expanded entry), then the first tail codes of the partial last byte (its other pairs are not read).
template <class T>
inline void decode_row_scalar(const uint8_t* row, size_t n, const uint8_t* codes, const T* table, T* out) {
    // For n = 10 samples: full = 2 whole bytes and tail = 2 codes from byte 2.
    const size_t full = n / 4;
    const T tab[4] = {table[0], table[1], table[2], table[3]};
    // 256 whole bytes means n >= 1024 samples, the "1024 samples" threshold named in the header.
    if (full >= kExpandedMinBytes) {
        // Built from the sixteen pairs of values of a nibble.
        T pairs[16][2];
        // pairs[v] holds the values of nibble v, low pair first. For example, v = 9 (binary 1001)
        // gives {tab[1], tab[2]}.
        for (unsigned v = 0; v < 16; ++v) {
            pairs[v][0] = tab[v & 3];
            pairs[v][1] = tab[v >> 2];
        }
        alignas(32) T expanded[256][4];
        // The low nibble fills pairs 0 and 1 and the high nibble pairs 2 and 3. This is the same
        // order as the codes table, so both branches write identical values.
        for (unsigned b = 0; b < 256; ++b) {
            std::memcpy(expanded[b], pairs[b & 15], 2 * sizeof(T));
            std::memcpy(expanded[b] + 2, pairs[b >> 4], 2 * sizeof(T));
        }
        for (size_t i = 0; i < full; ++i) std::memcpy(out + 4 * i, expanded[row[i]], 4 * sizeof(T));
    } else {
        for (size_t i = 0; i < full; ++i) {
            const uint8_t* c = codes + 4 * static_cast<size_t>(row[i]);
            T* o = out + 4 * i;
            o[0] = tab[c[0]];
            o[1] = tab[c[1]];
            o[2] = tab[c[2]];
            o[3] = tab[c[3]];
        }
    }
    const size_t tail = n % 4;
    if (tail) {
        // Only the first tail codes of the partial byte are used; its padding pairs are never
        // written.
        const uint8_t* c = codes + 4 * static_cast<size_t>(row[full]);
        for (size_t j = 0; j < tail; ++j) out[4 * full + j] = tab[c[j]];
    }
}
}  // namespace

void decode_packed_row_f32_scalar(const uint8_t* row, size_t n, const uint8_t* codes, const float* table,
                                  float* out) {
    decode_row_scalar(row, n, codes, table, out);
}

void decode_whole_bytes_scalar(const uint8_t* row, size_t count, const uint8_t* codes, const float* table,
                               float* out) {
    // 4·count samples leaves no tail, so exactly count bytes are read.
    decode_row_scalar(row, 4 * count, codes, table, out);
}

void gather_row_subset_scalar(const uint8_t* row, const uint64_t* byte_index, const uint8_t* shift, size_t n,
                              const float* table, float* out) {
    // Masking the shift with 7 keeps it inside the byte.
    for (size_t k = 0; k < n; ++k) out[k] = table[(row[byte_index[k]] >> (shift[k] & 7)) & 3];
}

void gather_samples_scalar(const uint8_t* row, const uint64_t* samples, size_t n, const float* table, float* out) {
    for (size_t k = 0; k < n; ++k) out[k] = table[packed_code(row, samples[k])];
}

// The dispatch below hard-codes index 0 as scalar and index 1 as AVX2, so this order must not
// change.
const KernelVariant<PackedRowKernels> kPackedRowVariants[2] = {
    {"scalar", SimdFeature::None, {&decode_whole_bytes_scalar, &gather_row_subset_scalar, &gather_samples_scalar}},
    {"avx2", SimdFeature::Avx2, {&decode_full_bytes_avx2, &gather_row_subset_avx2, &gather_samples_avx2}},
};

namespace {
// The switches are tested before the processor, so a row below the size threshold reads neither.
bool vector_whole_row(size_t n, WholeRowVector policy) {
    // Short-circuiting means rows under 64 samples never read the switch, and the Always policy
    // skips it too. The processor check comes last.
    return n >= kDecodeRowVectorMinSamples && (policy == WholeRowVector::Always || bed_decode_simd_enabled()) &&
           simd_allows(kPackedRowVariants[1].needs);
}
bool vector_gather(size_t n) {
    return n >= kGatherVectorMinSamples && bed_subset_simd_enabled() && simd_allows(kPackedRowVariants[1].needs);
}
}  // namespace

void decode_packed_row_f32(const uint8_t* row, size_t n, const uint8_t* codes, const float* table, float* out,
                           WholeRowVector policy) {
    if (!vector_whole_row(n, policy)) {
        decode_row_scalar(row, n, codes, table, out);
        return;
    }
    // The vector kernel handles whole bytes only. The tail is decoded here exactly as in the
    // scalar path, keeping the output identical bit for bit.
    const size_t full = n / 4;
    kPackedRowVariants[1].fn.whole_bytes(row, full, codes, table, out);
    const size_t tail = n % 4;
    if (tail) {
        const uint8_t* c = codes + 4 * static_cast<size_t>(row[full]);
        for (size_t j = 0; j < tail; ++j) out[4 * full + j] = table[c[j]];
    }
}

void decode_packed_row_subset_f32(const uint8_t* row, const SamplePositions& positions, const float* table,
                                  float* out) {
    const size_t n = positions.size();
    const PackedRowKernels& k = kPackedRowVariants[vector_gather(n) ? 1 : 0].fn;
    k.gather(row, positions.byte_index.data(), positions.shift.data(), n, table, out);
}

void decode_packed_row_f64(const uint8_t* row, size_t n, const uint8_t* codes, const double* table, double* out) {
    decode_row_scalar(row, n, codes, table, out);
}

namespace {
template <class T>
inline void gather_imputed(const uint8_t* row, std::span<const uint64_t> samples, const T* table, T* out) {
    for (size_t k = 0; k < samples.size(); ++k) out[k] = table[packed_code(row, samples[k])];
}
}  // namespace

void gather_imputed_row_f32(const uint8_t* row, std::span<const uint64_t> samples, const std::array<float, 4>& table,
                            float* out) {
    const size_t n = samples.size();
    kPackedRowVariants[vector_gather(n) ? 1 : 0].fn.gather_samples(row, samples.data(), n, table.data(), out);
}

void gather_imputed_row_f64(const uint8_t* row, std::span<const uint64_t> samples,
                            const std::array<double, 4>& table, double* out) {
    // Always scalar; the family has no double-precision kernels.
    gather_imputed(row, samples, table.data(), out);
}

std::pair<double, double> gather_imputed_row_stats_f64(const uint8_t* row, std::span<const uint64_t> samples,
                                                       const std::array<double, 4>& table, double* out) {
    double sum = 0, sumsq = 0;
    for (size_t k = 0; k < samples.size(); ++k) {
        // Values are accumulated in sample order, so repeated samples count once per occurrence.
        const double x = table[packed_code(row, samples[k])];
        out[k] = x;
        sum = sum + x;
        sumsq = sumsq + x * x;
    }
    return {sum, sumsq};
}

void decode_raw_row_all_samples_f64(const PackedGenotypeMatrix& m, size_t r, const uint8_t* codes, double* out) {
    // row_flip and row_maf are read unconditionally, so both must be set for this call.
    const bool flip = m.row_flip[r];
    // -9 is the only negative entry in the table, which lets the loop below find missing calls by
    // sign.
    const double table[4] = {flip ? 2.0 : 0.0, -9.0, 1.0, flip ? 0.0 : 2.0};
    decode_packed_row_f64(m.row(r), m.n_samples, codes, table, out);
    // For example, maf 0.25 fills missing calls with 0.5.
    const double missing = 2.0 * static_cast<double>(m.row_maf[r]);
    for (uint64_t k = 0; k < m.n_samples; ++k)
        if (out[k] < 0) out[k] = missing;
}

std::pair<double, double> decode_grm_row_f32(const uint8_t* row, uint64_t n_samples,
                                             std::span<const uint64_t> selected, bool flip, float fallback_mean,
                                             int method, float eps, const uint8_t* codes, float* scratch, float* out) {
    const float table[4] = {flip ? 2.0f : 0.0f, -9.0f, 1.0f, flip ? 0.0f : 2.0f};
    // scratch must hold n_samples values even when only a few samples are selected.
    decode_packed_row_f32(row, n_samples, codes, table, scratch);

    const size_t n_sel = selected.size();
    uint64_t count = 0;
    double sum = 0, sumsq = 0;
    // A repeated selected sample is copied and counted once per occurrence.
    for (size_t k = 0; k < n_sel; ++k) {
        const float v = scratch[selected[k]];
        out[k] = v;
        if (v >= 0) {
            ++count;
            sum += v;
            sumsq += static_cast<double>(v) * v;
        }
    }

    float mean, variance, het;
    if (count > 0) {
        // For selected values 0, 1, 2, -9: count 3, sum 3, sumsq 5, mean 1, p 0.5, het 0.5. The
        // variance is (5 - 9/3)/4 = 0.5, divided by n_sel rather than count.
        const double mean_d = sum / static_cast<double>(count);
        const double p = std::min(std::max(mean_d / 2.0, 0.0), 1.0);
        const double het_d = std::max(2.0 * p * (1.0 - p), 0.0);
        const double var_d =
            std::max(std::max(sumsq - sum * sum / static_cast<double>(count), 0.0) / static_cast<double>(n_sel), 0.0);
        mean = static_cast<float>(mean_d);
        variance = static_cast<float>(var_d);
        het = static_cast<float>(het_d);
    } else {
        mean = fallback_mean;
        variance = 0;
        het = 0;
    }

    float scale = 1.0f;
    // With het 0.5, scale is 1/sqrt(0.5), about 1.414. Het at or below eps gives scale 0, which
    // zeroes the entire row.
    if (method == 2) scale = het > eps ? 1.0f / std::sqrt(het) : 0.0f;
    for (size_t k = 0; k < n_sel; ++k) {
        // A missing call takes the mean and so centres to 0. Continuing the example, out becomes
        // {-1, 0, 1, 0}·scale.
        const float v = out[k] >= 0 ? out[k] : mean;
        out[k] = (v - mean) * scale;
    }
    // Both values come from the single-precision mean and variance; the example returns (0.5, 4).
    return {static_cast<double>(variance), static_cast<double>(n_sel) * static_cast<double>(mean)};
}

}  // namespace tavrel
