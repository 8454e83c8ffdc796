// Newick text of both tree representations. Branch lengths carry ten decimals, supports three (the exact binary
// value rounded, ties to even, no exponent; -0 is written without a sign); the caller appends the final ";".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "stats/tree/types.hpp"

namespace tavrel::tree {

inline constexpr std::string_view kMsgRenderInvalidNode = "ML render encountered invalid node id";
inline constexpr std::string_view kMsgRenderLeafName = "ML render leaf missing name";
inline constexpr int kLengthDecimals = 10;
inline constexpr int kSupportDecimals = 3;

// Appends a Newick number: fixed form with `decimals`, -0 as 0.
void append_newick_number(std::string& out, double v, int decimals);

// A name of only ASCII letters, digits, "-", "." and "_" (or an empty one) unchanged; any other name in single
// quotes with every "'" replaced by "_".
std::string newick_label(std::string_view name);

// The subtree below `node` of a neighbour-joining build list.
std::string render_nj_newick(const std::vector<NjNode>& nodes, size_t node);

// The subtree below `node` of an ML tree; a node with a parent carries its support (when given, within the
// vector and present) right after its ")".
Result<std::string> render_ml_newick(const MlTree& tree, size_t node,
                                     std::span<const std::optional<double>> supports = {});

}  // namespace tavrel::tree
