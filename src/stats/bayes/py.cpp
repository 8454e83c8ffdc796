// Python entries of the Bayes samplers: bayesa, bayesb, bayescpi on a dense marker matrix and their packed twins.
// Each adapter takes the arrays in logical row-major order (a view of a C-ordered array, else a copy), runs the
// module without the interpreter lock and returns the posterior as a tuple (6 items for A, 8 for B and Cπ).
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "frame/binder.hpp"
#include "stats/bayes/bayes.hpp"

namespace tavrel {
namespace {

using py::arg;
using py::ArrayRO;
using py::required;

template <class T, int ND>
using RowMajor = typename ArrayRO<T, ND>::RowMajor;

using Vec = std::vector<double>;
using TupleA = std::tuple<Vec, Vec, Vec, double, double, double>;
using TupleB = std::tuple<Vec, Vec, Vec, double, double, double, double, double>;
using TupleCpi = std::tuple<Vec, Vec, double, double, double, double, double, double>;

// The adapter inherits BayesParams, so one object binds both the parsed settings and the arrays.
// It is then passed to the runners as the BayesParams itself.
struct BayesDensePyArgs : BayesParams {
    ArrayRO<double, 1> y;
    ArrayRO<double, 2> m;
    std::optional<ArrayRO<double, 2>> x;
};

struct BayesPackedPyArgs : BayesParams {
    ArrayRO<double, 1> y;
    ArrayRO<uint8_t, 2> packed;
    uint64_t n_samples = 0;
    ArrayRO<bool, 1> row_flip;
    ArrayRO<float, 1> row_maf;
    ArrayRO<float, 1> row_mean;
    ArrayRO<float, 1> row_inv_sd;
    ArrayRO<int64_t, 1> sample_indices;
    std::optional<ArrayRO<double, 2>> x;
};

// `keep` owns the row-major data, or a view of it. The span returned in the matrix stays valid
// only while the caller's `keep` lives.
std::optional<BayesMatrix> row_major_x(const std::optional<ArrayRO<double, 2>>& x, RowMajor<double, 2>& keep) {
    if (!x) return std::nullopt;
    keep = x->row_major();
    return BayesMatrix{keep.span(), x->dim(0), x->dim(1)};
}

// The flags in logical order: a view of a contiguous array, else a copy held by `keep`.
std::span<const bool> logical_flags(const ArrayRO<bool, 1>& a, std::unique_ptr<bool[]>& keep) {
    if (a.is_c_contiguous()) return {a.data(), a.size()};
    keep.reset(new bool[a.size()]);
    for (size_t i = 0; i < a.size(); ++i) keep[i] = a(i);
    return {keep.get(), a.size()};
}

// The row-major holders are locals that outlive the synchronous without_gil call. The lambda
// therefore captures them by reference while the interpreter lock is released.
Result<BayesPosterior> run_dense(BayesModel model, const BayesDensePyArgs& a) {
    const RowMajor<double, 1> y = a.y.row_major();
    const RowMajor<double, 2> m = a.m.row_major();
    RowMajor<double, 2> x_rows;
    const std::optional<BayesMatrix> x = row_major_x(a.x, x_rows);
    const BayesMatrix mm{m.span(), a.m.dim(0), a.m.dim(1)};
    // `a` is passed as its BayesParams base.
    return py::without_gil([&] { return run_bayes_dense(model, y.span(), mm, x, a); });
}

Result<BayesPosterior> run_packed(BayesModel model, const BayesPackedPyArgs& a) {
    const RowMajor<double, 1> y = a.y.row_major();
    const RowMajor<uint8_t, 2> packed = a.packed.row_major();
    std::unique_ptr<bool[]> flip_copy;
    const RowMajor<float, 1> maf = a.row_maf.row_major();
    const RowMajor<float, 1> mean = a.row_mean.row_major();
    const RowMajor<float, 1> inv_sd = a.row_inv_sd.row_major();
    RowMajor<double, 2> x_rows;
    BayesPackedInput in;
    in.y = y.span();
    in.packed = packed.span();
    in.rows = a.packed.dim(0);
    // The second dimension is passed through unchanged. run_bayes_packed compares it with
    // packed_bytes_per_row(n_samples).
    in.width = a.packed.dim(1);
    in.n_samples = a.n_samples;
    in.row_flip = logical_flags(a.row_flip, flip_copy);
    in.row_maf = maf.span();
    in.row_mean = mean.span();
    in.row_inv_sd = inv_sd.span();
    // Sample indices are never copied. A non-contiguous array leaves the field empty, and
    // run_bayes_packed then raises TypeError.
    if (a.sample_indices.is_c_contiguous())
        in.sample_indices = std::span<const int64_t>(a.sample_indices.data(), a.sample_indices.size());
    in.x = row_major_x(a.x, x_rows);
    return py::without_gil([&] { return run_bayes_packed(model, in, a); });
}

// The vectors are moved out, which consumes the posterior. A and B return per-marker var_b_mean.
TupleA tuple_a(BayesPosterior&& r) {
    return {std::move(r.beta_mean), std::move(r.b_mean), std::move(r.var_b_mean), r.var_e_mean, r.h2_mean, r.h2_var};
}
TupleB tuple_b(BayesPosterior&& r) {
    return {std::move(r.beta_mean), std::move(r.b_mean), std::move(r.var_b_mean), r.var_e_mean, r.h2_mean,
            r.h2_var,  r.pi_mean,  r.n_in_mean};
}
// Cπ returns the single var_b_common_mean in place of a per-marker variance vector.
TupleCpi tuple_cpi(BayesPosterior&& r) {
    return {std::move(r.beta_mean), std::move(r.b_mean), r.var_b_common_mean, r.var_e_mean, r.h2_mean,
            r.h2_var,  r.pi_mean,  r.n_in_mean};
}

// TV_ASSIGN returns any error from the run before the tuple is built.
Result<TupleA> bayesa(BayesDensePyArgs& a) {
    TV_ASSIGN(BayesPosterior r, run_dense(BayesModel::A, a));
    return tuple_a(std::move(r));
}
Result<TupleB> bayesb(BayesDensePyArgs& a) {
    TV_ASSIGN(BayesPosterior r, run_dense(BayesModel::B, a));
    return tuple_b(std::move(r));
}
Result<TupleCpi> bayescpi(BayesDensePyArgs& a) {
    TV_ASSIGN(BayesPosterior r, run_dense(BayesModel::Cpi, a));
    return tuple_cpi(std::move(r));
}
Result<TupleA> bayesa_packed(BayesPackedPyArgs& a) {
    TV_ASSIGN(BayesPosterior r, run_packed(BayesModel::A, a));
    return tuple_a(std::move(r));
}
Result<TupleB> bayesb_packed(BayesPackedPyArgs& a) {
    TV_ASSIGN(BayesPosterior r, run_packed(BayesModel::B, a));
    return tuple_b(std::move(r));
}
Result<TupleCpi> bayescpi_packed(BayesPackedPyArgs& a) {
    TV_ASSIGN(BayesPosterior r, run_packed(BayesModel::Cpi, a));
    return tuple_cpi(std::move(r));
}

// ---- tables ---------------------------------------------------------------------------------------------------

using D = BayesDensePyArgs;
using K = BayesPackedPyArgs;
using P = BayesParams;

// Every entry shares these chain settings, and each appears once in every table.
constexpr auto kChainParams = py::params(arg(&P::n_iter, "n_iter"), arg(&P::burnin, "burnin"),
                                         arg(&P::thin, "thin"), arg(&P::r2, "r2"), arg(&P::df0_b, "df0_b"));
constexpr auto kScaleParams = py::params(arg(&P::shape0, "shape0"), arg(&P::rate0, "rate0"));
constexpr auto kMixtureParams = py::params(arg(&P::prob_in, "prob_in"), arg(&P::counts, "counts"));
constexpr auto kResidualParams = py::params(arg(&P::df0_e, "df0_e"), arg(&P::s0_e, "s0_e"));
// y and m are required, while x is optional. With no x, the entry code uses an intercept column of
// ones.
constexpr auto kDenseHead = py::params(required(&D::y, "y"), required(&D::m, "m"), arg(&D::x, "x"), kChainParams);
constexpr auto kPackedHead =
    py::params(required(&K::y, "y"), required(&K::packed, "packed"), required(&K::n_samples, "n_samples"),
               required(&K::row_flip, "row_flip"), required(&K::row_maf, "row_maf"),
               required(&K::row_mean, "row_mean"), required(&K::row_inv_sd, "row_inv_sd"),
               required(&K::sample_indices, "sample_indices"), arg(&K::x, "x"), kChainParams);

// Only the A entries bind min_abs_beta, and the dense A entry takes no mixture settings.
const py::Function bayesa_fn = py::function<&bayesa>(
    "bayesa", py::params(kDenseHead, kScaleParams, arg(&P::s0_b, "s0_b"), kResidualParams,
                         arg(&P::min_abs_beta, "min_abs_beta"), arg(&P::seed, "seed")));
const py::Function bayesb_fn = py::function<&bayesb>(
    "bayesb", py::params(kDenseHead, kScaleParams, arg(&P::s0_b, "s0_b"), kMixtureParams, kResidualParams,
                         arg(&P::seed, "seed")));
// Cπ has no scale settings, so shape0 and rate0 are not accepted.
const py::Function bayescpi_fn = py::function<&bayescpi>(
    "bayescpi",
    py::params(kDenseHead, arg(&P::s0_b, "s0_b"), kMixtureParams, kResidualParams, arg(&P::seed, "seed")));
// The packed entries add a thread count, which run_bayes_packed turns into a pool.
const py::Function bayesa_packed_fn = py::function<&bayesa_packed>(
    "bayesa_packed", py::params(kPackedHead, kScaleParams, arg(&P::s0_b, "s0_b"), kResidualParams,
                                arg(&P::min_abs_beta, "min_abs_beta"), py::threads(&P::threads),
                                arg(&P::seed, "seed")));
const py::Function bayesb_packed_fn = py::function<&bayesb_packed>(
    "bayesb_packed", py::params(kPackedHead, kScaleParams, arg(&P::s0_b, "s0_b"), kMixtureParams, kResidualParams,
                                py::threads(&P::threads), arg(&P::seed, "seed")));
const py::Function bayescpi_packed_fn = py::function<&bayescpi_packed>(
    "bayescpi_packed", py::params(kPackedHead, arg(&P::s0_b, "s0_b"), kMixtureParams, kResidualParams,
                                  py::threads(&P::threads), arg(&P::seed, "seed")));

}  // namespace
}  // namespace tavrel
