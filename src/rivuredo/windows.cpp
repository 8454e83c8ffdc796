/*
 * Builds the window lists that the scans search. sites_by_key groups the paired rows by chromosome
 * key and sorts each group by (position, row). cut_site_windows then appends each key's rows to
 * one shared store, and cut_key records each window as an offset range into that store. Spans are
 * taken only after the store is complete, because appending could move it. build_scan_windows and
 * windows_from_sites fall back to a single "ALL" window. window_row_bits supplies the bits that
 * one window's search reads.
 */
#include "rivuredo/windows.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

#include "base/env.hpp"
#include "io/gfcore/numeric.hpp"
#include "rivuredo/inputs.hpp"

namespace tavrel::rivuredo {

namespace {

constexpr std::string_view kAll = "ALL";
// The suffix is compared in lower case. A table with this suffix counts as having no usable sites.
constexpr std::string_view kWriterSiteSuffix = ".bin.site";
// Window bounds are stored as int32, so a centre past this value ends the key's cut.
constexpr int64_t kMaxCentre = std::numeric_limits<int32_t>::max();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// On overflow, the sign of b gives the direction; for example, I64Max - 1 plus 5 gives I64Max.
int64_t sat_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI64Max : kI64Min;
    return r;
}

int64_t sat_sub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? kI64Min : kI64Max;
    return r;
}

// c + k * step for the least k >= 1 with the result at or above `target` (saturating).
int64_t next_centre(int64_t c, uint64_t step, int64_t target) {
    // 128-bit arithmetic is used because diff can reach 2^64 - 1. Example: c=100, step=30,
    // target=175 gives diff 75, then k = 2 + 1 = 3 (75 is not a multiple of 30), so the next
    // centre is 190. A target at or below c gives c + step.
    unsigned __int128 k = 1;
    if (target > c) {
        const auto diff = static_cast<unsigned __int128>(static_cast<__int128>(target) - c);
        k = std::max<unsigned __int128>(diff / step + (diff % step != 0), 1);
    }
    const __int128 next = static_cast<__int128>(c) + static_cast<__int128>(k * step);
    // The result saturates at I64Max, which then exceeds kMaxCentre and stops the cut.
    return next > kI64Max ? kI64Max : static_cast<int64_t>(next);
}

using Pair = std::pair<int32_t, uint64_t>;  // (position, row)

// Offsets are kept instead of spans because the store is still growing when windows are cut.
struct PendingWindow {
    size_t key = 0;
    size_t begin = 0, end = 0;  // run of the row store
    int32_t start = 0, stop = 0;
};

// Cuts one key's sorted pairs (already appended to the store at `base`). Between two centres the run of rows only
// changes when the lower bound passes the run's first position or the upper bound reaches the position after the
// run, so the centres in between, which would give the same run (a duplicate) again, are stepped over: the cut is
// linear in the key's sites plus its windows whatever the step.
void cut_key(size_t key, std::span<const Pair> pairs, size_t base, int64_t ext, uint64_t step,
             std::vector<PendingWindow>& out) {
    // pairs is never empty here, because sites_by_key creates a key only together with its first
    // pair.
    const size_t n = pairs.size();
    const int64_t first = pairs.front().first, last = pairs.back().first;
    // a is the run's first index and b is one past its last. lo and hi never decrease as c grows,
    // so a and b only move forward.
    size_t a = 0, b = 0;
    bool have_prev = false;
    uint64_t prev_first = 0, prev_last = 0;
    size_t prev_count = 0;
    for (int64_t c = first;;) {
        // Clamping to the key's own positions keeps lo and hi in int32 range for the casts below.
        const int64_t lo = std::max(sat_sub(c, ext), first);
        const int64_t hi = std::min(sat_add(c, ext), last);
        while (a < n && pairs[a].first < lo) ++a;
        b = std::max(b, a);
        while (b < n && pairs[b].first <= hi) ++b;
        // A centre inside a gap wider than 2·ext gives no rows, and no window is recorded for it.
        if (b > a) {
            const uint64_t fr = pairs[a].second, lr = pairs[b - 1].second;
            const size_t count = b - a;
            // Each row appears in only one pair, so the same first row and the same count mean the
            // same run.
            if (!(have_prev && fr == prev_first && lr == prev_last && count == prev_count)) {
                out.push_back({key, base + a, base + b, static_cast<int32_t>(lo), static_cast<int32_t>(hi)});
                have_prev = true;
                prev_first = fr;
                prev_last = lr;
                prev_count = count;
            }
        }
        // Stops after the centre reaches the last position; the window at or past last has already
        // been recorded.
        if (c >= last) break;
        // c < last, so lo <= last and the run's first index a is a real site.
        int64_t change = std::min(sat_add(pairs[a].first, sat_add(ext, 1)), last);
        if (b < n) change = std::min(change, sat_sub(pairs[b].first, ext));
        const int64_t next = next_centre(c, step, change);
        if (next > kMaxCentre) break;
        c = next;
    }
}

// The span is taken after the resize. Returning moves the vector, which keeps its buffer, so the
// view stays valid.
ScanWindows make_all_rows(uint64_t n_rows) {
    ScanWindows w;
    w.row_store.resize(static_cast<size_t>(n_rows));
    std::iota(w.row_store.begin(), w.row_store.end(), uint64_t{0});
    w.windows.push_back({std::string(kAll), std::span<const uint64_t>(w.row_store), 0, 0});
    return w;
}

}  // namespace

ScanWindows all_rows_window(uint64_t n_rows) { return make_all_rows(n_rows); }

// Example: rows {0,1,2} in a 3-row matrix give the matrix's own bits without a copy, while rows
// {0,2} are gathered.
Result<std::span<const uint64_t>> window_row_bits(const BitRowMatrix& m, std::span<const uint64_t> rows,
                                                  std::vector<uint64_t>& gathered) {
    bool all_rows = rows.size() == m.n_rows;
    for (uint64_t k = 0; all_rows && k < rows.size(); ++k) all_rows = rows[k] == k;
    if (all_rows) return std::span<const uint64_t>(m.bits);
    TV_ASSIGN(gathered, gather_rows_by_indices(m.bits, m.row_words, rows));
    return std::span<const uint64_t>(gathered);
}

const std::vector<std::pair<int32_t, uint64_t>>* SitesByKey::find(const std::string& key) const {
    const auto it = index.find(key);
    return it == index.end() ? nullptr : &pairs[it->second];
}

// Rows beyond the site list, and sites beyond n_rows, are ignored.
SitesByKey sites_by_key(std::span<const BimSite> sites, uint64_t n_rows) {
    SitesByKey out;
    const uint64_t paired = std::min<uint64_t>(n_rows, sites.size());
    for (uint64_t r = 0; r < paired; ++r) {
        std::string key = rule_chrom_key(sites[r].chrom);
        // A new key gets the next slot in keys and pairs, so the two lists stay parallel.
        auto [it, fresh] = out.index.try_emplace(key, out.keys.size());
        if (fresh) {
            out.keys.push_back(std::move(key));
            out.pairs.emplace_back();
        }
        out.pairs[it->second].emplace_back(sites[r].pos, r);
    }
    // Rows are unique, so the order is total: position first, then row.
    for (auto& list : out.pairs) std::sort(list.begin(), list.end());
    return out;
}

uint64_t resolve_window_step(std::optional<uint64_t> step, uint64_t extension) {
    if (step) return *step;
    return std::max<uint64_t>(extension / 2, 1);
}

ScanWindows cut_site_windows(std::span<const BimSite> sites, uint64_t n_rows, uint64_t extension, uint64_t step) {
    SitesByKey keyed = sites_by_key(sites, n_rows);
    // The extension saturates at the int64 maximum.
    const int64_t ext = extension > static_cast<uint64_t>(kI64Max) ? kI64Max : static_cast<int64_t>(extension);
    ScanWindows out;
    out.row_store.reserve(static_cast<size_t>(std::min<uint64_t>(n_rows, sites.size())));
    std::vector<PendingWindow> pending;
    for (size_t k = 0; k < keyed.keys.size(); ++k) {
        std::vector<Pair>& pairs = keyed.pairs[k];
        const size_t base = out.row_store.size();
        // The key's rows enter the store at base in their sorted order, so cut_key's offsets index
        // the same entries.
        for (const Pair& p : pairs) out.row_store.push_back(p.second);
        cut_key(k, pairs, base, ext, step, pending);
        // Frees the key's pairs as soon as they are copied.
        std::vector<Pair>().swap(pairs);
    }
    // The store is complete: the views can be taken now.
    out.windows.reserve(pending.size());
    const std::span<const uint64_t> store(out.row_store);
    for (const PendingWindow& p : pending)
        out.windows.push_back({keyed.keys[p.key], store.subspan(p.begin, p.end - p.begin), p.start, p.stop});
    return out;
}

ScanWindows windows_from_sites(std::span<const BimSite> sites, uint64_t n_rows, uint64_t extension, uint64_t step) {
    if (sites.empty() || n_rows == 0) return make_all_rows(n_rows);
    ScanWindows w = cut_site_windows(sites, n_rows, extension, step);
    if (w.windows.empty()) return make_all_rows(n_rows);
    return w;
}

Result<ScanWindows> build_scan_windows(const std::string& bin_path, uint64_t n_rows, uint64_t extension,
                                       uint64_t step) {
    // The site list is read before the n_rows test, so a reader error is still reported for an
    // empty matrix. With no table, n_rows=0 gives an "ALL" window with no rows.
    const auto table = find_site_table(bin_path);
    if (!table || ascii_lower(*table).ends_with(kWriterSiteSuffix)) return make_all_rows(n_rows);
    TV_ASSIGN(const std::vector<BimSite> sites, read_matrix_site_list(bin_path));
    if (n_rows == 0) return ScanWindows{};
    if (sites.empty()) return make_all_rows(n_rows);
    ScanWindows w = cut_site_windows(sites, n_rows, extension, step);
    if (w.windows.empty()) return make_all_rows(n_rows);
    return w;
}

}  // namespace tavrel::rivuredo
