// Small dense linear algebra, special functions and index checks shared by the statistics.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrel {

// Checks index values against an exclusive bound and returns them as positions, in order (repeats kept). The first
// bad element fails with RuntimeError "<name>[<i>] must be >= 0, got <v>" or "<name>[<i>] out of range: <v> >=
// <bound>".
Result<std::vector<uint64_t>> validate_indices(std::span<const int64_t> indices, uint64_t bound,
                                               std::string_view name);

}  // namespace tavrel
