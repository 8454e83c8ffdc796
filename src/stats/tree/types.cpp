/*
 * Shape operations on the maximum-likelihood tree, all iterative. They list the nodes in
 * postorder, enumerate NNI candidates around internal edges, trim that list to the shortest child
 * branches and perform a swap. Child and parent links are read and written through positions in
 * the node vector.
 */
#include "stats/tree/types.hpp"

#include <algorithm>
#include <utility>

namespace tavrel::tree {

namespace {
// Wraps one of the header's fixed texts as a ValueError.
Error msg(std::string_view text) { return value_error(std::string(text)); }
}  // namespace

Result<std::vector<size_t>> ml_postorder(const MlTree& tree) {
    const std::vector<MlNode>& nodes = tree.nodes;
    if (tree.root >= nodes.size()) return msg(kMsgRootOutOfRange);
    std::vector<size_t> out;
    out.reserve(nodes.size());
    // An explicit stack of (node, expanded) pairs. The first visit marks a node and pushes its
    // children; the second visit emits it. The right child is pushed last, so it is emitted first:
    // a root 0 with left 1 and right 2 gives 2, 1, 0.
    std::vector<std::pair<size_t, bool>> stack{{tree.root, false}};
    while (!stack.empty()) {
        // The binding is used only before emplace_back, which may reallocate the stack; l and r
        // are copied out first.
        auto& [node, expanded] = stack.back();
        if (expanded) {
            out.push_back(node);
            stack.pop_back();
            continue;
        }
        expanded = true;
        const MlNode& n = nodes[node];
        if (n.internal()) {
            const size_t l = *n.left, r = *n.right;
            stack.emplace_back(l, false);
            stack.emplace_back(r, false);
        }
    }
    return out;
}

Status replace_child(MlNode& node, size_t old_child, size_t new_child) {
    if (!node.internal()) return msg(kMsgSwapNotBinary);
    // The left link is checked first, so if both links equal old_child only the left one changes.
    if (*node.left == old_child) {
        node.left = new_child;
    } else if (*node.right == old_child) {
        node.right = new_child;
    } else {
        return msg(kMsgSwapOldChild);
    }
    return ok_status();
}

// Every check runs before the first write, and both replace_child calls are then bound to succeed,
// so a failure leaves the nodes untouched.
Status nni_swap(std::vector<MlNode>& nodes, size_t p, size_t c, size_t x) {
    MlNode& np = nodes[p];
    MlNode& nc = nodes[c];
    if (!np.internal() || !nc.internal()) return msg(kMsgSwapNotInternal);
    size_t s;
    if (*np.left == c) {
        s = *np.right;
    } else if (*np.right == c) {
        s = *np.left;
    } else {
        return msg(kMsgSwapNotChildOfP);
    }
    if (*nc.left != x && *nc.right != x) return msg(kMsgSwapNotChildOfC);
    if (Status st = replace_child(np, s, x); !st.ok()) return st;
    if (Status st = replace_child(nc, x, s); !st.ok()) return st;
    // Parent links follow the moved subtrees, keeping the child and parent links in agreement.
    nodes[x].parent = p;
    nodes[s].parent = c;
    return ok_status();
}

std::vector<NniEdge> nni_candidate_edges(const std::vector<MlNode>& nodes) {
    std::vector<NniEdge> out;
    for (size_t c = 0; c < nodes.size(); ++c) {
        const MlNode& nc = nodes[c];
        // Skips the root and leaves.
        if (!nc.parent || !nc.internal()) continue;
        const size_t p = *nc.parent;
        const MlNode& np = nodes[p];
        if (!np.internal()) continue;
        size_t s;
        if (*np.left == c) {
            s = *np.right;
        } else if (*np.right == c) {
            s = *np.left;
        } else {
            // A parent that does not list c as a child gives no candidate.
            continue;
        }
        out.push_back(NniEdge{p, c, s, *nc.left, *nc.right});
    }
    return out;
}

std::vector<NniEdge> select_nni_edges(const MlTree& tree, std::span<const NniEdge> edges, size_t budget) {
    // The edges are returned unchanged when the budget covers them all.
    if (budget >= edges.size()) return std::vector<NniEdge>(edges.begin(), edges.end());
    std::vector<std::pair<int64_t, size_t>> keyed(edges.size());
    // Each edge is keyed by the total-order key of its child's branch length, paired with its
    // position. Equal lengths therefore sort by original position, and NaN lengths sort
    // deterministically.
    for (size_t i = 0; i < edges.size(); ++i) keyed[i] = {total_order_key(tree.nodes[edges[i].c].branch_length), i};
    // Ties keep their given order: the position is the second key.
    std::partial_sort(keyed.begin(), keyed.begin() + static_cast<ptrdiff_t>(budget), keyed.end());
    std::vector<NniEdge> out;
    out.reserve(budget);
    for (size_t i = 0; i < budget; ++i) out.push_back(edges[keyed[i].second]);
    return out;
}

std::vector<size_t> internal_edge_nodes(const MlTree& tree) {
    std::vector<size_t> out;
    for (size_t i = 0; i < tree.nodes.size(); ++i)
        if (tree.nodes[i].parent && tree.nodes[i].internal()) out.push_back(i);
    return out;
}

}  // namespace tavrel::tree
