/*
 * Reads tuning values from the environment and builds per-call resources. Each reader trims the
 * variable, parses it and falls back to the caller's default when it is unset, not UTF-8 or
 * unparsable; the boolean reader treats any other set text as false. The same file fills numbered
 * message templates, resolves thread counts and creates the per-call worker pool.
 */
#include "stats/tree/settings.hpp"

#include <optional>
#include <string>
#include <thread>

#include "base/env.hpp"

namespace tavrel::tree {

namespace {

// The trimmed value of a set, UTF-8 variable.
std::optional<std::string> trimmed_env(const char* name) {
    // An unset or non-UTF-8 variable yields nothing here, and the callers then return their
    // default.
    auto v = env_get_utf8(name);
    if (!v) return std::nullopt;
    return std::string(trim_unicode_ws(*v));
}

}  // namespace

double env_f64_or(const char* name, double dflt) {
    const auto v = trimmed_env(name);
    if (!v) return dflt;
    return parse_decimal_f64(*v).value_or(dflt);
}

uint64_t env_usize_or(const char* name, uint64_t dflt) {
    const auto v = trimmed_env(name);
    if (!v) return dflt;
    return parse_u64(*v).value_or(dflt);
}

bool env_bool_or(const char* name, bool dflt) {
    const auto v = trimmed_env(name);
    if (!v) return dflt;
    const std::string s = ascii_lower(*v);
    // A set but unrecognised value, such as "0", "no" or "", gives false rather than dflt.
    return s == "1" || s == "y" || s == "on" || s == "yes" || s == "true";
}

// Each value replaces the first "{}" after the previous replacement, so inserted digits are never
// rescanned. For example, "{} of {}" with {3, 10} gives "3 of 10". Leftover holes stay as they
// are.
std::string fill_message(std::string_view tmpl, std::initializer_list<uint64_t> values) {
    std::string s(tmpl);
    size_t from = 0;
    for (uint64_t v : values) {
        const size_t at = s.find("{}", from);
        if (at == std::string::npos) internal_failure("fill_message: more values than holes");
        const std::string text = std::to_string(v);
        s.replace(at, 2, text);
        from = at + text.size();
    }
    return s;
}

uint64_t ml_bootstrap_seed() { return env_usize_or(kEnvBootstrapSeed, kDefaultBootstrapSeed); }

Error distance_matrix_overflow_error() { return value_error(std::string(kMsgDistanceMatrixOverflow)); }

uint64_t resolve_thread_count(uint64_t threads) {
    if (threads > 0) return threads;
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

Result<PoolRef> call_worker_pool(uint64_t threads) {
    const uint64_t n = resolve_thread_count(threads);
    // A resolved count of 1 gives a null pool, so the work runs on the calling thread.
    if (n < 2) return PoolRef();
    return fresh_thread_pool(n, ErrorKind::Value, kMsgPoolBuildPrefix);
}

}  // namespace tavrel::tree
