// Phylogeny settings and per-call resources.
//
// Every tuning knob of the tree builders is a TAVREL_ environment variable looked up afresh at every use on the
// calling thread (never inside a pool task), so a change between two Python calls takes effect on the next one.
// The default always comes from the point of use. An unset variable or one whose value is not UTF-8 gives the
// default; values are trimmed of Unicode white space first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/pool.hpp"

namespace tavrel::tree {

inline constexpr std::string_view kMsgDistanceMatrixOverflow = "distance matrix size overflow";
inline constexpr std::string_view kMsgPoolBuildPrefix = "failed to create thread pool: ";
inline constexpr const char* kEnvBootstrapSeed = "TAVREL_ML_BOOTSTRAP_SEED";
inline constexpr uint64_t kDefaultBootstrapSeed = 20260321;

// A decimal float (optional sign, digits with an optional point and exponent, or inf / infinity / nan in any
// case; no hexadecimal form), independent of the locale; anything else gives the default.
double env_f64_or(const char* name, double dflt);
// An unsigned 64-bit decimal with an optional leading "+"; "-", other characters, an empty text or a value past
// 64 bits give the default.
uint64_t env_usize_or(const char* name, uint64_t dflt);
// True exactly for "1", "y", "on", "yes", "true" (ASCII case-insensitive); any other set value is false.
bool env_bool_or(const char* name, bool dflt);

inline uint64_t read_env_usize(const char* name, uint64_t dflt) { return env_usize_or(name, dflt); }
inline bool read_env_bool(const char* name, bool dflt) { return env_bool_or(name, dflt); }

// A message template with "{}" holes filled in order with the numbers.
std::string fill_message(std::string_view tmpl, std::initializer_list<uint64_t> values);

// TAVREL_ML_BOOTSTRAP_SEED, default 20260321.
uint64_t ml_bootstrap_seed();

// ValueError "distance matrix size overflow".
Error distance_matrix_overflow_error();

// threads when positive, else the logical processors of the machine (1 when unknown).
uint64_t resolve_thread_count(uint64_t threads);
inline uint64_t effective_thread_count(uint64_t threads) { return resolve_thread_count(threads); }

// The worker pool of one call: none (a null reference: run on the calling thread) for a resolved count of 1,
// else a new pool of exactly that many workers, not cached, released with its last reference. A pool that the
// system cannot start is refused: ValueError "failed to create thread pool: <reason>".
Result<PoolRef> call_worker_pool(uint64_t threads);

// body(i) for i in [0, n): on the calling thread without a pool, else split over the pool's workers.
template <class Body>
void for_each_row(const PoolRef& pool, size_t n, Body&& body) {
    if (!pool) {
        for (size_t i = 0; i < n; ++i) body(i);
        return;
    }
    run_in_pool(pool, [&] { parallel_for_each_index(0, n, body); });
}

}  // namespace tavrel::tree
