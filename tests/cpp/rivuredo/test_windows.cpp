// The window cutter against a literal per-centre walk (every centre visited, runs found by scanning), on random
// site lists with ties, unsorted positions, several keys, extreme extensions and steps; and the all-rows cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "rivuredo/inputs.hpp"
#include "rivuredo/windows.hpp"

using namespace tavrel;
using namespace tavrel::rivuredo;

namespace {

using Flat = std::tuple<std::string, std::vector<uint64_t>, int32_t, int32_t>;

// Copies each window's row view into a vector, so results compare as plain tuples and outlive the
// views.
std::vector<Flat> flatten(const ScanWindows& w) {
    std::vector<Flat> out;
    for (const ScanWindow& s : w.windows)
        out.emplace_back(s.chrom, std::vector<uint64_t>(s.rows.begin(), s.rows.end()), s.start, s.end);
    return out;
}

// Visits every centre first, first + step, ... (the walk the cutter shortens), in 128-bit arithmetic.
std::vector<Flat> reference(const std::vector<BimSite>& sites, uint64_t n_rows, uint64_t ext, uint64_t step) {
    // Keys are kept in first-seen order, which is also the order in which the reference emits
    // their windows. lists[k] holds the (position, row) pairs of keys[k].
    std::vector<std::string> keys;
    std::vector<std::vector<std::pair<int32_t, uint64_t>>> lists;
    // Only rows below both n_rows and the number of sites are placed.
    for (uint64_t r = 0; r < std::min<uint64_t>(n_rows, sites.size()); ++r) {
        const std::string k = rule_chrom_key(sites[r].chrom);
        const auto it = std::find(keys.begin(), keys.end(), k);
        if (it == keys.end()) {
            keys.push_back(k);
            lists.emplace_back();
        }
        // A second find locates the key's index, whether it already existed or was just appended.
        lists[static_cast<size_t>(std::find(keys.begin(), keys.end(), k) - keys.begin())].emplace_back(sites[r].pos,
                                                                                                         r);
    }
    std::vector<Flat> out;
    for (size_t k = 0; k < keys.size(); ++k) {
        auto pairs = lists[k];
        // Pairs sort by position and then row, so sites at the same position are listed in
        // increasing row order.
        std::sort(pairs.begin(), pairs.end());
        // 128-bit centres mean that c ± ext and c + step cannot overflow, even with ext =
        // UINT64_MAX or step = 2^33.
        const __int128 first = pairs.front().first, last = pairs.back().first;
        std::vector<uint64_t> prev;
        bool have_prev = false;
        for (__int128 c = first;; c += step) {
            // The window is [c − ext, c + ext] clamped to this key's first and last site, and
            // those clamped ends are the start and end the cutter must report.
            const __int128 lo = std::max<__int128>(c - static_cast<__int128>(ext), first);
            const __int128 hi = std::min<__int128>(c + static_cast<__int128>(ext), last);
            std::vector<uint64_t> rows;
            for (const auto& p : pairs)
                if (p.first >= lo && p.first <= hi) rows.push_back(p.second);
            if (!rows.empty()) {
                // Rows form a contiguous run of the sorted pairs, so the same first row, last row
                // and count mean the same set. Such a repeat of the last emitted window is
                // skipped.
                const bool dup = have_prev && rows.front() == prev.front() && rows.back() == prev.back() &&
                                 rows.size() == prev.size();
                if (!dup) {
                    out.emplace_back(keys[k], rows, static_cast<int32_t>(lo), static_cast<int32_t>(hi));
                    prev = rows;
                    have_prev = true;
                }
            }
            // The walk ends once a centre reaches the last site, or when the next centre would
            // pass int32 max.
            if (c >= last) break;
            if (c + step > std::numeric_limits<int32_t>::max()) break;
        }
    }
    return out;
}

BimSite site(std::string chrom, int32_t pos) { return BimSite{std::move(chrom), "A", "C", pos}; }

}  // namespace

// Ext 50000, step 25000. Centre 100 gives [100, 50100] with rows {0,1}. Centre 25100 repeats {0,1}
// and is dropped. Centre 50100 gives [100, 90000]. Centre 75100 gives [25100, 90000] with rows
// {1,2}. Centre 100100 gives [50100, 90000] with row {2}, and there the walk stops.
TEST(Windows, ExampleOfThreeSites) {
    const std::vector<BimSite> sites = {site("1", 100), site("1", 30000), site("1", 90000)};
    const auto w = flatten(cut_site_windows(sites, 3, 50000, 25000));
    const std::vector<Flat> want = {{"1", {0, 1}, 100, 50100},
                                    {"1", {0, 1, 2}, 100, 90000},
                                    {"1", {1, 2}, 25100, 90000},
                                    {"1", {2}, 50100, 90000}};
    EXPECT_EQ(w, want);
}

TEST(Windows, MatchesEveryCentreWalk) {
    std::mt19937_64 rng(7);
    // Names that rule_chrom_key may merge or keep apart, including `_1` and `+`, which it returns
    // unchanged.
    const std::vector<std::string> chroms = {"chr1_1", "chr1_2", "chr1+", "2", "X_1", "_1", "+"};
    const std::vector<uint64_t> exts = {1, 2, 7, 50, 1000, uint64_t{1} << 40, std::numeric_limits<uint64_t>::max()};
    const std::vector<uint64_t> steps = {1, 3, 25, 499, 100000, uint64_t{1} << 33};
    for (int trial = 0; trial < 300; ++trial) {
        const size_t n = 1 + rng() % 40;
        // Odd trials draw only the first two names, so keys share more sites.
        const bool wide = trial % 5 == 0;
        std::vector<BimSite> sites;
        for (size_t i = 0; i < n; ++i) {
            int32_t pos = static_cast<int32_t>(rng() % 2000);
            // Wide trials spread positions over the whole int32 range, where centre arithmetic
            // could overflow.
            if (wide) pos = static_cast<int32_t>(static_cast<int64_t>(rng() % 4294967296ull) - 2147483648ll);
            if (trial % 7 == 0 && i > 0 && rng() % 3 == 0) pos = sites[i - 1].pos;  // ties
            sites.push_back(site(chroms[rng() % (trial % 2 ? 2 : chroms.size())], pos));
        }
        // n_rows is sometimes below the site count (trailing sites ignored) and sometimes above
        // it.
        const uint64_t n_rows = rng() % 4 == 0 ? n - rng() % n : n + rng() % 3;
        const uint64_t ext = exts[rng() % exts.size()];
        const uint64_t step = steps[rng() % steps.size()];
        int64_t lo = sites[0].pos, hi = sites[0].pos;
        for (const BimSite& s : sites) lo = std::min<int64_t>(lo, s.pos), hi = std::max<int64_t>(hi, s.pos);
        // Trials whose walk would need more than 20000 centres are skipped.
        if (static_cast<uint64_t>(hi - lo) / step > 20000) continue;  // keeps the literal walk short
        SCOPED_TRACE("trial " + std::to_string(trial));
        EXPECT_EQ(flatten(cut_site_windows(sites, n_rows, ext, step)), reference(sites, n_rows, ext, step));
    }
}

TEST(Windows, AllRowsCases) {
    const std::vector<BimSite> none;
    for (uint64_t n : {uint64_t{0}, uint64_t{3}}) {
        // With no sites, the result is a single window "ALL" holding n rows with start and end 0,
        // even for n = 0.
        const ScanWindows w = windows_from_sites(none, n, 10, 5);
        ASSERT_EQ(w.windows.size(), 1u);
        EXPECT_EQ(w.windows[0].chrom, "ALL");
        EXPECT_EQ(w.windows[0].rows.size(), n);
        EXPECT_EQ(w.windows[0].start, 0);
        EXPECT_EQ(w.windows[0].end, 0);
    }
    const std::vector<BimSite> one = {site("1", 5)};
    // n_rows = 0 also gives the ALL window when sites exist.
    EXPECT_EQ(flatten(windows_from_sites(one, 0, 10, 5)).size(), 1u);
    EXPECT_EQ(std::get<0>(flatten(windows_from_sites(one, 0, 10, 5))[0]), "ALL");
    // A single site is one window [p, p]; the views survive a move of the list.
    ScanWindows moved = windows_from_sites(one, 4, 10, 5);
    // The window rows are views into the list, and the move must leave them valid.
    const ScanWindows w = std::move(moved);
    EXPECT_EQ(flatten(w), (std::vector<Flat>{{"1", {0}, 5, 5}}));
    // With no explicit step, an extension of 50000 gives 25000 and an extension of 1 gives 1. An
    // explicit 0 is returned unchanged.
    EXPECT_EQ(resolve_window_step(std::nullopt, 1), 1u);
    EXPECT_EQ(resolve_window_step(std::nullopt, 50000), 25000u);
    EXPECT_EQ(resolve_window_step(uint64_t{0}, 50000), 0u);
}
