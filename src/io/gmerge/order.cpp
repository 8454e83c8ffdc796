#include "io/gmerge/order.hpp"

#include <algorithm>
#include <queue>

#include "base/files.hpp"
#include "io/gfcore/text.hpp"

namespace tavrel {

namespace {

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

std::string site_text(std::string_view chrom, int32_t pos) { return std::string(chrom) + ":" + std::to_string(pos); }

// How input `i` lists two chromosomes: "'{input}' lists {a} before {b}".
std::string lists_before(std::string_view input, std::string_view a, std::string_view b) {
    return quoted(input) + " lists " + std::string(a) + " before " + std::string(b);
}

// An edge of the order graph: input `input` lists chromosome `to` right after chromosome `from`.
struct OrderEdge {
    uint32_t to;
    uint32_t input;
};

// The input's name of a chromosome it holds.
std::string_view run_name(std::span<const ChromRun> runs, uint32_t chrom) {
    for (const ChromRun& r : runs)
        if (r.chrom == chrom) return r.name;
    return {};
}

// Two inputs that list two common chromosomes in opposite orders, as a message; none when every two inputs agree.
std::optional<std::string> pairwise_conflict(std::span<const std::string> names,
                                             std::span<const std::vector<ChromRun>> runs, uint32_t n_chroms) {
    std::vector<int64_t> place(n_chroms);
    for (size_t j = 1; j < runs.size(); ++j) {
        std::fill(place.begin(), place.end(), -1);
        for (size_t k = 0; k < runs[j].size(); ++k) place[runs[j][k].chrom] = static_cast<int64_t>(k);
        for (size_t i = 0; i < j; ++i) {
            // The common chromosomes in input i's order; the first that input j places before the one i lists
            // ahead of it is a conflict (when any pair conflicts, two neighbours in this sequence do).
            const ChromRun* prev = nullptr;
            for (const ChromRun& r : runs[i]) {
                if (place[r.chrom] < 0) continue;
                if (prev != nullptr && place[r.chrom] < place[prev->chrom]) {
                    const std::string_view a_j = runs[j][static_cast<size_t>(place[prev->chrom])].name;
                    const std::string_view b_j = runs[j][static_cast<size_t>(place[r.chrom])].name;
                    return "inputs " + quoted(names[i]) + " and " + quoted(names[j]) + " order chromosomes " +
                           "differently (" + lists_before(names[i], prev->name, r.name) + ", " +
                           lists_before(names[j], b_j, a_j) + "); " + std::string(kMsgMergeOneChromOrder);
                }
                prev = &r;
            }
        }
    }
    return std::nullopt;
}

// A cycle among the chromosomes that the topological merge could not place (each has a predecessor among them),
// as a message listing each input's part of it.
std::string cycle_conflict(std::span<const std::string> names, std::span<const std::vector<ChromRun>> runs,
                           const std::vector<std::vector<OrderEdge>>& edges, const std::vector<uint32_t>& indegree) {
    const auto n = static_cast<uint32_t>(edges.size());
    constexpr uint32_t kNone = ~uint32_t{0};
    std::vector<uint32_t> pred(n, kNone), pred_input(n, kNone);
    for (uint32_t u = 0; u < n; ++u) {
        if (indegree[u] == 0) continue;
        for (const OrderEdge& e : edges[u])
            if (indegree[e.to] > 0 && pred[e.to] == kNone) {
                pred[e.to] = u;
                pred_input[e.to] = e.input;
            }
    }
    // Walk back from any unplaced chromosome until one repeats.
    uint32_t v = 0;
    while (indegree[v] == 0) ++v;
    std::vector<uint32_t> seen_at(n, kNone), walk;
    while (seen_at[v] == kNone) {
        seen_at[v] = static_cast<uint32_t>(walk.size());
        walk.push_back(v);
        v = pred[v];
    }
    // The cycle in forward order: c[0] -> c[1] -> ... -> c[0].
    std::vector<uint32_t> c(walk.begin() + seen_at[v], walk.end());
    std::reverse(c.begin(), c.end());
    const size_t len = c.size();
    // Edge k runs from c[k] to c[k + 1], given by input pred_input[c[k + 1]]. Start at an edge whose input differs
    // from the one before it, then join the consecutive edges of one input.
    size_t start = 0;
    for (size_t k = 0; k < len; ++k)
        if (pred_input[c[(k + 1) % len]] != pred_input[c[k]]) {
            start = k;
            break;
        }
    std::vector<std::string> parts;
    std::vector<uint32_t> inputs;
    for (size_t k = 0; k < len;) {
        const uint32_t from = c[(start + k) % len];
        const uint32_t input = pred_input[c[(start + k + 1) % len]];
        size_t end = k + 1;
        while (end < len && pred_input[c[(start + end + 1) % len]] == input) ++end;
        const uint32_t to = c[(start + end) % len];
        parts.push_back(lists_before(names[input], run_name(runs[input], from), run_name(runs[input], to)));
        inputs.push_back(input);
        k = end;
    }
    // Told from the earliest input's part on.
    const size_t first = static_cast<size_t>(std::min_element(inputs.begin(), inputs.end()) - inputs.begin());
    std::rotate(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(first), parts.end());
    std::rotate(inputs.begin(), inputs.begin() + static_cast<std::ptrdiff_t>(first), inputs.end());
    std::string text = "inputs ";
    for (size_t k = 0; k < inputs.size(); ++k) {
        if (k > 0) text += k + 1 == inputs.size() ? " and " : ", ";
        text += quoted(names[inputs[k]]);
    }
    text += " order chromosomes in a circle (";
    for (size_t k = 0; k < parts.size(); ++k) text += (k > 0 ? ", " : "") + parts[k];
    return text + "); " + std::string(kMsgMergeOneChromOrder);
}

}  // namespace

Error row_order_error(RowOrderFault fault, std::string_view name, std::string_view chrom, int32_t pos,
                      std::string_view prev_chrom, int32_t prev_pos) {
    const std::string site = site_text(chrom, pos), prev = site_text(prev_chrom, prev_pos);
    std::string text = "input " + quoted(name);
    switch (fault) {
        case RowOrderFault::PositionBelow:
            text += " is not sorted: site " + site + " comes after " + prev;
            break;
        case RowOrderFault::ChromosomeLeft:
            text += " is not sorted: site " + site + " comes after " + prev + ", but the input had already left " +
                    "chromosome " + std::string(chrom);
            break;
        case RowOrderFault::NameForms:
            text += " names one site twice: " + site + " comes after " + prev + ", the same position under " +
                    "another name of the chromosome";
            break;
        case RowOrderFault::Changed:
            return value_error(text + " changed while it was being merged: its site " + site + " leaves the " +
                               "chromosome order read before the merge");
    }
    return value_error(text + "; " + std::string(kMsgMergeSortedInput));
}

uint32_t ChromTable::id(const ChromKey& k) {
    const auto [it, added] = ids_.try_emplace(k, size());
    if (added) keys_.push_back(k);
    return it->second;
}

std::optional<uint32_t> ChromTable::find(const ChromKey& k) const {
    const auto it = ids_.find(k);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}

Status InputOrderCheck::add(std::string_view chrom, int32_t pos) {
    if (has_prev_ && chrom == prev_chrom_) {
        if (pos < prev_pos_)
            return row_order_error(RowOrderFault::PositionBelow, name_, chrom, pos, prev_chrom_, prev_pos_);
        prev_pos_ = pos;
        return ok_status();
    }
    const uint32_t id = table_.id(normalize_chrom_name(chrom));
    if (has_prev_ && id == prev_id_) {
        // Another form of the same chromosome's name: the same chromosome, so positions go on rising.
        if (pos < prev_pos_)
            return row_order_error(RowOrderFault::PositionBelow, name_, chrom, pos, prev_chrom_, prev_pos_);
        if (pos == prev_pos_)
            return row_order_error(RowOrderFault::NameForms, name_, chrom, pos, prev_chrom_, prev_pos_);
    } else {
        if (id < left_.size() && left_[id])
            return row_order_error(RowOrderFault::ChromosomeLeft, name_, chrom, pos, prev_chrom_, prev_pos_);
        if (has_prev_) {
            if (left_.size() <= prev_id_) left_.resize(prev_id_ + 1, 0);
            left_[prev_id_] = 1;
        }
        runs_.push_back({id, std::string(chrom)});
    }
    prev_chrom_.assign(chrom);
    prev_pos_ = pos;
    prev_id_ = id;
    has_prev_ = true;
    return ok_status();
}

Result<std::vector<ChromRun>> read_chromosome_runs(const MergeInput& in, const std::string& path, ChromTable& table) {
    // A pipe would hand its rows to this reader and never to the merge's.
    if (in.kind != MergeInputKind::Plink && !is_regular_file(path))
        return value_error("input " + quoted(path) + " " + std::string(kMsgMergeInputNotRegular));
    InputOrderCheck check(path, table);
    switch (in.kind) {
        case MergeInputKind::Plink:
            for (const BimSite& s : in.plink.sites) TV_TRY(check.add(s.chrom, s.pos));
            break;
        case MergeInputKind::Vcf: {
            // The rows the merge will read, by the same record reader, without decoding a genotype.
            TV_ASSIGN(TextGenoStream stream, as_merge_runtime(open_vcf_stream(path)));
            VcfRecord rec;
            for (;;) {
                TV_ASSIGN(const bool got, as_merge_runtime(next_vcf_record(stream, rec)));
                if (!got) break;
                TV_TRY(check.add(rec.chrom, rec.pos));
            }
            break;
        }
        case MergeInputKind::HapMap: {
            TV_ASSIGN(TextGenoStream stream, as_merge_runtime(open_hapmap_stream(path)));
            // The site columns are the third and fourth; twelve fields settle how the line splits.
            for (;;) {
                TV_ASSIGN(const bool got, as_merge_runtime(next_hapmap_line_fields(stream, 12)));
                if (!got) break;
                TV_TRY(check.add(stream.fields[2], parse_decimal_i32(stream.fields[3]).value_or(0)));
            }
            break;
        }
    }
    return check.take_runs();
}

Result<MergeChromOrder> MergeChromOrder::read(std::span<const std::string> paths,
                                              std::span<const MergeInput* const> inputs) {
    ChromTable table;
    std::vector<std::vector<ChromRun>> runs(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        TV_ASSIGN(runs[i], read_chromosome_runs(*inputs[i], paths[i], table));
    }
    return merge(paths, runs, std::move(table));
}

Result<MergeChromOrder> MergeChromOrder::merge(std::span<const std::string> names,
                                               std::span<const std::vector<ChromRun>> runs, ChromTable table) {
    const uint32_t n = table.size();
    std::vector<std::vector<OrderEdge>> edges(n);
    std::vector<uint32_t> indegree(n, 0);
    for (size_t i = 0; i < runs.size(); ++i)
        for (size_t k = 1; k < runs[i].size(); ++k) {
            edges[runs[i][k - 1].chrom].push_back({runs[i][k].chrom, static_cast<uint32_t>(i)});
            ++indegree[runs[i][k].chrom];
        }
    // Kahn's topological order, taking the smallest ChromKey among the chromosomes whose predecessors are placed.
    const auto later = [&](uint32_t a, uint32_t b) { return table.key(b) < table.key(a); };
    std::priority_queue<uint32_t, std::vector<uint32_t>, decltype(later)> ready(later);
    for (uint32_t c = 0; c < n; ++c)
        if (indegree[c] == 0) ready.push(c);
    MergeChromOrder order;
    order.rank_.assign(n, 0);
    uint32_t placed = 0;
    while (!ready.empty()) {
        const uint32_t c = ready.top();
        ready.pop();
        order.rank_[c] = placed++;
        for (const OrderEdge& e : edges[c])
            if (--indegree[e.to] == 0) ready.push(e.to);
    }
    if (placed < n) {
        if (std::optional<std::string> text = pairwise_conflict(names, runs, n)) return value_error(std::move(*text));
        return value_error(cycle_conflict(names, runs, edges, indegree));
    }
    order.table_ = std::move(table);
    return order;
}

}  // namespace tavrel
