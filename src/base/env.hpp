// Environment variables and text helpers shared by the settings of every subsystem.
//
// getenv/setenv are not safe against each other across threads (setenv may reallocate the environment while
// another thread reads it), so every access goes through one process-wide mutex and values are copied out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// The value of an environment variable, copied out; nullopt when unset.
std::optional<std::string> env_get(const char* name);
// The value when it is set and valid UTF-8; nullopt otherwise (the settings treat invalid text as unset).
std::optional<std::string> env_get_utf8(const char* name);
// Sets (replacing) an environment variable.
void env_set(const char* name, const std::string& value);
// Removes an environment variable.
void env_unset(const char* name);

// A boolean switch: true exactly when the value, trimmed of white space and with ASCII letters lower-cased, is
// "1", "y", "on", "yes" or "true". Unset or invalid UTF-8 gives false. It keeps nothing: settings that use it
// cache their own answer.
bool read_env_flag(const char* name);

// The one stderr line of a switch whose value is ignored: prefix, the value as given, suffix (which ends the line),
// written at once and flushed.
void report_ignored_env_value(std::string_view prefix, std::string_view value, std::string_view suffix);

// Text helpers.
bool is_valid_utf8(std::string_view s);
// Trims Unicode White_Space characters (UTF-8 encoded) from both ends.
std::string_view trim_unicode_ws(std::string_view s);
// Length in bytes of the Unicode White_Space character that starts s (0 when s does not start with one).
size_t unicode_ws_prefix_len(std::string_view s);
// Splits s at runs of Unicode White_Space into out (cleared first); leading and trailing white space give no
// field. The fields are views into s.
void split_unicode_ws(std::string_view s, std::vector<std::string_view>& out);
// Trims ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view trim_ascii_ws(std::string_view s);
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// A signed 64-bit decimal with an optional leading '+' or '-' and nothing else.
std::optional<int64_t> parse_i64(std::string_view s);
// An unsigned 64-bit decimal with an optional leading '+' and nothing else.
std::optional<uint64_t> parse_u64(std::string_view s);
// A strict decimal float: the whole text is an optional sign, digits with an optional point (a digit on at least
// one side) and an optional exponent, or inf / infinity / nan in any letter case. No hexadecimal form, no digit
// separators, no surrounding white space. Out of range gives the correctly rounded infinity or zero.
std::optional<double> parse_decimal_f64(std::string_view s);

}  // namespace tavrel
