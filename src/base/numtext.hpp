// Number texts shared by writers and messages.
#pragma once

#include <string>

namespace tavrel {

// The shortest decimal text that reads back to v, positional (never an exponent): -9.0 -> "-9", 0.5 -> "0.5",
// NaN -> "NaN", infinity -> "inf" ("-inf").
std::string format_shortest_decimal(double v);

}  // namespace tavrel
