// Reading settings out of caller dicts (the GWAS runner's job dicts, the model dicts of the stacking functions).
//
// Keys are looked up in the dict's own storage: a dict subclass's __getitem__ / __missing__ is never consulted, and
// an exception raised by the lookup itself (a key comparison that raises) comes back as the error. Optional
// settings are lenient: a value that the reader of its type rejects means "use the default", silently, and leaves
// no Python exception pending. All of this runs with the interpreter lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "frame/python.hpp"

namespace tavrel::py {

inline constexpr std::string_view kJobMissingKeyMessage = "gwas_packed_unified_to_tsv job missing required key '{}'";
inline constexpr std::string_view kJobNotDictMessage = "jobs[{}] must be a dict task object";

// An int (bool and int subclasses included) or an object with __index__ whose value fits 0..2^64-1.
std::optional<uint64_t> opt_extract_usize(PyRef value);
// The interpreter's float conversion (float, int, bool, __float__, __index__); a str is never parsed.
std::optional<double> opt_extract_f64(PyRef value);
// A str (or subclass) that encodes as UTF-8.
std::optional<std::string> opt_extract_string(PyRef value);
// As opt_extract_string, and also an os.PathLike whose os.fspath() is a str (a path given as a path object must
// not be dropped silently).
std::optional<std::string> opt_extract_path_string(PyRef value);

// The value under `key` (a new reference, None included), or a null reference when the key is absent.
Result<PyRef> job_lookup(PyObject* dict, std::string_view key);
// The value under a required key; absent: ValueError kJobMissingKeyMessage naming the key.
Result<PyRef> require_job_key(PyObject* dict, std::string_view key);
// ValueError kJobNotDictMessage for the job at `position` of the list.
Error job_not_dict_error(size_t position);
std::string default_genetic_model();

}  // namespace tavrel::py
