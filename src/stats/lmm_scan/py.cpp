// Python entry of the rotation by U'. It keeps the interpreter lock for the whole call (the workers touch only the
// borrowed arrays and their own output rows) and returns (U'X of shape (n, p), U'y of shape (n, 1)).
#include <tuple>

#include "frame/binder.hpp"
#include "stats/lmm_scan/rotate.hpp"

namespace tavrel {
namespace {

using py::ArrayRO;
using py::required;

struct LmmRotateXYWithUtF64PyArgs : LmmRotateXYWithUtF64Args {
    ArrayRO<float, 2> u_t_array;
    ArrayRO<double, 2> x_array;
    ArrayRO<double, 1> y_array;
};

Result<std::tuple<py::PyRef, py::PyRef>> lmm_rotate_x_y_with_ut_f64(LmmRotateXYWithUtF64PyArgs& a) {
    TV_ASSIGN(a.y, a.y_array.span());
    a.ut_rows = a.u_t_array.dim(0);
    a.ut_cols = a.u_t_array.dim(1);
    a.x_rows = a.x_array.dim(0);
    a.p = a.x_array.dim(1);
    // Checked before the row-major copies so that a refused call copies nothing.
    TV_TRY(check_lmm_rotate_shapes(a.y.size(), a.x_rows, a.ut_rows, a.ut_cols));
    const auto u_t = a.u_t_array.row_major();
    const auto x = a.x_array.row_major();
    a.u_t = u_t.span();
    a.x = x.span();
    TV_ASSIGN(RotatedXY r, run_lmm_rotate_x_y_with_ut_f64(a));
    const auto n = static_cast<int64_t>(r.n), p = static_cast<int64_t>(r.p);
    TV_ASSIGN(py::PyRef utx, py::adopt_array(std::move(r.utx), {n, p}));
    TV_ASSIGN(py::PyRef uty, py::adopt_array(std::move(r.uty), {n, 1}));
    return std::tuple{std::move(utx), std::move(uty)};
}

using Rot = LmmRotateXYWithUtF64PyArgs;

const py::Function lmm_rotate_x_y_with_ut_f64_fn = py::function<&lmm_rotate_x_y_with_ut_f64>(
    "lmm_rotate_x_y_with_ut_f64",
    py::params(required(&Rot::u_t_array, "u_t"), required(&Rot::x_array, "x"), required(&Rot::y_array, "y"),
               py::threads(&LmmRotateXYWithUtF64Args::threads)));

}  // namespace
}  // namespace tavrel
