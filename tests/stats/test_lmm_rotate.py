"""Rotation of X and y by U' (lmm_rotate_x_y_with_ut_f64): against NumPy float64 products, the exact ascending
summation order, layouts, thread counts and the refused calls."""
import re

import numpy as np
import pytest

import tavrel

rotate = tavrel.lmm_rotate_x_y_with_ut_f64


def inputs(n, p, seed=0):
    rng = np.random.default_rng(seed)
    u_t = np.linalg.qr(rng.normal(size=(n, n)))[0].T.astype(np.float32)
    x = rng.normal(size=(n, p)) * 10.0 ** rng.integers(-3, 4, size=p)
    y = rng.normal(size=n) * 5 + 3
    return u_t, x, y


def ascending_sums(u_t, m):
    """Σ_j u_t[i, j]·m[j, c] summed in ascending j, one double product at a time (cumsum is sequential)."""
    products = u_t.astype(np.float64)[:, :, None] * m[None, :, :]
    return np.cumsum(products, axis=1)[:, -1, :]


@pytest.mark.parametrize("n,p", [(1, 1), (1, 3), (7, 0), (50, 1), (129, 4)])
def test_products_match_numpy_and_the_ascending_sum_exactly(n, p):
    u_t, x, y = inputs(n, p, seed=n + p)
    utx, uty = rotate(u_t, x, y)
    assert utx.shape == (n, p) and uty.shape == (n, 1)
    for a in (utx, uty):
        assert a.dtype == np.float64 and a.flags.c_contiguous
    u64 = u_t.astype(np.float64)
    scale = np.abs(u64) @ np.abs(np.column_stack([x, y]))
    np.testing.assert_allclose(utx, u64 @ x, rtol=0, atol=1e-12 * scale[:, :p].max(initial=0))
    np.testing.assert_allclose(uty[:, 0], u64 @ y, rtol=0, atol=1e-12 * scale[:, p].max())
    np.testing.assert_array_equal(utx, ascending_sums(u_t, x))
    np.testing.assert_array_equal(uty, ascending_sums(u_t, y[:, None]))


def test_n_equal_one_and_identity():
    utx, uty = rotate(np.array([[-0.5]], np.float32), np.array([[2.0, -4.0, 6.0]]), np.array([3.0]))
    np.testing.assert_array_equal(utx, [[-1.0, 2.0, -3.0]])
    np.testing.assert_array_equal(uty, [[-1.5]])
    _, x, y = inputs(20, 3)
    utx, uty = rotate(np.eye(20, dtype=np.float32), x, y)
    np.testing.assert_array_equal(utx, x)
    np.testing.assert_array_equal(uty, y[:, None])


def test_fortran_and_sliced_inputs_give_the_c_order_result():
    u_t, x, y = inputs(40, 3, seed=5)
    want = rotate(u_t, x, y)
    big_u = np.zeros((80, 120), np.float32)
    big_u[::2, ::3] = u_t
    big_x = np.zeros((40, 9))
    big_x[:, ::3] = x
    reversed_u = np.ascontiguousarray(u_t[::-1, ::-1])[::-1, ::-1]
    for u_in, x_in in [(np.asfortranarray(u_t), np.asfortranarray(x)), (big_u[::2, ::3], big_x[:, ::3]),
                       (reversed_u, x[::1])]:
        got = rotate(u_in, x_in, y)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])


def test_results_do_not_depend_on_threads():
    u_t, x, y = inputs(301, 3, seed=9)
    ref = rotate(u_t, x, y, threads=0)
    for threads in (1, 2, 8):
        got = rotate(u_t, x, y, threads=threads)
        assert got[0].tobytes() == ref[0].tobytes() and got[1].tobytes() == ref[1].tobytes()


def test_nan_in_y_spreads_over_uty_only():
    u_t, x, y = inputs(30, 2, seed=3)
    u_t[:, 7] = 0.0
    y_nan = y.copy()
    y_nan[7] = np.nan
    utx, uty = rotate(u_t, x, y_nan)
    assert np.isnan(uty).all()
    np.testing.assert_array_equal(utx, rotate(u_t, x, y)[0])


def test_strided_y_is_refused_before_the_shape_checks():
    u_t, x, y = inputs(10, 2)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        rotate(u_t, x, np.repeat(y, 2)[::2])
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        rotate(u_t[:3], x[:4], np.repeat(y, 2)[::2])


@pytest.mark.parametrize("name,args", [
    ("u_t", lambda u, x, y: (u.astype(np.float64), x, y)),
    ("u_t", lambda u, x, y: (u[0], x, y)),
    ("x", lambda u, x, y: (u, x.astype(np.float32), y)),
    ("x", lambda u, x, y: (u, x[:, 0], y)),
    ("y", lambda u, x, y: (u, x, y.astype(np.float32))),
    ("y", lambda u, x, y: (u, x, y[:, None])),
    ("y", lambda u, x, y: (u, x, list(y))),
])
def test_binding_refuses_other_types(name, args):
    u_t, x, y = inputs(6, 2)
    with pytest.raises(TypeError, match=f"'{name}'"):
        rotate(*args(u_t, x, y))


N = 6
RAGGED = [
    # (u_t shape, x rows, len(y), message) in the order the checks run
    ((0, 0), 0, 0, "y must not be empty"),
    ((3, 3), 4, 0, "y must not be empty"),
    ((N, N), N + 1, N, f"x rows must equal len(y): rows={N + 1}, len(y)={N}"),
    ((N, N), N - 1, N, f"x rows must equal len(y): rows={N - 1}, len(y)={N}"),
    ((N + 1, N), N - 1, N, f"x rows must equal len(y): rows={N - 1}, len(y)={N}"),
    ((N, N + 1), N, N, "u_t must be shape (n, n) and row-major U^T"),
    ((N + 1, N), N, N, "u_t must be shape (n, n) and row-major U^T"),
    ((0, 0), N, N, "u_t must be shape (n, n) and row-major U^T"),
]


@pytest.mark.parametrize("ut_shape,x_rows,n,message", RAGGED)
def test_shape_errors_in_check_order(ut_shape, x_rows, n, message):
    u_t = np.zeros(ut_shape, np.float32)
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        rotate(u_t, np.zeros((x_rows, 2)), np.zeros(n), threads=2)
