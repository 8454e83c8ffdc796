/*
 * Computes pairwise distances between the taxa of a byte alignment for tree building. Each taxon
 * is encoded as five bit planes, one per base plus one for any base, so a pair is compared with
 * AND and popcount. Overlap counts the sites where both taxa have a base, and matches counts the
 * sites where they have the same base. The p-distance, its Jukes–Cantor correction and a variance
 * follow from those counts. Row producers, a square store that compacts slots as nodes merge, full
 * distance and variance matrices, and a lower-triangular store all build on compare_taxa_with,
 * using a kernel chosen once.
 */
#include "stats/tree/distance.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "base/checked.hpp"
#include "stats/tree/settings.hpp"

namespace tavrel::tree {

// ---- planes -----------------------------------------------------------------------------------------------------

void encode_taxon_planes(const AlignmentView& aln, size_t t, uint64_t* out, size_t words) {
    // Zeroing first keeps the bits past the last column clear in the final word, so they never
    // count as bases.
    std::memset(out, 0, TaxonBitPlanes::kPlanes * words * sizeof(uint64_t));
    uint64_t* pa = out;
    uint64_t* pc = out + words;
    uint64_t* pg = out + 2 * words;
    uint64_t* pt = out + 3 * words;
    uint64_t* pu = out + 4 * words;
    // Word w covers columns 64·w through 64·w + 63; for example, column 70 is bit 6 of word 1.
    for (size_t w = 0; w < words; ++w) {
        const size_t lo = w * 64, hi = std::min(aln.cols, lo + 64);
        uint64_t a = 0, c = 0, g = 0, tt = 0;
        for (size_t k = lo; k < hi; ++k) {
            uint8_t b = aln.at(t, k);
            // Lower-case letters count as their upper-case bases. Any other byte, such as N or an
            // IUPAC code, sets no bit and is skipped in every comparison.
            if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 32);
            const uint64_t bit = uint64_t{1} << (k - lo);
            a |= b == 'A' ? bit : 0;
            c |= b == 'C' ? bit : 0;
            g |= b == 'G' ? bit : 0;
            tt |= b == 'T' ? bit : 0;
        }
        pa[w] = a;
        pc[w] = c;
        pg[w] = g;
        pt[w] = tt;
        // The fifth plane marks every site that holds one of the four bases.
        pu[w] = a | c | g | tt;
    }
}

Result<TaxonBitPlanes> build_taxon_planes(const AlignmentView& aln, size_t n_taxa, const PoolRef& pool) {
    // The words per plane are cols rounded up to a multiple of 64, so 130 columns need 3 words.
    const size_t words = aln.cols / 64 + (aln.cols % 64 != 0);
    const auto total = checked_mul(n_taxa, TaxonBitPlanes::kPlanes, words);
    if (!total) return memory_error("taxon bit planes: buffer size overflows");
    // Each taxon takes kPlanes · words consecutive values, laid out plane after plane: A, C, G, T,
    // then any base.
    TV_ASSIGN(std::vector<uint64_t> data, try_alloc_vector<uint64_t>(*total, "taxon bit planes"));
    // With no columns the buffer is empty and no taxon is encoded.
    if (words > 0)
        for_each_row(pool, n_taxa, [&](size_t t) {
            encode_taxon_planes(aln, t, data.data() + t * TaxonBitPlanes::kPlanes * words, words);
        });
    return TaxonBitPlanes(std::move(data), n_taxa, words);
}

// ---- the comparison ---------------------------------------------------------------------------------------------

void compare_taxa_scalar(const uint64_t* x, const uint64_t* y, size_t words, uint64_t* overlap, uint64_t* matches) {
    uint64_t ov = 0, m = 0;
    const uint64_t* xu = x + 4 * words;
    const uint64_t* yu = y + 4 * words;
    for (size_t w = 0; w < words; ++w) {
        // Overlap: the sites where both taxa have a base.
        ov += static_cast<uint64_t>(std::popcount(xu[w] & yu[w]));
        // Matches: the sites where both taxa have the same base, summed over the four base planes.
        // A column sets at most one base bit, so a site counts at most once.
        m += static_cast<uint64_t>(std::popcount(x[w] & y[w])) +
             static_cast<uint64_t>(std::popcount(x[words + w] & y[words + w])) +
             static_cast<uint64_t>(std::popcount(x[2 * words + w] & y[2 * words + w])) +
             static_cast<uint64_t>(std::popcount(x[3 * words + w] & y[3 * words + w]));
    }
    *overlap = ov;
    *matches = m;
}

const KernelVariant<CompareTaxaFn> kCompareTaxaVariants[2] = {
    {"scalar", SimdFeature::None, &compare_taxa_scalar},
    {"avx2", SimdFeature::Avx2, &compare_taxa_avx2},
};

CompareTaxaFn compare_taxa_kernel() {
    // The kernel is chosen on the first call and kept in a function-local static, whose
    // initialization C++ makes thread-safe.
    static const CompareTaxaFn fn = choose_variant(kCompareTaxaVariants);
    return fn;
}

PairComparison compare_taxa_with(CompareTaxaFn kernel, const TaxonBitPlanes& planes, size_t i, size_t j,
                                 uint64_t min_overlap) {
    // An index outside the planes goes to internal_failure instead of an error result.
    if (i >= planes.taxa() || j >= planes.taxa()) internal_failure("compare_taxa: taxon index out of range");
    PairComparison r;
    const size_t words = planes.words();
    // With zero words the comparison is returned before valid is ever set.
    if (words == 0) return r;
    uint64_t overlap = 0, matches = 0;
    kernel(planes.taxon(i), planes.taxon(j), words, &overlap, &matches);
    r.overlap = overlap;
    // Pairs with no shared base, or with fewer shared sites than min_overlap, stay invalid. The
    // distance and variance functions turn them into 1.0.
    if (overlap == 0 || overlap < min_overlap) return r;
    r.valid = true;
    // p is the share of shared sites that differ: an overlap of 100 with 90 matches gives p = 0.1.
    r.p = std::min(static_cast<double>(overlap - matches) / static_cast<double>(overlap), 1.0);
    return r;
}

PairComparison compare_taxa(const TaxonBitPlanes& planes, size_t i, size_t j, uint64_t min_overlap) {
    return compare_taxa_with(compare_taxa_kernel(), planes, i, j, min_overlap);
}

double jc69_pair_distance(const PairComparison& c) {
    if (!c.valid) return 1.0;
    const double p = std::min(kJcMaxP, std::max(0.0, c.p));
    // Jukes–Cantor: d = -3/4 ln(1 - 4p/3). With p = 0.1, x ≈ 0.8667 and d ≈ 0.107. The clamps on p
    // and on the log argument bound d as p nears saturation.
    const double x = 1.0 + (-4.0 * p) / 3.0;
    const double d = -0.75 * std::log(std::max(x, kJcMinArg));
    // A non-finite result falls back to 1.0, the same value an invalid pair gets.
    if (!std::isfinite(d)) return 1.0;
    return std::max(d, 0.0);
}

double pair_variance(const PairComparison& c, BionjVarMode mode) {
    if (!c.valid) return 1.0;
    const double q = std::min(1.0, std::max(0.0, c.p));
    // This is the binomial variance of p over the shared sites, with a floor. q = 0.1 over 100
    // sites gives 0.09 / 100 = 0.0009.
    double v = std::max((1.0 - q) * q / static_cast<double>(c.overlap), kMinVariance);
    switch (mode) {
        case BionjVarMode::Binom:
            break;
        case BionjVarMode::Dist:
            // Dist mode uses the JC distance itself as the variance, floored.
            v = std::max(jc69_pair_distance(c), kMinVariance);
            break;
        case BionjVarMode::Jc:
        // Jc and Auto divide the binomial variance by x², the square of the Jukes–Cantor slope
        // factor 1/x. With q = 0.1, x ≈ 0.8667 and v ≈ 0.0009 / 0.751 ≈ 0.0012.
        case BionjVarMode::Auto: {
            const double x = std::max(1.0 - 4.0 * std::min(q, kJcMaxP) / 3.0, kJcMinArg);
            v = std::max(v / (x * x), kMinVariance);
            break;
        }
    }
    return v;
}

// ---- row producers ----------------------------------------------------------------------------------------------

std::vector<double> jc_distance_row_upper(const TaxonBitPlanes& planes, size_t n, uint64_t min_overlap, size_t i) {
    // Only j > i is filled; the diagonal and the entries below it stay 0.0.
    std::vector<double> row(n, 0.0);
    const CompareTaxaFn k = compare_taxa_kernel();
    for (size_t j = i + 1; j < n; ++j) row[j] = jc69_pair_distance(compare_taxa_with(k, planes, i, j, min_overlap));
    return row;
}

std::vector<double> p_distance_row_upper(const TaxonBitPlanes& planes, size_t n, uint64_t min_overlap, size_t i) {
    std::vector<double> row(n, 0.0);
    const CompareTaxaFn k = compare_taxa_kernel();
    for (size_t j = i + 1; j < n; ++j) {
        const PairComparison c = compare_taxa_with(k, planes, i, j, min_overlap);
        // Invalid pairs get 1.0, as in the JC rows.
        row[j] = c.valid ? c.p : 1.0;
    }
    return row;
}

DistanceVarianceRow jc_distance_variance_row(const TaxonBitPlanes& planes, size_t n, uint64_t min_overlap,
                                             BionjVarMode mode, size_t i) {
    // The row index i travels with the two rows, so a gathered row still knows where it belongs.
    DistanceVarianceRow r{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), i};
    const CompareTaxaFn k = compare_taxa_kernel();
    for (size_t j = i + 1; j < n; ++j) {
        const PairComparison c = compare_taxa_with(k, planes, i, j, min_overlap);
        r.distance[j] = jc69_pair_distance(c);
        r.variance[j] = pair_variance(c, mode);
    }
    return r;
}

std::vector<double> jc_distance_row_lower(const TaxonBitPlanes& planes, uint64_t min_overlap, size_t i) {
    // Holds the i entries for j < i, which is the layout of one lower-triangular row.
    std::vector<double> row(i);
    const CompareTaxaFn k = compare_taxa_kernel();
    for (size_t j = 0; j < i; ++j) row[j] = jc69_pair_distance(compare_taxa_with(k, planes, i, j, min_overlap));
    return row;
}

// ---- the square store -------------------------------------------------------------------------------------------

Result<SquareDistanceStore> SquareDistanceStore::zeros(size_t n) {
    // The n × n element count comes from buffer_elems, which can fail with an error before any
    // allocation.
    TV_ASSIGN(const size_t count, buffer_elems(n, n, "square distance matrix"));
    TV_ASSIGN(std::vector<double> m, try_alloc_vector<double>(count, "square distance matrix"));
    return adopt(std::move(m), n);
}

SquareDistanceStore SquareDistanceStore::adopt(std::vector<double> rows, size_t n) {
    // A buffer whose size is not n·n goes to internal_failure.
    if (rows.size() != n * n) internal_failure("SquareDistanceStore::adopt: size is not n * n");
    SquareDistanceStore s;
    s.m_ = std::move(rows);
    s.n_ = n;
    // Every node starts in the slot of its own index, and all n slots are active.
    s.active_ = n;
    s.slot_of_.resize(n);
    s.node_in_slot_.resize(n);
    for (size_t k = 0; k < n; ++k) s.slot_of_[k] = s.node_in_slot_[k] = k;
    return s;
}

// Merges active nodes f and g into a new node u, numbered slot_of_.size(). u takes f's slot, whose
// values are left as they are. g's slot is refilled from the last active slot, so the active slots
// stay packed in 0..active_-1. Example: five active slots, f in slot 1, g in slot 2: u gets slot
// 1, the node in slot 4 moves to slot 2, and active_ drops to 4.
size_t SquareDistanceStore::add_distance_row(size_t f, size_t g) {
    if (f == g || f >= slot_of_.size() || g >= slot_of_.size() || slot_of_[f] == kNoSlot || slot_of_[g] == kNoSlot)
        internal_failure("SquareDistanceStore::add_distance_row: nodes are not two active nodes");
    const size_t u = slot_of_.size();
    const size_t sf = slot_of_[f], sg = slot_of_[g];
    slot_of_.push_back(sf);
    node_in_slot_[sf] = u;
    // From now on f and g map to kNoSlot, so a later merge that names them fails the check above.
    slot_of_[f] = slot_of_[g] = kNoSlot;
    const size_t last = active_ - 1;
    if (sg != last) {
        // The last active slot moves into the freed one: its row, then its column, then a zero diagonal.
        std::memcpy(slot_row(sg), slot_row(last), active_ * sizeof(double));
        for (size_t s = 0; s < active_; ++s) m_[s * n_ + sg] = m_[s * n_ + last];
        // The two copies leave the old diagonal cell of the last slot here. Writing 0.0 makes the
        // moved node's distance to itself zero.
        m_[sg * n_ + sg] = 0.0;
        const size_t moved = node_in_slot_[last];
        slot_of_[moved] = sg;
        node_in_slot_[sg] = moved;
    }
    // The freed last slot stays allocated. The matrix keeps its n × n stride, and only active_
    // shrinks.
    node_in_slot_[last] = kNoSlot;
    --active_;
    return u;
}

Result<SquareDistanceStore> jc69_distance_matrix(const AlignmentView& aln, size_t n, uint64_t min_overlap,
                                                 const PoolRef& pool) {
    TV_ASSIGN(SquareDistanceStore store, SquareDistanceStore::zeros(n));
    TV_ASSIGN(const TaxonBitPlanes planes, build_taxon_planes(aln, n, pool));
    const CompareTaxaFn k = compare_taxa_kernel();
    // Rows can be addressed as slot 0 plus i·n because adopt maps node k to slot k.
    double* m = store.slot_row(0);
    for_each_row(pool, n, [&](size_t i) {
        double* row = m + i * n;
        // Each task writes only the part above the diagonal of its own row.
        for (size_t j = i + 1; j < n; ++j) row[j] = jc69_pair_distance(compare_taxa_with(k, planes, i, j, min_overlap));
    });
    // Mirror in blocks of rows: each task writes the lower part of its own rows.
    for_each_row(pool, n, [&](size_t j) {
        double* row = m + j * n;
        // Copies each upper entry m[i][j] with i < j, written by the pass above, into row j.
        for (size_t i = 0; i < j; ++i) row[i] = m[i * n + j];
    });
    return store;
}

Result<DistanceVariance> fill_distance_variance(const AlignmentView& aln, size_t n, uint64_t min_overlap,
                                                const PoolRef& pool, BionjVarMode mode) {
    TV_ASSIGN(const size_t count, buffer_elems(n, n, "distance and variance matrices"));
    DistanceVariance out;
    out.n = n;
    TV_ASSIGN(out.distance, try_alloc_vector<double>(count, "distance matrix"));
    TV_ASSIGN(out.variance, try_alloc_vector<double>(count, "variance matrix"));
    TV_ASSIGN(const TaxonBitPlanes planes, build_taxon_planes(aln, n, pool));
    const CompareTaxaFn k = compare_taxa_kernel();
    double* d = out.distance.data();
    double* v = out.variance.data();
    for_each_row(pool, n, [&](size_t i) {
        for (size_t j = i + 1; j < n; ++j) {
            const PairComparison c = compare_taxa_with(k, planes, i, j, min_overlap);
            // The distance and the variance come from the same comparison, so both matrices agree
            // on which pairs are invalid.
            d[i * n + j] = jc69_pair_distance(c);
            v[i * n + j] = pair_variance(c, mode);
        }
    });
    for_each_row(pool, n, [&](size_t j) {
        for (size_t i = 0; i < j; ++i) {
            // The same mirror step, applied to both matrices in one pass.
            d[j * n + i] = d[i * n + j];
            v[j * n + i] = v[i * n + j];
        }
    });
    return out;
}

// ---- the lower-triangular store ---------------------------------------------------------------------------------

Result<LowerTriDistances> fill_lower_tri_distances(const AlignmentView& aln, size_t n_taxa, uint64_t min_overlap,
                                                   uint64_t cap_nodes, const PoolRef& pool) {
    // The store must have room for at least every taxon; the extra capacity is for nodes added
    // later.
    if (cap_nodes < n_taxa) return value_error(fill_message(kMsgLowerTriCapacity, {cap_nodes, n_taxa}));
    TV_ASSIGN(const TaxonBitPlanes planes, build_taxon_planes(aln, n_taxa, pool));
    uint64_t product = 0;
    // cap·(cap - 1) is a product of two consecutive integers and so is even, which makes the
    // halving below exact. A cap of 0 gives 0.
    if (__builtin_mul_overflow(cap_nodes, cap_nodes == 0 ? 0 : cap_nodes - 1, &product))
        return distance_matrix_overflow_error();
    LowerTriDistances out;
    out.cap_nodes = cap_nodes;
    TV_ASSIGN(out.d, try_alloc_vector<double>(product / 2, "lower-triangular distances"));
    const CompareTaxaFn k = compare_taxa_kernel();
    double* d = out.d.data();
    for_each_row(pool, n_taxa, [&](size_t i) {
        // Row i starts at i(i - 1)/2 and holds its i entries for j < i. Row 3 starts at 3, with
        // (3,0), (3,1) and (3,2) at 3, 4 and 5. Rows from n_taxa up to cap_nodes - 1 are not
        // written here.
        double* row = d + i * (i == 0 ? 0 : i - 1) / 2;
        for (size_t j = 0; j < i; ++j) row[j] = jc69_pair_distance(compare_taxa_with(k, planes, i, j, min_overlap));
    });
    return out;
}

}  // namespace tavrel::tree
