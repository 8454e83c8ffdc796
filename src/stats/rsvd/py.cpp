// rsvd_packed_subset: the argument checks and the result arrays under the interpreter lock; the computation runs
// without it and polls Ctrl+C on the calling thread.
#include <optional>
#include <tuple>

#include "frame/binder.hpp"
#include "frame/packed_matrix.hpp"
#include "math/bedmath/bedmath.hpp"
#include "stats/adamixture/rsvd.hpp"
#include "stats/rsvd/rsvd.hpp"

namespace tavrel::rsvd {
namespace {

using py::arg;
using py::PyRef;
using py::required;

// The call's arguments as the binder fills them; seed, power and tol keep these defaults when the
// caller leaves them out.
struct RsvdPackedSubsetArgs {
    py::ArrayRO<uint8_t, 2> packed;
    uint64_t n_samples = 0;
    uint64_t k = 0;
    // When absent, every sample is used in file order; when given, the indices are checked against
    // n_samples and repeats are kept in the result order.
    std::optional<ArrayArg<int64_t>> sample_indices;
    uint64_t seed = 42;
    uint64_t power = 5;
    float tol = 0.1f;
};

// Checks the arguments and builds the sample list under the lock, runs packed_subset_rsvd with the
// lock released, then copies its four vectors into new arrays.
Result<std::tuple<PyRef, PyRef, PyRef, PyRef>> rsvd_packed_subset(RsvdPackedSubsetArgs& a, Interaction& inter) {
    if (a.k == 0) return runtime_error(admx::kRsvdKZeroText);
    if (a.n_samples == 0) return runtime_error("n_samples must be > 0");
    if (!(a.tol > 0.0f) || !std::isfinite(a.tol)) return runtime_error(admx::kRsvdTolText);
    const uint64_t bpr = packed_bytes_per_row(a.n_samples);
    const size_t cols = a.packed.dim(1), rows = a.packed.dim(0);
    // Each row must hold exactly the packed bytes of n_samples samples, because the core reads row
    // r at packed + r·bpr.
    if (cols != bpr)
        return runtime_error("packed second dimension mismatch: got " + std::to_string(cols) + ", expected " +
                             std::to_string(bpr));
    // Without this check, zero rows would reach the core, where the scaling denominator sums to 0
    // and the call fails with a less direct message.
    if (rows == 0) return runtime_error(kPackedZeroRowsText);
    std::vector<uint64_t> samples;
    if (a.sample_indices) {
        TV_ASSIGN(samples, check_sample_indices(*a.sample_indices, a.n_samples, true));
    } else {
        TV_ASSIGN(samples, all_sample_indices(a.n_samples));
    }
    const size_t tile = admx::rsvd_tile_width();
    // The core indexes one contiguous block, so the rows are taken row-major; `in` points into
    // `packed` and `samples`, which must outlive the computation.
    const auto packed = a.packed.row_major();
    const PackedSubsetInput in{packed.data(), packed.size(), rows, cols, samples};
    TV_ASSIGN(PackedSubsetRsvdResult r, py::without_gil([&] {
                  return packed_subset_rsvd(in, a.k, a.seed, a.power, a.tol, tile, inter);
              }));
    // eigvecs has n_sel rows of c values, one row per entry of the sample list.
    const size_t n_sel = samples.size();
    auto vals = py::NewArray<float>::create({static_cast<int64_t>(r.c)});
    // A failed allocation returns the Python error already set.
    if (!vals) return py::fetch_error();
    auto vecs = py::NewArray<float>::create({static_cast<int64_t>(n_sel), static_cast<int64_t>(r.c)});
    if (!vecs) return py::fetch_error();
    auto maf = py::NewArray<float>::create({static_cast<int64_t>(rows)});
    if (!maf) return py::fetch_error();
    auto flip = py::NewArray<bool>::create({static_cast<int64_t>(rows)});
    if (!flip) return py::fetch_error();
    std::copy(r.eigvals.begin(), r.eigvals.end(), vals.data());
    std::copy(r.eigvecs.begin(), r.eigvecs.end(), vecs.data());
    std::copy(r.row_maf.begin(), r.row_maf.end(), maf.data());
    // row_flip is stored as 0/1 bytes and converted to bool element by element.
    for (size_t i = 0; i < rows; ++i) flip.data()[i] = r.row_flip[i] != 0;
    return std::tuple<PyRef, PyRef, PyRef, PyRef>(vals.take(), vecs.take(), maf.take(), flip.take());
}

constexpr const char* kRsvdPackedSubsetDoc =
    "Randomized SVD of the centred genotypes of a sample subset of a packed matrix; returns (eigvals, eigvecs, "
    "row_maf, row_flip): the leading eigenvalues of AᵀA / Σ 2·maf·(1 − maf), the sample eigenvectors in the order "
    "of sample_indices, and every row's minor-allele frequency and flip on the subset.\n\n"
    "min(k, n_sel, rows) components are returned. The interpreter lock is released during the computation and "
    "Ctrl+C interrupts it; equal inputs and seed give equal arrays for any pool size.";

// packed, n_samples and k are required; sample_indices, seed, power and tol are optional keywords.
const py::Function rsvd_packed_subset_fn = py::function<&rsvd_packed_subset>(
    "rsvd_packed_subset",
    py::params(required(&RsvdPackedSubsetArgs::packed, "packed"), required(&RsvdPackedSubsetArgs::n_samples, "n_samples"),
               required(&RsvdPackedSubsetArgs::k, "k"),
               py::array_field<py::Strided::Mark>(&RsvdPackedSubsetArgs::sample_indices, "sample_indices"),
               arg(&RsvdPackedSubsetArgs::seed, "seed"), arg(&RsvdPackedSubsetArgs::power, "power"),
               arg(&RsvdPackedSubsetArgs::tol, "tol")),
    kRsvdPackedSubsetDoc);

}  // namespace
}  // namespace tavrel::rsvd
