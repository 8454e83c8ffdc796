// Tuning of the GRM builds: switch parsers, the thread split, block sizes and the accumulation mode.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <thread>

#include "base/env.hpp"
#include "stats/grm/grm.hpp"

namespace tavrel {

// Only 1 and 2 pass; any other value, e.g. 3, is named in the error.
Status check_grm_method(uint64_t method) {
    if (method == 1 || method == 2) return {};
    return runtime_error("unsupported method=" + std::to_string(method) +
                         "; expected 1 (centered) or 2 (standardized)");
}

namespace {

// An unset variable gives nullopt; a set value is trimmed and lowercased, so " Yes " matches
// "yes".
std::optional<std::string> normalised_env(const char* name) {
    const auto v = env_get_utf8(name);
    if (!v) return std::nullopt;
    return ascii_lower(trim_unicode_ws(*v));
}

bool is_one_of(const std::string& v, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), v) != words.end();
}

// A decimal float with an optional leading '+', consumed whole ("inf" and "nan" included).
std::optional<double> parse_f64(std::string_view s) {
    // from_chars accepts no leading '+', so one is removed here; "++1" and "+-1" are still
    // rejected.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Text after the number, e.g. "64mb", fails because p must reach the end.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

// Unset, or any value other than 1, on, yes or true, reads as false.
bool read_env_flag_onyes(const char* name) {
    const auto v = normalised_env(name);
    return v && is_one_of(*v, {"1", "on", "yes", "true"});
}

bool read_env_switch(const char* name) { return read_env_flag(name); }

// Default-on: any set value other than 0, no, off or false reads as true, e.g. "maybe".
std::optional<bool> read_env_default_on(const char* name) {
    const auto v = normalised_env(name);
    if (!v) return std::nullopt;
    return !is_one_of(*v, {"0", "no", "off", "false"});
}

std::optional<uint64_t> read_env_u64(const char* name) {
    const auto v = env_get_utf8(name);
    if (!v) return std::nullopt;
    return parse_u64(trim_unicode_ws(*v));
}

std::optional<double> read_env_f64(const char* name) {
    const auto v = env_get_utf8(name);
    if (!v) return std::nullopt;
    return parse_f64(trim_unicode_ws(*v));
}

// Rejects zero, negatives, NaN and infinity; 64 MiB gives 67108864 bytes, and fractions of a byte
// are truncated.
std::optional<uint64_t> mib_to_bytes(double mib) {
    if (!(mib > 0.0) || !std::isfinite(mib)) return std::nullopt;
    const double bytes = mib * 1024.0 * 1024.0;
    // 2^64 as a double: anything at or above it saturates.
    if (bytes >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(bytes);
}

bool grm_overlap_enabled() {
    // Read once per process; later changes to the variable are not seen.
    static const bool on = read_env_default_on("TQ_GRM_STREAM_OVERLAP").value_or(true);
    return on;
}

uint64_t grm_total_threads(uint64_t threads) {
    if (threads > 0) return threads;
    // hardware_concurrency may report 0, which becomes 1.
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

// Without the variable, 12 threads give 3 decode threads and 20 give 4. A set value is clamped to
// [1, total].
uint64_t grm_decode_threads(uint64_t total, bool overlap) {
    if (!overlap) return 1;
    if (const auto v = read_env_u64("TQ_GRM_DECODE_THREADS"))
        return std::min(std::max<uint64_t>(total, 1), std::max<uint64_t>(*v, 1));
    if (total < 4) return 1;
    if (total < 8) return 2;
    if (total < 16) return total / 4;
    return 4;
}

// Models d decode threads against total - d accumulate threads, with the overlapped time as the
// larger of the two. A split is returned only if it is at least 3% faster than running
// sequentially, else 0. Example: decode 4 s, accumulate 4 s, total 4, serial decode: d=1 gives
// max(4, 5.33) = 5.33 ≤ 0.97 × 8, so the result is 1.
uint64_t grm_stream_decode_split(double decode_seconds, double accumulate_seconds, uint64_t total,
                                 bool parallel_decode) {
    // Fewer than 2 threads, a negative time or a NaN time gives 0.
    if (total < 2 || !(decode_seconds >= 0.0) || !(accumulate_seconds >= 0.0)) return 0;
    const double t = static_cast<double>(total);
    const double sequential = decode_seconds + accumulate_seconds;
    uint64_t best = 0;
    double best_time = sequential;
    const uint64_t max_decode = parallel_decode ? total - 1 : 1;
    for (uint64_t d = 1; d <= max_decode; ++d) {
        const double decode = parallel_decode ? decode_seconds * t / static_cast<double>(d) : decode_seconds;
        const double accumulate = accumulate_seconds * t / static_cast<double>(total - d);
        const double overlapped = std::max(decode, accumulate);
        if (overlapped < best_time) {
            best = d;
            best_time = overlapped;
        }
    }
    return best != 0 && best_time <= 0.97 * sequential ? best : 0;
}

// Budget rows: target bytes minus 4 × threads × scratch_samples, divided by 4 × n_sel bytes per
// row, capped at min(block_cols, rows). Example: 64 MiB, full sample, n_sel 10000 gives 67108864 /
// 40000 = 1677 rows.
uint64_t grm_block_size(uint64_t block_cols, uint64_t rows, uint64_t n_sel, uint64_t scratch_samples,
                        uint64_t threads) {
    const uint64_t cap = std::min(block_cols, rows);
    // The exact flag skips the budget and uses the cap.
    if (read_env_flag_onyes("TQ_GRM_BLOCK_EXACT")) return cap;
    const double target_mb = read_env_f64("TQ_GRM_PACKED_BLOCK_TARGET_MB").value_or(64.0);
    const auto target = mib_to_bytes(target_mb);
    if (!target || *target == 0) return cap;
    const uint64_t t = grm_total_threads(threads);
    uint64_t scratch = 0;
    // Scratch that overflows, or that fills the whole budget, leaves one row per block.
    if (__builtin_mul_overflow(t, uint64_t{4}, &scratch) || __builtin_mul_overflow(scratch, scratch_samples, &scratch))
        return 1;
    if (scratch >= *target) return 1;
    uint64_t per_row = 0;
    // An overflowing per-row size saturates, which gives one row.
    if (__builtin_mul_overflow(uint64_t{4}, n_sel, &per_row)) per_row = std::numeric_limits<uint64_t>::max();
    const uint64_t r = std::max<uint64_t>((*target - scratch) / std::max<uint64_t>(per_row, 1), 1);
    return std::min(r, cap);
}

// The variable named by the caller first, then TQ_GRM_ACCUM; both unset gives syrk, while a set
// but empty value gives auto.
Result<GrmAccumMode> read_grm_accum_mode(const char* own_name) {
    std::optional<std::string> raw = env_get_utf8(own_name);
    if (!raw) raw = env_get_utf8("TQ_GRM_ACCUM");
    if (!raw) return GrmAccumMode::Syrk;
    const std::string v = ascii_lower(trim_unicode_ws(*raw));
    if (v.empty() || v == "auto") return GrmAccumMode::Auto;
    if (v == "syrk") return GrmAccumMode::Syrk;
    if (v == "gemm") return GrmAccumMode::Gemm;
    // The error quotes the raw value before trimming and lowercasing.
    return runtime_error("unsupported accumulation mode='" + *raw + "', expected one of: auto, syrk, gemm");
}

}  // namespace tavrel
