/*
 * Renders trees as Newick text. A label is written bare when every byte is an ASCII letter, digit,
 * '-', '.' or '_', and is quoted otherwise. Both renderers walk the tree with a Frame stack
 * instead of recursion and write each child's branch length right after that child's subtree. The
 * NJ renderer stops through internal_failure on a bad index, while the ML renderer returns a value
 * error and also writes each supported node's value after its ")".
 */
#include "stats/tree/newick.hpp"

#include "base/fixed_text.hpp"

namespace tavrel::tree {

namespace {

bool bare_label_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// An empty name leaves `bare` true and writes nothing. In the quoted form each "'" becomes "_"
// rather than being doubled, so no byte of the name can close the quotes early.
void append_label(std::string& out, std::string_view name) {
    bool bare = true;
    for (unsigned char c : name) bare = bare && bare_label_byte(c);
    if (bare) {
        out += name;
        return;
    }
    out.push_back('\'');
    for (char c : name) out.push_back(c == '\'' ? '_' : c);
    out.push_back('\'');
}

// Both renderers walk with an explicit stack of (node, stage): stage 0 opens a join, 1 follows its left subtree,
// 2 its right one. Text is appended in the order a recursive descent would produce it.
struct Frame {
    size_t node;
    int stage;
};

}  // namespace

// The comparison is true for -0.0 as well, so the literal 0.0 drops the sign: -0.0 becomes
// "0.0000000000" with ten decimals.
void append_newick_number(std::string& out, double v, int decimals) {
    append_fixed(out, v == 0.0 ? 0.0 : v, decimals);
}

std::string newick_label(std::string_view name) {
    std::string out;
    append_label(out, name);
    return out;
}

std::string render_nj_newick(const std::vector<NjNode>& nodes, size_t node) {
    if (node >= nodes.size()) internal_failure("render_nj_newick: node index out of range");
    std::string out;
    std::vector<Frame> stack{{node, 0}};
    while (!stack.empty()) {
        // `f` is never read after push_back in any branch, which matters because push_back may
        // reallocate the stack and leave the reference dangling.
        Frame& f = stack.back();
        const NjNode& n = nodes[f.node];
        if (n.leaf) {
            append_label(out, n.name);
            stack.pop_back();
            continue;
        }
        if (n.left >= nodes.size() || n.right >= nodes.size())
            internal_failure("render_nj_newick: child index out of range");
        // For a join with leaves A and B and lengths 0.1 and 0.2, the three stages write "(A",
        // then ":0.1000000000,B", then ":0.2000000000)".
        if (f.stage == 0) {
            out.push_back('(');
            f.stage = 1;
            stack.push_back({n.left, 0});
        } else if (f.stage == 1) {
            out.push_back(':');
            append_newick_number(out, n.left_length, kLengthDecimals);
            out.push_back(',');
            f.stage = 2;
            stack.push_back({n.right, 0});
        } else {
            out.push_back(':');
            append_newick_number(out, n.right_length, kLengthDecimals);
            out.push_back(')');
            stack.pop_back();
        }
    }
    return out;
}

Result<std::string> render_ml_newick(const MlTree& tree, size_t node, std::span<const std::optional<double>> supports) {
    const std::vector<MlNode>& nodes = tree.nodes;
    if (node >= nodes.size()) return value_error(std::string(kMsgRenderInvalidNode));
    std::string out;
    std::vector<Frame> stack{{node, 0}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        const size_t id = f.node;
        const MlNode& n = nodes[id];
        if (!n.internal()) {
            if (!n.name) return value_error(std::string(kMsgRenderLeafName));
            append_label(out, *n.name);
            stack.pop_back();
            continue;
        }
        // Each child index is checked just before it is pushed: the left one at stage 0 and the
        // right one at stage 1.
        const size_t l = *n.left, r = *n.right;
        if (f.stage == 0) {
            if (l >= nodes.size()) return value_error(std::string(kMsgRenderInvalidNode));
            out.push_back('(');
            f.stage = 1;
            stack.push_back({l, 0});
        } else if (f.stage == 1) {
            if (r >= nodes.size()) return value_error(std::string(kMsgRenderInvalidNode));
            out.push_back(':');
            // An ML node keeps its length on the child itself, so the length is read from
            // nodes[l], whereas NJ lengths sit on the join.
            append_newick_number(out, nodes[l].branch_length, kLengthDecimals);
            out.push_back(',');
            f.stage = 2;
            stack.push_back({r, 0});
        } else {
            out.push_back(':');
            append_newick_number(out, nodes[r].branch_length, kLengthDecimals);
            out.push_back(')');
            // A node without a parent gets no support. The supports span may be shorter than the
            // node list, and nodes beyond its end are simply left without one.
            if (n.parent && id < supports.size() && supports[id])
                append_newick_number(out, *supports[id], kSupportDecimals);
            stack.pop_back();
        }
    }
    return out;
}

}  // namespace tavrel::tree
