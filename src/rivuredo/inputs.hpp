// The input rules shared by the rule-search entries on bin files: the response argument and vector, the naming and
// lookup of the sidecars beside a bin file, and the chromosome key under which sites and regions are matched.
//
// The sidecar lookups and the chromosome key here are the rule search's own: the numeric matrix source looks up
// sidecars in another order, and the readers' chromosome key (io/gfreader/select.hpp) strips "chr" and upper-cases;
// this one does neither (rule_chrom_key).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrel::rivuredo {

enum class ResponseKind { Binary, Continuous };

inline constexpr std::string_view kMsgResponseKind = "response must be 'binary' or 'continuous'";

// Trimmed (Unicode white space), ASCII lower-cased: b/bin/binary, c/cont/continuous; else ValueError.
Result<ResponseKind> parse_response_kind(std::string_view text);
// ValueError "continuous y contains non-finite value at index {}" at the first NaN or infinity.
Status check_continuous_y(std::span<const double> y);
// One byte 0 or 1 per value; ValueError at the first value that is not finite or not 0/1.
Result<std::vector<uint8_t>> prepare_binary_y(std::span<const double> y);

// The path without a final ".bin" extension (ASCII case ignored); any other path unchanged.
std::string bin_sidecar_base(std::string_view path);
// The chromosome key of the rule search: trimmed; "_1"/"_2" dropped from a text longer than 2 bytes, else one
// trailing "+"/"-" dropped from a text of at least 2 bytes. No case folding.
std::string rule_chrom_key(std::string_view chrom);

// base.bin.id, base.id, base.fam: the first that exists.
std::optional<std::string> find_id_sidecar(std::string_view bin_path);
// The sample IDs of an ID sidecar, in file order (the second field of a ".fam", else the first field of each
// non-empty line). RuntimeError "open {}: {}", "read {}:{}: {}", "{}:{} malformed FAM row (need >=2 columns)".
Result<std::vector<std::string>> read_id_sidecar(const std::string& path);
// The first existing of base + .bsite, .site, .site.tsv, .site.txt, .site.csv, .sites.tsv, .sites.txt,
// .sites.csv, .bin.site, .bim.
std::optional<std::string> find_site_sidecar(std::string_view bin_path);
// The same lookup without the final ".bim": the site tables a window scan probes for.
std::optional<std::string> find_site_table(std::string_view bin_path);

// ValueError naming the value when it holds a tab, CR or LF (it would break a sidecar line): "{what} contains a
// tab or line break: {value!r-like}".
Status check_sidecar_field(std::string_view what, std::string_view value);

}  // namespace tavrel::rivuredo
