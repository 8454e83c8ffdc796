// Fixed-point text of doubles, shared by every writer that prints a number with a set count of decimals
// (association tables, Newick branch lengths and supports).
#pragma once

#include <string>

namespace tavrel {

// Appends "NaN", "inf" or "-inf" for a value that is not finite and returns true; returns false otherwise.
bool append_non_finite(std::string& out, double v);

// Fixed form with `decimals` digits after the point (0 to 100): the exact binary value rounded to a multiple of
// 10^-decimals, ties to even, never an exponent; "-" before a negative value, also one that rounds to zero (and
// before -0.0: callers that print -0 unsigned pass +0); "NaN", "inf", "-inf".
void append_fixed(std::string& out, double v, int decimals);

}  // namespace tavrel
