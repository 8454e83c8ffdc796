// Fixtures shared by the maximum-likelihood tree tests: random rooted trees and alignments evolved along a tree
// under JC69. Every draw comes from the caller's generator in a fixed order, so a seed gives the same data in
// every test file.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "stats/tree/ml_engine.hpp"

namespace tavrel::tree::mltest {

// An alignment simulated along `truth`: taxon i is row i of `bytes` and is named names[i].
struct SimAlignment {
    MlTree truth;
    std::vector<uint8_t> bytes;
    std::vector<std::string> names;
    size_t rows = 0, cols = 0;
    AlignmentView view() const { return {bytes.data(), rows, cols, static_cast<ptrdiff_t>(cols), 1}; }
};

// A random rooted binary tree over n taxa named <prefix><i>: leaves 0..n-1, joins of two random open nodes after
// them, root last; each join draws the two picks from g, then the two branch lengths from len.
template <class Gen>
MlTree random_join_tree(size_t n, Gen& g, std::uniform_real_distribution<double>& len, const std::string& prefix) {
    MlTree t;
    t.nodes.resize(2 * n - 1);
    std::vector<size_t> open;
    for (size_t i = 0; i < n; ++i) {
        t.nodes[i].taxon = i;
        t.nodes[i].name = prefix + std::to_string(i);
        open.push_back(i);
    }
    size_t next = n;
    while (open.size() > 1) {
        const size_t a = g() % open.size();
        const size_t x = open[a];
        open.erase(open.begin() + static_cast<ptrdiff_t>(a));
        const size_t b = g() % open.size();
        const size_t y = open[b];
        open.erase(open.begin() + static_cast<ptrdiff_t>(b));
        t.nodes[next].left = x;
        t.nodes[next].right = y;
        t.nodes[x].parent = t.nodes[y].parent = next;
        t.nodes[x].branch_length = len(g);
        t.nodes[y].branch_length = len(g);
        open.push_back(next++);
    }
    t.root = next - 1;
    return t;
}

// Fills s.bytes (s.rows taxa = the first leaves of s.truth, `sites` columns) and s.names. Per site: rate() first,
// then the nodes parents-first (breadth-first from the root): the root draws a uniform base, every other node keeps
// its parent's base with probability exp(-4 * length * rate / 3), else draws a uniform base.
template <class Gen, class Rate>
void evolve_jc69(SimAlignment& s, size_t sites, Gen& g, Rate&& rate) {
    const MlTree& t = s.truth;
    const size_t n = s.rows;
    s.cols = sites;
    s.names.clear();
    for (size_t i = 0; i < n; ++i) s.names.push_back(*t.nodes[i].name);
    s.bytes.assign(n * sites, 'N');
    std::vector<size_t> pre{t.root};
    for (size_t i = 0; i < pre.size(); ++i)
        if (t.nodes[pre[i]].internal()) {
            pre.push_back(*t.nodes[pre[i]].left);
            pre.push_back(*t.nodes[pre[i]].right);
        }
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<int> st(t.nodes.size());
    for (size_t c = 0; c < sites; ++c) {
        const double r = rate();
        for (size_t v : pre) {
            if (v == t.root) {
                st[v] = static_cast<int>(g() % 4);
                continue;
            }
            const double e = std::exp(-4.0 * t.nodes[v].branch_length * r / 3.0);
            st[v] = u(g) < e ? st[*t.nodes[v].parent] : static_cast<int>(g() % 4);
        }
        for (size_t i = 0; i < n; ++i) s.bytes[i * sites + c] = static_cast<uint8_t>("ACGT"[st[i]]);
    }
}

}  // namespace tavrel::tree::mltest
