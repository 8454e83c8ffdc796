#include "base/numtext.hpp"

#include <charconv>
#include <cmath>

namespace tavrel {

std::string format_shortest_decimal(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Fixed notation without a precision is the shortest fixed text that reads back to the same double; the
    // longest ones (about 1.8e308 and the smallest subnormal) stay under 330 characters.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

}  // namespace tavrel
