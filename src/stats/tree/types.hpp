// The two tree representations of the phylogeny builders and the operations on their shape.
//
// NjNode: the build list of every neighbour-joining builder: the n leaves first (sample order), then one join per
// step; nodes refer to each other by position and the last record is the root.
// MlTree: the rooted binary tree of the maximum-likelihood search: a node is internal exactly when it has both
// children; child and parent links agree; leaves carry `taxon` (alignment row) and `name`.
//
// Nothing here recurses: trees can be as deep as they have leaves (a caterpillar of 20,000 taxa).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrel::tree {

// Both tree builders (NJ and ML) refuse an alignment without sites.
inline constexpr std::string_view kMsgZeroSites = "alignment has zero sites";
inline constexpr std::string_view kMsgRootOutOfRange = "ML tree root out of range";
inline constexpr std::string_view kMsgSwapNotBinary = "failed NNI swap: parent is not binary internal node";
inline constexpr std::string_view kMsgSwapOldChild = "failed NNI swap: old child not found";
inline constexpr std::string_view kMsgSwapNotInternal = "failed NNI swap: p/c must both be internal";
inline constexpr std::string_view kMsgSwapNotChildOfP = "failed NNI swap: c is not child of p";
inline constexpr std::string_view kMsgSwapNotChildOfC = "failed NNI swap: chosen subtree is not child of c";

// The key of a double under the IEEE total order (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN): comparing
// keys with < orders the doubles totally. The one ordering of doubles that phylogeny code sorts by.
inline int64_t total_order_key(double v) {
    int64_t bits;
    static_assert(sizeof bits == sizeof v);
    __builtin_memcpy(&bits, &v, sizeof bits);
    return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}
inline bool total_order_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

struct NjNode {
    // Leaf: `name`. Join: `left`, `right` (positions of the joined nodes) and the branch lengths down to them.
    bool leaf = true;
    std::string name;
    size_t left = 0, right = 0;
    double left_length = 0.0, right_length = 0.0;

    static NjNode make_leaf(std::string name) {
        NjNode n;
        n.name = std::move(name);
        return n;
    }
    static NjNode make_join(size_t left, size_t right, double left_length, double right_length) {
        NjNode n;
        n.leaf = false;
        n.left = left;
        n.right = right;
        n.left_length = left_length;
        n.right_length = right_length;
        return n;
    }
};

struct MlNode {
    std::optional<size_t> parent, left, right;
    std::optional<size_t> taxon;  // a leaf's alignment row (its sample position)
    std::optional<std::string> name;
    double branch_length = 0.0;  // edge up to the parent; 0 at the root

    bool internal() const { return left.has_value() && right.has_value(); }
};

struct MlTree {
    std::vector<MlNode> nodes;
    size_t root = 0;
};

// An NNI candidate around the edge p-c: s is c's sibling, a and b are c's children.
struct NniEdge {
    size_t p = 0, c = 0, s = 0, a = 0, b = 0;
    bool operator==(const NniEdge&) const = default;
};

// Every reachable node, children before parents: right subtree, left subtree, node. A node with fewer than two
// children counts as a leaf.
Result<std::vector<size_t>> ml_postorder(const MlTree& tree);

// In one internal node, the child link equal to old_child becomes new_child.
Status replace_child(MlNode& node, size_t old_child, size_t new_child);

// Exchanges c's sibling with x, a child of c; nothing changes on failure. The same call with the old sibling in
// place of x undoes it. Branch lengths stay with their nodes.
Status nni_swap(std::vector<MlNode>& nodes, size_t p, size_t c, size_t x);

// One candidate per internal node with an internal parent that lists it as a child, in index order.
std::vector<NniEdge> nni_candidate_edges(const std::vector<MlNode>& nodes);

// All edges when the budget covers them (given order); else the `budget` edges with the shortest child branch,
// ascending under the total order, stable.
std::vector<NniEdge> select_nni_edges(const MlTree& tree, std::span<const NniEdge> edges, size_t budget);

// Nodes with a parent and two children, ascending: the internal edges named by their lower node.
std::vector<size_t> internal_edge_nodes(const MlTree& tree);

}  // namespace tavrel::tree
