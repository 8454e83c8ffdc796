// The text of a parameter's default in a text signature, as Python's repr() writes the value: ints in decimal,
// floats as the shortest text that reads back as the same value (of the field's own type: 0.02f gives "0.02"),
// fixed below 1e16 and from 1e-4 up, else in exponent form ("1e-05", "1e+16"); bools True/False; strings in double
// quotes; an empty std::optional (of any type) None. Plain C++ (no Python), so that the C++ tests reach it.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "base/error.hpp"

namespace tavrel::py {

template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};

// Whether default_text prints a value of T (an empty std::optional of any type prints as None).
template <class T>
struct has_default_text
    : std::bool_constant<std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || is_std_optional<T>::value> {};

// repr() of a finite float from its shortest scientific form "d[.ddd]e±XX".
template <class F>
std::string float_repr(F v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string sci(buf, end);
    const size_t e_pos = sci.find('e');
    const int exp = std::atoi(sci.c_str() + e_pos + 1);
    if (exp < -4 || exp >= 16) return sci;
    const bool negative = sci[0] == '-';
    std::string digits;
    for (size_t i = negative ? 1 : 0; i < e_pos; ++i)
        if (sci[i] != '.') digits += sci[i];
    std::string out = negative ? "-" : "";
    if (exp < 0) {
        out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else {
        const size_t int_len = static_cast<size_t>(exp) + 1;
        if (digits.size() <= int_len) {
            out += digits + std::string(int_len - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, int_len) + "." + digits.substr(int_len);
        }
    }
    return out;
}

template <class T>
std::string default_text(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return v ? "True" : "False";
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        return float_repr(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "\"" + v + "\"";
    } else if constexpr (is_std_optional<T>::value) {
        if (!v) return "None";
        // An optional of a type without a default text (an array, a list) can only default to None.
        if constexpr (has_default_text<typename T::value_type>::value) return default_text(*v);
        else internal_failure("a set optional of this type has no default text: leave it empty (None)");
    } else {
        static_assert(sizeof(T) == 0, "no default text for this field type: declare the parameter required()");
    }
}

}  // namespace tavrel::py
