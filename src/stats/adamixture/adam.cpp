// Adam steps of P and Q: the checks of the six members, the bias correction and the row update.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/checked.hpp"
#include "base/pool.hpp"
#include "stats/adamixture/admixture.hpp"

namespace tavrel::admx {

namespace {

// The names a member's messages use for its four arrays.
struct AdamNames {
    const char *x0, *x1, *m, *v;
};
// is_q selects the Q names, which the messages use.
AdamNames names_of(const AdamMember& who) {
    return who.is_q ? AdamNames{"q0", "q1", "m_q", "v_q"} : AdamNames{"p0", "p1", "m_p", "v_p"};
}

template <class T>
T pow_of(T base, T exponent) {
    if constexpr (std::is_same_v<T, float>) return std::pow(base, exponent);  // powf
    else return std::pow(base, exponent);
}

}  // namespace

// Each factor is 1/(1 − β^t). Example: β1=0.8, t=2 gives 1/0.36 ≈ 2.78. When 1 − β^t is within
// bias_zero of 0, as at t=0, the factor is 1.
template <class T>
std::pair<T, T> adam_bias_factors(T beta1, T beta2, uint64_t t) {
    // The step number as a 32-bit signed exponent, saturated instead of wrapped.
    const auto t32 = static_cast<int32_t>(std::min<uint64_t>(t, static_cast<uint64_t>(INT32_MAX)));
    const T b1t = pow_of<T>(beta1, static_cast<T>(t32));
    const T b2t = pow_of<T>(beta2, static_cast<T>(t32));
    auto factor = [](T bt) {
        const T d = T(1) - bt;
        return std::fabs(d) < Clamps<T>::bias_zero ? T(1) : T(1) / d;
    };
    return {factor(b1t), factor(b2t)};
}

template <class T>
void adam_rows(size_t rows, size_t K, const T* x, const T* y, const T* m, const T* v, T alpha, T beta1, T beta2,
               T epsilon, T c1, T c2, bool renormalise, T* x_out, T* m_out, T* v_out) {
    const T one_b1 = T(1) - beta1, one_b2 = T(1) - beta2;
    // max keeps the division defined at K=0.
    const T uniform = T(1) / static_cast<T>(std::max<size_t>(K, 1));
    // Rows are independent, so the ranges can run in any order on the pool.
    run_in_pool(PoolRef(), [&] {
        parallel_ranges(0, rows, [&](size_t lo, size_t hi) {
            for (size_t r = lo; r < hi; ++r) {
                for (size_t k = r * K, e = r * K + K; k < e; ++k) {
                    // Every input of the entry is read before any output is written (outputs may be inputs).
                    const T xv = x[k], yv = y[k], mv = m[k], vv = v[k];
                    // Example with x=0.3, y=0.5, m=v=0, β1=0.8, β2=0.88, α=0.005, t=1: c1=5 and
                    // c2≈8.33. Then d=0.2, m1=0.04 and v1=0.0048, which give a step of
                    // 0.2·0.005/0.2 = 0.005, so x1=0.305.
                    const T d = yv - xv;
                    const T m1 = one_b1 * d + beta1 * mv;
                    const T v1 = one_b2 * d * d + beta2 * vv;
                    // Each entry is clamped into [1e-5, 0.99999]; a NaN passes through unchanged.
                    const T x1 = clamp_entry(c1 * m1 * alpha / (std::sqrt(c2 * v1) + epsilon) + xv, kEntryLo<T>,
                                             kEntryHi<T>);
                    m_out[k] = m1;
                    v_out[k] = v1;
                    x_out[k] = x1;
                }
                // Only Q rows are renormalised; P rows keep their clamped entries.
                if (!renormalise) continue;
                T* row = x_out + r * K;
                T s = T(0);
                for (size_t k = 0; k < K; ++k) s = s + row[k];
                // A row sum that is zero, negative, NaN or infinite resets every entry of the row
                // to 1/K.
                if (s > T(0) && std::isfinite(s)) {
                    for (size_t k = 0; k < K; ++k) row[k] = row[k] / s;
                } else {
                    for (size_t k = 0; k < K; ++k) row[k] = uniform;
                }
            }
        }, 16);
    });
}

template <class T>
Status adam_update_new(const AdamMember& who, const Mat<const T>& x0, const Mat<const T>& x1, const Mat<const T>& m,
                       const Mat<const T>& v, const AdamHyper<T>& h, std::vector<T>& x_out, std::vector<T>& m_out,
                       std::vector<T>& v_out) {
    const AdamNames nm = names_of(who);
    auto same = [&](const Mat<const T>& a) { return a.rows == x0.rows && a.cols == x0.cols; };
    // Shapes are checked first, then contiguity in x0, x1, m, v order, then K=0, and only then are
    // the outputs allocated.
    if (!same(x1) || !same(m) || !same(v))
        return runtime_error(std::string("shape mismatch in ") + who.entry + " (" + nm.x0 + "/" + nm.x1 + "/" + nm.m +
                             "/" + nm.v + ")");
    const std::pair<const Mat<const T>*, const char*> order[] = {{&x0, nm.x0}, {&x1, nm.x1}, {&m, nm.m}, {&v, nm.v}};
    for (const auto& [a, name] : order)
        if (!a->c_contiguous()) return runtime_error(std::string(name) + " not contiguous");
    if (x0.cols == 0) return runtime_error(kKZeroText);
    const size_t n = x0.size();
    // Each output holds rows·cols entries; an allocation that is refused returns that error.
    TV_ASSIGN(x_out, try_alloc_vector<T>(n, "Adam update result"));
    TV_ASSIGN(m_out, try_alloc_vector<T>(n, "Adam update result"));
    TV_ASSIGN(v_out, try_alloc_vector<T>(n, "Adam update result"));
    const auto [c1, c2] = adam_bias_factors<T>(h.beta1, h.beta2, h.t);
    // renormalise is who.is_q, so Q rows are brought back to sum 1.
    adam_rows<T>(x0.rows, x0.cols, x0.base, x1.base, m.base, v.base, h.alpha, h.beta1, h.beta2, h.epsilon, c1, c2,
                 who.is_q, x_out.data(), m_out.data(), v_out.data());
    return {};
}

template <class T>
Status adam_update_inplace(const AdamMember& who, const Mat<T>& x0, const Mat<const T>& x1, const Mat<T>& m,
                           const Mat<T>& v, const AdamHyper<T>& h) {
    const AdamNames nm = names_of(who);
    // Unlike the new-array member, x1's contiguity is checked first, and its shape after m and v.
    if (!x1.c_contiguous()) return runtime_error(std::string(nm.x1) + " not contiguous");
    auto same = [&](const auto& a) { return a.rows == x0.rows && a.cols == x0.cols; };
    if (!same(m) || !same(v))
        return runtime_error(std::string("shape mismatch in ") + who.entry + ": " + nm.x0 + "=" +
                             shape_list_text(x0.rows, x0.cols) + ", " + nm.m + "=" + shape_list_text(m.rows, m.cols) +
                             ", " + nm.v + "=" + shape_list_text(v.rows, v.cols));
    if (!same(x1))
        return runtime_error(std::string("shape mismatch: ") + nm.x1 + "=" + shape_list_text(x1.rows, x1.cols) +
                             ", expected [" + std::to_string(x0.rows) + "," + std::to_string(x0.cols) + "]");
    const std::pair<const Mat<T>*, const char*> order[] = {{&x0, nm.x0}, {&m, nm.m}, {&v, nm.v}};
    for (const auto& [a, name] : order)
        if (!a->c_contiguous()) return runtime_error(std::string(name) + " is not contiguous");
    if (x0.cols == 0) return runtime_error(kKZeroText);
    const auto [c1, c2] = adam_bias_factors<T>(h.beta1, h.beta2, h.t);
    // Writes into x0, m and v themselves. This relies on adam_rows reading all four inputs of an
    // entry before writing any output.
    adam_rows<T>(x0.rows, x0.cols, x0.base, x1.base, m.base, v.base, h.alpha, h.beta1, h.beta2, h.epsilon, c1, c2,
                 who.is_q, x0.base, m.base, v.base);
    return {};
}

// Instantiates all four templates for both float and double.
#define TAVREL_ADMX_ADAM(T)                                                                                         \
    template std::pair<T, T> adam_bias_factors<T>(T, T, uint64_t);                                                  \
    template void adam_rows<T>(size_t, size_t, const T*, const T*, const T*, const T*, T, T, T, T, T, T, bool, T*,  \
                               T*, T*);                                                                             \
    template Status adam_update_new<T>(const AdamMember&, const Mat<const T>&, const Mat<const T>&,                 \
                                       const Mat<const T>&, const Mat<const T>&, const AdamHyper<T>&,               \
                                       std::vector<T>&, std::vector<T>&, std::vector<T>&);                          \
    template Status adam_update_inplace<T>(const AdamMember&, const Mat<T>&, const Mat<const T>&, const Mat<T>&,    \
                                           const Mat<T>&, const AdamHyper<T>&);
TAVREL_ADMX_ADAM(float)
TAVREL_ADMX_ADAM(double)
#undef TAVREL_ADMX_ADAM

}  // namespace tavrel::admx
