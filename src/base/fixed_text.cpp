#include "base/fixed_text.hpp"

#include <charconv>
#include <cmath>

#include "base/error.hpp"

namespace tavrel {

bool append_non_finite(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

void append_fixed(std::string& out, double v, int decimals) {
    if (append_non_finite(out, v)) return;
    if (decimals < 0 || decimals > 100) internal_failure("append_fixed: decimals out of range");
    // The largest double has 309 integer digits; to_chars rounds the exact binary value, ties to even.
    char buf[420];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
}

}  // namespace tavrel
