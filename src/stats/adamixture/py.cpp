// Python entries of the admixture family. Every entry keeps the interpreter lock for the whole call (the numeric
// loops run on the default pool while the calling thread waits), reports no progress and never polls for Ctrl+C.
// Every failed check is a RuntimeError.
//
// Written arrays are writable borrows: a read-only output, or an output overlapping another argument, is refused by
// the borrow registry before anything is read or written. The identical arrays the entries allow (p_em given as p,
// q_em as q, y_out as omega, any two arrays of an in-place Adam member) are bound late and become one writable
// borrow (py::borrow_together).
#include <optional>
#include <tuple>

#include "base/checked.hpp"
#include "base/pool.hpp"
#include "frame/binder.hpp"
#include "stats/adamixture/admixture.hpp"

namespace tavrel::admx {
namespace {

using py::Access;
using py::arg;
using py::required;
using py::PyRef;

using GArray = py::ArrayRO<uint8_t, 2>;
template <class T>
using In = py::ArrayRO<T, 2>;
template <class T>
using Out = py::ArrayRW<T, 2>;
template <class T, Access A>
using Late = py::LateArray<T, 2, A>;

// Builds the genotype view straight over the borrowed uint8 array: data pointer, G rows (dim 0), G
// cols (dim 1) and both strides in bytes, so a strided NumPy array is described as it lies rather
// than repacked.
GenoView geno(const GArray& g) {
    return GenoView{g.data(), g.dim(0), g.dim(1), g.stride_bytes(0), g.stride_bytes(1)};
}
// Works for read-only and writable arrays alike and always yields a const matrix view; strides
// stay in bytes, as in geno.
template <class T, Access A>
Mat<const T> view(const py::NdArray<T, 2, A>& a) {
    return Mat<const T>{a.data(), a.dim(0), a.dim(1), a.stride_bytes(0), a.stride_bytes(1)};
}
// Accepts only Writable arrays, so a read-only borrow cannot be turned into a mutable view: that
// mistake fails to compile.
template <class T>
Mat<T> view_rw(const py::NdArray<T, 2, Access::Writable>& a) {
    return Mat<T>{a.data(), a.dim(0), a.dim(1), a.stride_bytes(0), a.stride_bytes(1)};
}
// The one-dimensional counterpart, used here only for f, whose contiguity the in-place products
// check through it.
template <class T, Access A>
Vec<const T> view1(const py::NdArray<T, 1, A>& a) {
    return Vec<const T>{a.data(), a.dim(0), a.stride_bytes(0)};
}

// Hands the vector to Python as a rows × cols array; v must hold exactly rows·cols elements, e.g.
// m = 1000, K = 3 needs 3000.
template <class T>
Result<PyRef> matrix_result(std::vector<T>&& v, size_t rows, size_t cols) {
    return py::adopt_array(std::move(v), {static_cast<int64_t>(rows), static_cast<int64_t>(cols)});
}

// ---- EM steps ---------------------------------------------------------------------------------------------------

struct EmStepArgs {
    GArray g;
    In<double> p, q;
};

// Allocating EM step: check_em_arrays sees null outputs, so only G, p and q are checked. K comes
// from p's columns, P_EM is G rows × K and Q_EM is G cols × K, both returned as new arrays.
Result<std::tuple<PyRef, PyRef>> admx_em_step(EmStepArgs& a) {
    const GenoView g = geno(a.g);
    const Mat<const double> p = view(a.p), q = view(a.q);
    TV_TRY(check_em_arrays<double>(g, p, q, nullptr, nullptr));
    const size_t m = g.rows, n = g.cols, K = p.cols;
    // buffer_elems forms the product with an overflow check before anything is allocated; a
    // failure there becomes the RuntimeError and no memory is taken.
    TV_ASSIGN(size_t mk, buffer_elems(m, K, "admx_em_step P_EM"));
    TV_ASSIGN(size_t nk, buffer_elems(n, K, "admx_em_step Q_EM"));
    TV_ASSIGN(std::vector<double> p_em, try_alloc_vector<double>(mk, "admx_em_step P_EM"));
    TV_ASSIGN(std::vector<double> q_em, try_alloc_vector<double>(nk, "admx_em_step Q_EM"));
    TV_TRY(em_step_f64(g, p.flat(), q.flat(), K, p_em, q_em));
    TV_ASSIGN(PyRef pr, matrix_result(std::move(p_em), m, K));
    TV_ASSIGN(PyRef qr, matrix_result(std::move(q_em), n, K));
    return std::tuple<PyRef, PyRef>(std::move(pr), std::move(qr));
}

// The arrays are late so that p_em may be the very array given as p, and q_em the one given as q.
template <class T>
struct EmInplaceArgs {
    GArray g;
    Late<T, Access::ReadOnly> p, q;
    Late<T, Access::Writable> p_em, q_em;
};

// The two joins come first: the late arrays are bound here, and an identical pair becomes one
// writable borrow. Any view taken before this point would have no bound array behind it.
Status admx_em_step_inplace(EmInplaceArgs<double>& a) {
    py::borrow_together(a.p, a.p_em);
    py::borrow_together(a.q, a.q_em);
    const GenoView g = geno(a.g);
    const Mat<double> pe = view_rw(a.p_em), qe = view_rw(a.q_em);
    // This time the outputs are handed to the check as well, so their shapes are validated before
    // the step writes into them.
    TV_TRY(check_em_arrays<double>(g, view(a.p), view(a.q), &pe, &qe));
    // K is read from p's column count, the same K the check has just matched against the other
    // arrays.
    return em_step_f64(g, view(a.p).flat(), view(a.q).flat(), a.p.dim(1), pe.flat(), qe.flat());
}

// The single-precision in-place step also takes an optional tile width over the samples.
struct EmInplaceF32Args : EmInplaceArgs<float> {
    std::optional<uint64_t> tile_cols;
};

Status admx_em_step_inplace_f32(EmInplaceF32Args& a) {
    py::borrow_together(a.p, a.p_em);
    py::borrow_together(a.q, a.q_em);
    const GenoView g = geno(a.g);
    const Mat<float> pe = view_rw(a.p_em), qe = view_rw(a.q_em);
    TV_TRY(check_em_arrays<float>(g, view(a.p), view(a.q), &pe, &qe));
    const size_t n = g.cols, K = a.p.dim(1);
    // An absent tile_cols means one tile spanning every sample, e.g. n = 500 gives tile 500.
    const size_t tile = a.tile_cols ? static_cast<size_t>(*a.tile_cols) : n;
    // Scratch for the step: counts holds n floats and sums n·K floats. nk is computed with
    // overflow checking first so that n·K cannot wrap before the allocation.
    TV_ASSIGN(size_t nk, buffer_elems(n, K, "EM step sample totals"));
    TV_ASSIGN(std::vector<float> counts, try_alloc_vector<float>(n, "EM step sample totals"));
    TV_ASSIGN(std::vector<float> sums, try_alloc_vector<float>(nk, "EM step sample totals"));
    return em_step_into_f32(g, view(a.p).flat(), view(a.q).flat(), pe.flat(), qe.flat(), counts, sums, tile);
}

// ---- likelihood and metrics ---------------------------------------------------------------------------------------

template <class T>
struct LoglikArgs {
    GArray g;
    In<T> p, q;
};
// No shape check is made in this entry; the views go straight to the likelihood routine.
Result<double> admx_loglikelihood(LoglikArgs<double>& a) {
    return loglikelihood_f64(geno(a.g), view(a.p), view(a.q));
}
Result<double> admx_loglikelihood_f32(LoglikArgs<float>& a) {
    return loglikelihood_f32(geno(a.g), view(a.p), view(a.q));
}

// One argument pair shared by the KL divergence and both RMSE entries.
template <class T>
struct PairArgs {
    In<T> q1, q2;
};
Result<double> admx_kl_divergence(PairArgs<double>& a) { return kl_divergence(view(a.q1), view(a.q2)); }
Result<double> admx_rmse_f32(PairArgs<float>& a) { return rmse_f32(view(a.q1), view(a.q2)); }
Result<double> admx_rmse_f64(PairArgs<double>& a) { return rmse_f64(view(a.q1), view(a.q2)); }

struct MapPArgs {
    In<float> p;
};
struct MapQArgs {
    In<float> q;
};
// Map is fixed at compile time. The output buffer has exactly v.size() floats and Map writes
// through a raw pointer into it, so the result has the input's shape, rows × cols, laid out
// densely.
template <void (*Map)(const Mat<const float>&, float*)>
Result<PyRef> mapped(const In<float>& x) {
    const Mat<const float> v = view(x);
    TV_ASSIGN(std::vector<float> out, try_alloc_vector<float>(v.size(), "clamped matrix"));
    Map(v, out.data());
    return matrix_result(std::move(out), v.rows, v.cols);
}
Result<PyRef> admx_map_p_f32(MapPArgs& a) { return mapped<&map_p_f32>(a.p); }
Result<PyRef> admx_map_q_f32(MapQArgs& a) { return mapped<&map_q_f32>(a.q); }

struct AlleleFrequencyArgs {
    GArray g;
};
// Returns one float per G row, handed over without a shape.
Result<PyRef> admx_allele_frequency(AlleleFrequencyArgs& a) {
    const GenoView g = geno(a.g);
    TV_ASSIGN(std::vector<float> out, try_alloc_vector<float>(g.rows, "allele frequencies"));
    allele_frequency(g, out.data());
    return py::adopt_array(std::move(out));
}

// ---- Adam -------------------------------------------------------------------------------------------------------

template <class T>
struct AdamScalars {
    // The zero defaults are never seen from Python: adam_params marks all five scalars required.
    T alpha = 0, beta1 = 0, beta2 = 0, epsilon = 0;
    uint64_t t = 0;
    // Packs the scalars in the order AdamHyper expects: alpha, beta1, beta2, epsilon, then t.
    AdamHyper<T> hyper() const { return AdamHyper<T>{alpha, beta1, beta2, epsilon, t}; }
};

template <class T>
struct AdamNewArgs : AdamScalars<T> {
    In<T> x0, x1, m, v;
};

// adam_update_new fills x, m and v. All three results take x0's shape, so the update must produce
// exactly that many elements in each.
template <class T>
Result<std::tuple<PyRef, PyRef, PyRef>> adam_new(const AdamMember& who, AdamNewArgs<T>& a) {
    std::vector<T> x, m, v;
    TV_TRY(adam_update_new<T>(who, view(a.x0), view(a.x1), view(a.m), view(a.v), a.hyper(), x, m, v));
    const size_t rows = a.x0.dim(0), cols = a.x0.dim(1);
    TV_ASSIGN(PyRef xr, matrix_result(std::move(x), rows, cols));
    TV_ASSIGN(PyRef mr, matrix_result(std::move(m), rows, cols));
    TV_ASSIGN(PyRef vr, matrix_result(std::move(v), rows, cols));
    return std::tuple<PyRef, PyRef, PyRef>(std::move(xr), std::move(mr), std::move(vr));
}
Result<std::tuple<PyRef, PyRef, PyRef>> admx_adam_update_p(AdamNewArgs<double>& a) {
    // The second member of the AdamMember is false for every p entry and true for every q entry.
    return adam_new<double>({"admx_adam_update_p", false}, a);
}
Result<std::tuple<PyRef, PyRef, PyRef>> admx_adam_update_q(AdamNewArgs<double>& a) {
    return adam_new<double>({"admx_adam_update_q", true}, a);
}

// x0, m and v are written in place and x1 is only read; all four are late so that identical arrays
// can be joined.
template <class T>
struct AdamInplaceArgs : AdamScalars<T> {
    Late<T, Access::Writable> x0;
    Late<T, Access::ReadOnly> x1;
    Late<T, Access::Writable> m, v;
};

template <class T>
Status adam_inplace(const AdamMember& who, AdamInplaceArgs<T>& a) {
    // Any two of the four may be one and the same array. They are joined before the views are
    // taken, for the same reason as in the EM step.
    py::borrow_together(a.x0, a.x1, a.m, a.v);
    return adam_update_inplace<T>(who, view_rw(a.x0), view(a.x1), view_rw(a.m), view_rw(a.v), a.hyper());
}
Status admx_adam_update_p_inplace(AdamInplaceArgs<double>& a) {
    return adam_inplace<double>({"admx_adam_update_p_inplace", false}, a);
}
Status admx_adam_update_q_inplace(AdamInplaceArgs<double>& a) {
    return adam_inplace<double>({"admx_adam_update_q_inplace", true}, a);
}
Status admx_adam_update_p_inplace_f32(AdamInplaceArgs<float>& a) {
    return adam_inplace<float>({"admx_adam_update_p_inplace_f32", false}, a);
}
Status admx_adam_update_q_inplace_f32(AdamInplaceArgs<float>& a) {
    return adam_inplace<float>({"admx_adam_update_q_inplace_f32", true}, a);
}

// ---- optimiser --------------------------------------------------------------------------------------------------

struct AdamOptimizeArgs : OptimizeSettings {
    GArray g;
    In<float> p0, q0;
};

// The whole argument struct is passed as its OptimizeSettings base. P is p0 rows × K and Q is q0
// rows × K, where K is p0's column count.
Result<std::tuple<PyRef, PyRef, double, uint64_t>> admx_adam_optimize_f32(AdamOptimizeArgs& a) {
    TV_ASSIGN(OptimizeResult r, adam_optimize_f32(geno(a.g), view(a.p0), view(a.q0), a));
    const size_t K = a.p0.dim(1);
    TV_ASSIGN(PyRef p, matrix_result(std::move(r.p), a.p0.dim(0), K));
    TV_ASSIGN(PyRef q, matrix_result(std::move(r.q), a.q0.dim(0), K));
    return std::tuple<PyRef, PyRef, double, uint64_t>(std::move(p), std::move(q), r.loglik, r.iterations);
}

// ---- sketch products --------------------------------------------------------------------------------------------

struct ProductArgs {
    GArray g;
    In<float> omega;
    py::ArrayRO<float, 1> f;
};

// A·omega: omega must be (G cols) × k and f must have G-rows entries. For example, G 1000 × 200
// and omega 200 × 10 give a 1000 × 10 result.
Result<PyRef> admx_multiply_a_omega(ProductArgs& a) {
    const GenoView g = geno(a.g);
    const size_t k = a.omega.dim(1);
    if (a.omega.dim(0) != g.cols)
        return runtime_error("shape mismatch: G is (" + std::to_string(g.rows) + "," + std::to_string(g.cols) +
                             "), omega is (" + std::to_string(a.omega.dim(0)) + "," + std::to_string(k) +
                             "), expected omega rows == G cols");
    if (a.f.dim(0) != g.rows) return runtime_error(length_mismatch_text("f", a.f.dim(0), g.rows));
    // omega and f are taken in row-major form so the product can read them as flat spans whatever
    // their strides were.
    const auto omega = a.omega.row_major();
    const auto f = a.f.row_major();
    TV_ASSIGN(size_t elems, buffer_elems(g.rows, k, "sketch product"));
    TV_ASSIGN(std::vector<float> out, try_alloc_vector<float>(elems, "sketch product"));
    TV_TRY(a_omega_into(g, omega.span(), f.span(), out, k));
    return matrix_result(std::move(out), g.rows, k);
}

// Aᵀ·omega: here omega must be (G rows) × k and the result is (G cols) × k. f is still indexed by
// G rows.
Result<PyRef> admx_multiply_at_omega(ProductArgs& a) {
    const GenoView g = geno(a.g);
    const size_t k = a.omega.dim(1);
    if (a.omega.dim(0) != g.rows)
        return runtime_error("shape mismatch: G is (" + std::to_string(g.rows) + "," + std::to_string(g.cols) +
                             "), omega is (" + std::to_string(a.omega.dim(0)) + "," + std::to_string(k) +
                             "), expected omega rows == G rows");
    if (a.f.dim(0) != g.rows) return runtime_error(length_mismatch_text("f", a.f.dim(0), g.rows));
    const auto omega = a.omega.row_major();
    const auto f = a.f.row_major();
    TV_ASSIGN(size_t elems, buffer_elems(g.cols, k, "sketch product"));
    TV_ASSIGN(std::vector<float> out, try_alloc_vector<float>(elems, "sketch product"));
    TV_TRY(at_omega_into(g, omega.span(), f.span(), out, k));
    return matrix_result(std::move(out), g.cols, k);
}

// The flat views of the in-place products (their layouts checked first).
std::span<const float> flat_in(const In<float>& a) { return {a.data(), a.size()}; }
// The flat span covers f.size() elements from its data pointer, which matches only a contiguous f;
// the callers check contiguity first.
std::span<const float> flat_f(const py::ArrayRO<float, 1>& f) { return {f.data(), f.size()}; }
// data() is const for either access. Every caller passes only writable outputs (out, y_out,
// g_small_out), so removing const here writes only through writable borrows.
template <Access A>
std::span<float> flat_out(const py::NdArray<float, 2, A>& a) {
    return {const_cast<float*>(a.data()), a.size()};
}

// The in-place products add a writable out array to the product arguments.
struct AOmegaInplaceArgs : ProductArgs {
    Out<float> out;
};

// The flat spans assume dense row-major data, so the layouts are checked before the spans are
// built. In this entry k is taken from omega's column count.
Status admx_multiply_a_omega_inplace(AOmegaInplaceArgs& a) {
    if (!view_rw(a.out).c_contiguous()) return runtime_error(kOutNotContiguousText);
    if (!view(a.omega).c_contiguous()) return runtime_error(kOmegaNotContiguousText);
    if (!view1(a.f).contiguous()) return runtime_error(kFNotContiguousText);
    return a_omega_into(geno(a.g), flat_in(a.omega), flat_f(a.f), flat_out(a.out), a.omega.dim(1));
}

// Aᵀ·omega in place, with an optional tile width.
struct AtOmegaInplaceArgs : AOmegaInplaceArgs {
    std::optional<uint64_t> tile_cols;
};

// An absent tile_cols falls back to kDefaultProductTile; a given value is used unchanged,
// including 0.
size_t product_tile(const std::optional<uint64_t>& tile_cols) {
    return tile_cols ? static_cast<size_t>(*tile_cols) : kDefaultProductTile;
}

// G rows must equal omega rows; this is checked before any layout check.
Status admx_multiply_at_omega_inplace(AtOmegaInplaceArgs& a) {
    const GenoView g = geno(a.g);
    if (g.rows != a.omega.dim(0))
        return runtime_error("shape mismatch: G rows=" + std::to_string(g.rows) +
                             ", omega rows=" + std::to_string(a.omega.dim(0)));
    if (!view_rw(a.out).c_contiguous()) return runtime_error(kOutNotContiguousText);
    if (!view(a.omega).c_contiguous()) return runtime_error(kOmegaNotContiguousText);
    if (!view1(a.f).contiguous()) return runtime_error(kFNotContiguousText);
    return at_omega_tiled_into(g, flat_in(a.omega), flat_f(a.f), flat_out(a.out), a.omega.dim(1),
                               product_tile(a.tile_cols));
}

// omega and y_out are late so that y_out may be the very array given as omega.
struct PowerStepArgs {
    GArray g;
    Late<float, Access::ReadOnly> omega;
    py::ArrayRO<float, 1> f;
    Late<float, Access::Writable> y_out;
    Out<float> g_small_out;
    std::optional<uint64_t> tile_cols;
};

// The join comes first, then the outputs' layouts, then the inputs'. The omega span is built
// directly from the bound late array.
Status admx_rsvd_power_step_inplace(PowerStepArgs& a) {
    py::borrow_together(a.omega, a.y_out);
    if (!view_rw(a.g_small_out).c_contiguous()) return runtime_error(kGSmallNotContiguousText);
    if (!view_rw(a.y_out).c_contiguous()) return runtime_error(kYOutNotContiguousText);
    if (!view(a.omega).c_contiguous()) return runtime_error(kOmegaNotContiguousText);
    if (!view1(a.f).contiguous()) return runtime_error(kFNotContiguousText);
    return power_step_into(geno(a.g), {a.omega.data(), a.omega.size()}, flat_f(a.f), flat_out(a.y_out),
                           flat_out(a.g_small_out), a.omega.dim(1), product_tile(a.tile_cols));
}

// ---- pool -------------------------------------------------------------------------------------------------------

struct SetThreadsArgs {
    // Required from Python, so the default of 0 is never used.
    uint64_t threads = 0;
};

// Zero is refused with a RuntimeError. Any other count is passed on, and the outcome of creating
// the pool is discarded.
Status admx_set_threads(const SetThreadsArgs& a) {
    if (a.threads == 0) return runtime_error(kSetThreadsZeroText);
    // A pool that exists already, or threads the system cannot start, leave the default pool as it is: silently.
    (void)create_default_pool(a.threads);
    return {};
}

// ---- the table --------------------------------------------------------------------------------------------------

constexpr const char* kOptimizeDoc =
    "Fits P and Q by EM steps accelerated with Adam, in single precision; returns (P, Q, loglik, iterations).\n\n"
    "The interpreter lock is held for the whole run and Ctrl+C is not checked: a long fit cannot be interrupted.";
constexpr const char* kSetThreadsDoc =
    "Creates the default worker pool with `threads` threads in all, if it does not exist yet; otherwise (or when "
    "the\nsystem cannot start them) does nothing.";

// The argument names follow is_q: p0, p1, m_p, v_p for p and q0, q1, m_q, v_q for q. All nine
// arguments are required. Both the allocating and the in-place argument types fit because they
// share member names.
template <class A>
auto adam_params(bool is_q) {
    const char* n0 = is_q ? "q0" : "p0";
    const char* n1 = is_q ? "q1" : "p1";
    const char* nm = is_q ? "m_q" : "m_p";
    const char* nv = is_q ? "v_q" : "v_p";
    return py::params(required(&A::x0, n0), required(&A::x1, n1), required(&A::m, nm), required(&A::v, nv),
                      required(&A::alpha, "alpha"), required(&A::beta1, "beta1"), required(&A::beta2, "beta2"),
                      required(&A::epsilon, "epsilon"), required(&A::t, "t"));
}

// G, omega and f, each required, in that order. The five product and power-step entries reuse this
// set, nesting it inside their own parameter lists.
template <class A>
constexpr auto g_omega_f() {
    return py::params(required(&A::g, "g"), required(&A::omega, "omega"), required(&A::f, "f"));
}

const py::Function admx_multiply_at_omega_fn =
    py::function<&admx_multiply_at_omega>("admx_multiply_at_omega", g_omega_f<ProductArgs>());
const py::Function admx_multiply_a_omega_fn =
    py::function<&admx_multiply_a_omega>("admx_multiply_a_omega", g_omega_f<ProductArgs>());
// tile_cols is declared with arg rather than required, so Python may leave it out and it stays
// nullopt.
const py::Function admx_multiply_at_omega_inplace_fn = py::function<&admx_multiply_at_omega_inplace>(
    "admx_multiply_at_omega_inplace",
    py::params(g_omega_f<AtOmegaInplaceArgs>(), required(&AtOmegaInplaceArgs::out, "out"),
               arg(&AtOmegaInplaceArgs::tile_cols, "tile_cols")));
const py::Function admx_multiply_a_omega_inplace_fn = py::function<&admx_multiply_a_omega_inplace>(
    "admx_multiply_a_omega_inplace",
    py::params(g_omega_f<AOmegaInplaceArgs>(), required(&AOmegaInplaceArgs::out, "out")));
const py::Function admx_rsvd_power_step_inplace_fn = py::function<&admx_rsvd_power_step_inplace>(
    "admx_rsvd_power_step_inplace",
    py::params(g_omega_f<PowerStepArgs>(), required(&PowerStepArgs::y_out, "y_out"),
               required(&PowerStepArgs::g_small_out, "g_small_out"), arg(&PowerStepArgs::tile_cols, "tile_cols")));
const py::Function admx_allele_frequency_fn = py::function<&admx_allele_frequency>(
    "admx_allele_frequency", py::params(required(&AlleleFrequencyArgs::g, "g")));
const py::Function admx_loglikelihood_fn = py::function<&admx_loglikelihood>(
    "admx_loglikelihood", py::params(required(&LoglikArgs<double>::g, "g"), required(&LoglikArgs<double>::p, "p"),
                                     required(&LoglikArgs<double>::q, "q")));
const py::Function admx_loglikelihood_f32_fn = py::function<&admx_loglikelihood_f32>(
    "admx_loglikelihood_f32", py::params(required(&LoglikArgs<float>::g, "g"), required(&LoglikArgs<float>::p, "p"),
                                         required(&LoglikArgs<float>::q, "q")));
const py::Function admx_rmse_f32_fn = py::function<&admx_rmse_f32>(
    "admx_rmse_f32", py::params(required(&PairArgs<float>::q1, "q1"), required(&PairArgs<float>::q2, "q2")));
const py::Function admx_rmse_f64_fn = py::function<&admx_rmse_f64>(
    "admx_rmse_f64", py::params(required(&PairArgs<double>::q1, "q1"), required(&PairArgs<double>::q2, "q2")));
const py::Function admx_kl_divergence_fn = py::function<&admx_kl_divergence>(
    "admx_kl_divergence", py::params(required(&PairArgs<double>::q1, "q1"), required(&PairArgs<double>::q2, "q2")));
const py::Function admx_map_q_f32_fn =
    py::function<&admx_map_q_f32>("admx_map_q_f32", py::params(required(&MapQArgs::q, "q")));
const py::Function admx_map_p_f32_fn =
    py::function<&admx_map_p_f32>("admx_map_p_f32", py::params(required(&MapPArgs::p, "p")));
const py::Function admx_em_step_fn = py::function<&admx_em_step>(
    "admx_em_step", py::params(required(&EmStepArgs::g, "g"), required(&EmStepArgs::p, "p"),
                               required(&EmStepArgs::q, "q")));
const py::Function admx_em_step_inplace_fn = py::function<&admx_em_step_inplace>(
    "admx_em_step_inplace",
    py::params(required(&EmInplaceArgs<double>::g, "g"), required(&EmInplaceArgs<double>::p, "p"),
               required(&EmInplaceArgs<double>::q, "q"), required(&EmInplaceArgs<double>::p_em, "p_em"),
               required(&EmInplaceArgs<double>::q_em, "q_em")));
const py::Function admx_em_step_inplace_f32_fn = py::function<&admx_em_step_inplace_f32>(
    "admx_em_step_inplace_f32",
    py::params(required(&EmInplaceF32Args::g, "g"), required(&EmInplaceF32Args::p, "p"),
               required(&EmInplaceF32Args::q, "q"), required(&EmInplaceF32Args::p_em, "p_em"),
               required(&EmInplaceF32Args::q_em, "q_em"), arg(&EmInplaceF32Args::tile_cols, "tile_cols")));
const py::Function admx_adam_update_p_fn =
    py::function<&admx_adam_update_p>("admx_adam_update_p", adam_params<AdamNewArgs<double>>(false));
const py::Function admx_adam_update_q_fn =
    py::function<&admx_adam_update_q>("admx_adam_update_q", adam_params<AdamNewArgs<double>>(true));
const py::Function admx_adam_update_p_inplace_fn = py::function<&admx_adam_update_p_inplace>(
    "admx_adam_update_p_inplace", adam_params<AdamInplaceArgs<double>>(false));
const py::Function admx_adam_update_q_inplace_fn = py::function<&admx_adam_update_q_inplace>(
    "admx_adam_update_q_inplace", adam_params<AdamInplaceArgs<double>>(true));
const py::Function admx_adam_update_p_inplace_f32_fn = py::function<&admx_adam_update_p_inplace_f32>(
    "admx_adam_update_p_inplace_f32", adam_params<AdamInplaceArgs<float>>(false));
const py::Function admx_adam_update_q_inplace_f32_fn = py::function<&admx_adam_update_q_inplace_f32>(
    "admx_adam_update_q_inplace_f32", adam_params<AdamInplaceArgs<float>>(true));
// Only g, p0 and q0 are required. The optimiser settings left out by the caller keep the values
// OptimizeSettings gives them.
const py::Function admx_adam_optimize_f32_fn = py::function<&admx_adam_optimize_f32>(
    "admx_adam_optimize_f32",
    py::params(required(&AdamOptimizeArgs::g, "g"), required(&AdamOptimizeArgs::p0, "p0"),
               required(&AdamOptimizeArgs::q0, "q0"), arg(&AdamOptimizeArgs::lr, "lr"),
               arg(&AdamOptimizeArgs::beta1, "beta1"), arg(&AdamOptimizeArgs::beta2, "beta2"),
               arg(&AdamOptimizeArgs::epsilon, "epsilon"), arg(&AdamOptimizeArgs::max_iter, "max_iter"),
               arg(&AdamOptimizeArgs::check_every, "check_every"), arg(&AdamOptimizeArgs::lr_decay, "lr_decay"),
               arg(&AdamOptimizeArgs::min_lr, "min_lr"), arg(&AdamOptimizeArgs::tile_cols, "tile_cols")),
    kOptimizeDoc);
// The only entries given a docstring are this one and the optimiser.
const py::Function admx_set_threads_fn = py::function<&admx_set_threads>(
    "admx_set_threads", py::params(required(&SetThreadsArgs::threads, "threads")), kSetThreadsDoc);

}  // namespace
}  // namespace tavrel::admx
