/*
 * Checks signed index values against an exclusive bound and returns them as unsigned positions,
 * stopping at the first bad element.
 */
#include "math/linalg.hpp"

#include <string>

namespace tavrel {

Result<std::vector<uint64_t>> validate_indices(std::span<const int64_t> indices, uint64_t bound,
                                               std::string_view name) {
    std::vector<uint64_t> out;
    out.reserve(indices.size());
    for (size_t i = 0; i < indices.size(); ++i) {
        const int64_t v = indices[i];
        // Tested before the cast below: -1 cast to uint64_t would wrap to 2^64 − 1 and be reported
        // as out of range rather than as negative.
        if (v < 0)
            return runtime_error(std::string(name) + "[" + std::to_string(i) + "] must be >= 0, got " +
                                 std::to_string(v));
        if (static_cast<uint64_t>(v) >= bound)
            return runtime_error(std::string(name) + "[" + std::to_string(i) + "] out of range: " + std::to_string(v) +
                                 " >= " + std::to_string(bound));
        out.push_back(static_cast<uint64_t>(v));
    }
    return out;
}

}  // namespace tavrel
