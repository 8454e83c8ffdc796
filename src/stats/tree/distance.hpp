// Pairwise distances of a nucleotide alignment: per-taxon bit planes, the bit-parallel comparison of two taxa,
// the Jukes–Cantor (JC69) rule, the matrix fills and row producers of every distance-based builder, and the two
// distance stores of the neighbour-joining loops.
//
// A site counts for a taxon only when its byte is A, C, G or T (either case); every other byte (N, the ambiguity
// codes, U, gaps) is missing. Pool arguments: a null reference runs on the calling thread; with a pool the work is
// split by rows and every result is identical to the sequential one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/cpu.hpp"
#include "base/error.hpp"
#include "base/pool.hpp"

namespace tavrel::tree {

inline constexpr std::string_view kMsgLowerTriCapacity = "invalid lower-tri capacity: cap_nodes={} < n_taxa={}";

// JC69 clamps: p is capped below 3/4 so that the largest distance is about 20.5075, never infinity.
inline constexpr double kJcMaxP = 0.749999999999;
inline constexpr double kJcMinArg = 1e-12;
inline constexpr double kMinVariance = 1e-12;

// An alignment: `rows` taxa by `cols` sites, one byte each, addressed through byte strides (any layout).
struct AlignmentView {
    const uint8_t* data = nullptr;
    size_t rows = 0, cols = 0;
    ptrdiff_t row_stride = 0, col_stride = 1;
    uint8_t at(size_t r, size_t c) const {
        return data[static_cast<ptrdiff_t>(r) * row_stride + static_cast<ptrdiff_t>(c) * col_stride];
    }
};
using NucleotideAlignment = AlignmentView;

// The bit planes of every taxon: per taxon five planes of `words` 64-bit words, A, C, G, T and their union, one
// after the other. Site k is bit k mod 64 of word k / 64; bits past the last site are zero.
class TaxonBitPlanes {
public:
    static constexpr size_t kPlanes = 5;
    TaxonBitPlanes() = default;
    TaxonBitPlanes(std::vector<uint64_t> data, size_t n_taxa, size_t words)
        : data_(std::move(data)), n_taxa_(n_taxa), words_(words) {}
    size_t taxa() const { return n_taxa_; }
    size_t words() const { return words_; }
    // The five planes of taxon t, contiguous.
    const uint64_t* taxon(size_t t) const { return data_.data() + t * kPlanes * words_; }

private:
    std::vector<uint64_t> data_;
    size_t n_taxa_ = 0, words_ = 0;
};
using TaxonBaseMasks = TaxonBitPlanes;

// Writes the five planes of alignment row t into out (kPlanes * words words).
void encode_taxon_planes(const AlignmentView& aln, size_t t, uint64_t* out, size_t words);
// The planes of taxa 0 .. n_taxa-1 (one task per taxon with a pool); MemoryError when they would not fit.
Result<TaxonBitPlanes> build_taxon_planes(const AlignmentView& aln, size_t n_taxa, const PoolRef& pool);

// ---- the comparison kernel ------------------------------------------------------------------------------------

// Over `words` words of two taxa's plane blocks (as TaxonBitPlanes::taxon gives them): overlap = sites where both
// have a base, matches = sites where both have the same base.
using CompareTaxaFn = void (*)(const uint64_t* x, const uint64_t* y, size_t words, uint64_t* overlap,
                               uint64_t* matches);
void compare_taxa_scalar(const uint64_t* x, const uint64_t* y, size_t words, uint64_t* overlap, uint64_t* matches);
void compare_taxa_avx2(const uint64_t* x, const uint64_t* y, size_t words, uint64_t* overlap, uint64_t* matches);
extern const KernelVariant<CompareTaxaFn> kCompareTaxaVariants[2];
// The variant the processor and TAVREL_SIMD allow (chosen once).
CompareTaxaFn compare_taxa_kernel();

struct PairComparison {
    bool valid = false;
    double p = 0.0;        // p-distance, capped at 1; meaningful only when valid
    uint64_t overlap = 0;  // sites where both taxa hold A, C, G or T
};

// Valid when overlap >= max(min_overlap, 1); p = (overlap - matches) / overlap.
PairComparison compare_taxa(const TaxonBitPlanes& planes, size_t i, size_t j, uint64_t min_overlap);
PairComparison compare_taxa_with(CompareTaxaFn kernel, const TaxonBitPlanes& planes, size_t i, size_t j,
                                 uint64_t min_overlap);
inline PairComparison pair_p_distance(const TaxonBitPlanes& planes, size_t i, size_t j, uint64_t min_overlap) {
    return compare_taxa(planes, i, j, min_overlap);
}

enum class BionjVarMode : uint8_t { Binom = 0, Dist = 1, Jc = 2, Auto = 3 };

// 1.0 for an invalid pair; else -0.75 ln(max(1 - 4p'/3, 1e-12)) with p' = p clamped to [0, kJcMaxP], 1.0 when
// not finite, never negative.
double jc69_pair_distance(const PairComparison& c);
inline double jc69_distance(const PairComparison& c) { return jc69_pair_distance(c); }
// 1.0 for an invalid pair; else the binomial variance of p, scaled for JC69 (jc, auto) or replaced by the distance.
double pair_variance(const PairComparison& c, BionjVarMode mode);

// ---- row producers --------------------------------------------------------------------------------------------

// n values for taxon i: JC69 distances at j > i, 0 at j <= i.
std::vector<double> jc_distance_row_upper(const TaxonBitPlanes& planes, size_t n, uint64_t min_overlap, size_t i);
// n values for taxon i: uncorrected p at j > i (1.0 for a pair without value), 0 at j <= i.
std::vector<double> p_distance_row_upper(const TaxonBitPlanes& planes, size_t n, uint64_t min_overlap, size_t i);
struct DistanceVarianceRow {
    std::vector<double> distance, variance;
    size_t row = 0;
};
DistanceVarianceRow jc_distance_variance_row(const TaxonBitPlanes& planes, size_t n, uint64_t min_overlap,
                                             BionjVarMode mode, size_t i);
// i values: JC69 distances to taxa j < i.
std::vector<double> jc_distance_row_lower(const TaxonBitPlanes& planes, uint64_t min_overlap, size_t i);

// ---- the square store of the neighbour-joining loops -----------------------------------------------------------

// A symmetric distance matrix between the active nodes of a neighbour-joining loop, in n x n doubles for n taxa
// however many joins follow. Nodes are numbered as the loop numbers them (taxa 0 .. n-1, then one node per join);
// each active node owns one slot (a row and the matching column), and the active slots are always 0 .. m-1 for m
// active nodes, so that a whole-matrix pass is a run over contiguous rows. A join retires two nodes: the new node
// takes the slot of the first, and the last active slot moves into the slot of the second. Every value read
// through at() is the one a matrix grown by one row per join would hold; the diagonal stays +0.
class SquareDistanceStore {
public:
    static constexpr size_t kNoSlot = SIZE_MAX;
    SquareDistanceStore() = default;
    // n x n zeros (MemoryError when they would not fit).
    static Result<SquareDistanceStore> zeros(size_t n);
    // Takes over a row-major n x n symmetric matrix with a +0 diagonal (its size must be n * n).
    static SquareDistanceStore adopt(std::vector<double> rows, size_t n);

    size_t taxa() const { return n_; }
    size_t node_count() const { return slot_of_.size(); }
    size_t active_count() const { return active_; }
    size_t slot_of(size_t node) const { return slot_of_[node]; }
    size_t node_in_slot(size_t slot) const { return node_in_slot_[slot]; }
    // node_in_slot of every slot.
    const size_t* slot_nodes() const { return node_in_slot_.data(); }
    // Row of a slot: its first active_count() entries are the distances to the nodes in those slots.
    const double* slot_row(size_t slot) const { return m_.data() + slot * n_; }
    double* slot_row(size_t slot) { return m_.data() + slot * n_; }

    double at(size_t a, size_t b) const { return m_[slot_of_[a] * n_ + slot_of_[b]]; }
    void set(size_t a, size_t b, double v) {
        const size_t sa = slot_of_[a], sb = slot_of_[b];
        m_[sa * n_ + sb] = v;
        m_[sb * n_ + sa] = v;
    }

    // Retires the active nodes f and g and returns the new node u = node_count() (before the call). u takes f's
    // slot: until the caller writes them, at(u, k) reads the old at(f, k) and at(u, u) is 0. The caller writes
    // at(u, k) for every active k.
    size_t add_distance_row(size_t f, size_t g);

    // The row-major n x n contents (slots in place), for tests and hand-over.
    const std::vector<double>& raw() const { return m_; }

private:
    std::vector<double> m_;
    size_t n_ = 0, active_ = 0;
    std::vector<size_t> slot_of_, node_in_slot_;
};

// The symmetric n x n JC69 matrix of taxa 0 .. n-1 with a zero diagonal, in a store ready for joining.
Result<SquareDistanceStore> jc69_distance_matrix(const AlignmentView& aln, size_t n, uint64_t min_overlap,
                                                 const PoolRef& pool);
inline Result<SquareDistanceStore> pairwise_jc_distance_matrix(const AlignmentView& aln, size_t n,
                                                               uint64_t min_overlap, const PoolRef& pool) {
    return jc69_distance_matrix(aln, n, min_overlap, pool);
}

// Square distance and variance matrices (row-major n x n each) for BIONJ.
struct DistanceVariance {
    std::vector<double> distance, variance;
    size_t n = 0;
};
Result<DistanceVariance> fill_distance_variance(const AlignmentView& aln, size_t n, uint64_t min_overlap,
                                                const PoolRef& pool, BionjVarMode mode);

// ---- the lower-triangular store ----------------------------------------------------------------------------------

// cap_nodes (cap_nodes - 1) / 2 doubles; the distance of nodes i != j sits once at max(i,j)(max(i,j)-1)/2 +
// min(i,j). Rows n_taxa .. cap_nodes-1 are zero after the fill and belong to the joining loop.
struct LowerTriDistances {
    std::vector<double> d;
    uint64_t cap_nodes = 0;
    static size_t index(size_t i, size_t j) {
        const size_t hi = i > j ? i : j, lo = i > j ? j : i;
        return hi * (hi - 1) / 2 + lo;
    }
    double get(size_t i, size_t j) const { return d[index(i, j)]; }
    void set(size_t i, size_t j, double v) { d[index(i, j)] = v; }
};

// Fails with "invalid lower-tri capacity: ..." when cap_nodes < n_taxa, with "distance matrix size overflow" when
// cap_nodes (cap_nodes - 1) passes 64 bits, and with MemoryError when the store would not fit.
Result<LowerTriDistances> fill_lower_tri_distances(const AlignmentView& aln, size_t n_taxa, uint64_t min_overlap,
                                                   uint64_t cap_nodes, const PoolRef& pool);

}  // namespace tavrel::tree
