"""Adam updates of P and Q (six members) and the Adam-accelerated EM fit."""
import itertools

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

import tavrel
from admixture_numpy import adam_step, balding_nichols, em_step, loglikelihood

MEMBERS = [  # (name, is_q, in_place, dtype)
    ("admx_adam_update_p", False, False, np.float64),
    ("admx_adam_update_q", True, False, np.float64),
    ("admx_adam_update_p_inplace", False, True, np.float64),
    ("admx_adam_update_q_inplace", True, True, np.float64),
    ("admx_adam_update_p_inplace_f32", False, True, np.float32),
    ("admx_adam_update_q_inplace_f32", True, True, np.float32),
]
HYPER = (0.01, 0.8, 0.88, 1e-8)


def adam_inputs(rows=40, K=3, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.dirichlet(np.ones(K), rows)
    y = rng.dirichlet(np.ones(K), rows)
    m = rng.normal(0, 0.01, (rows, K))
    v = rng.uniform(0, 1e-3, (rows, K))
    x[0, 0] = 1e-6  # moves below 1e-5 and is clamped
    y[1] = x[1]  # d = 0: the old moments alone move the row
    return x, y, m, v


def call(name, in_place, dtype, x, y, m, v, t):
    args = [a.astype(dtype) for a in (x, y, m, v)]
    if not in_place:
        return getattr(tavrel, name)(*args, *HYPER, t)
    assert getattr(tavrel, name)(*args, *HYPER, t) is None
    return args[0], args[2], args[3]


@pytest.mark.parametrize("name,is_q,in_place,dtype", MEMBERS)
@pytest.mark.parametrize("t", [0, 3, 2**31, 2**32 + 1])
def test_members_match_numpy(name, is_q, in_place, dtype, t):
    x, y, m, v = adam_inputs()
    got = call(name, in_place, dtype, x, y, m, v, t)
    want = adam_step(x, y, m, v, *HYPER, t, is_q, dtype)
    tol = 1e-14 if dtype is np.float64 else 2e-6
    for g, w in zip(got, want):
        assert g.dtype == dtype and g.flags.c_contiguous
        np.testing.assert_allclose(g, w, rtol=tol, atol=tol * 1e-3)
    if is_q:
        np.testing.assert_allclose(got[0].sum(1), 1, rtol=1e-6)


def test_in_place_equals_new_arrays_and_nan_rows():
    x, y, m, v = adam_inputs(seed=1)
    y[4, 1] = np.nan
    for is_q in (False, True):
        new = getattr(tavrel, "admx_adam_update_" + "pq"[is_q])(x, y, m, v, *HYPER, 5)
        got = call("admx_adam_update_" + "pq"[is_q] + "_inplace", True, np.float64, x, y, m, v, 5)
        for a, b in zip(got, new):
            np.testing.assert_array_equal(a, b)
        if is_q:
            np.testing.assert_array_equal(new[0][4], np.full(3, 1 / 3))  # the row holding a NaN becomes 1/K
            assert np.isnan(new[1][4, 1]) and np.isnan(new[2][4, 1])  # its moments keep their values
            assert np.isfinite(new[1][4, [0, 2]]).all()
        else:
            assert np.isnan(new[0][4, 1])
    # Any two arrays of an in-place member may be the very same array: one writable borrow.
    x2 = x.copy()
    tavrel.admx_adam_update_p_inplace(x2, x2, m.copy(), v.copy(), *HYPER, 1)
    np.testing.assert_allclose(x2, adam_step(x, x, m, v, *HYPER, 1, False)[0], rtol=1e-14)


def test_member_messages_and_refusals():
    x, y, m, v = adam_inputs(rows=4)
    with pytest.raises(RuntimeError, match=r"^shape mismatch in admx_adam_update_q \(q0/q1/m_q/v_q\)$"):
        tavrel.admx_adam_update_q(x, y[:3], m, v, *HYPER, 1)
    with pytest.raises(RuntimeError, match="^m_p not contiguous$"):
        tavrel.admx_adam_update_p(x, y, np.asfortranarray(m), v, *HYPER, 1)
    f = np.float32
    x32, y32, m32, v32 = (a.astype(f) for a in (x, y, m, v))
    # The layout of p1 is tested before any shape.
    with pytest.raises(RuntimeError, match="^p1 not contiguous$"):
        tavrel.admx_adam_update_p_inplace_f32(x32, np.zeros((3, 5), f).T, m32, v32, *HYPER, 1)
    with pytest.raises(RuntimeError, match=r"^shape mismatch in admx_adam_update_q_inplace_f32: "
                                           r"q0=\[4, 3\], m_q=\[4, 3\], v_q=\[3, 3\]$"):
        tavrel.admx_adam_update_q_inplace_f32(x32, y32, m32, v32[:3], *HYPER, 1)
    with pytest.raises(RuntimeError, match=r"^shape mismatch: q1=\[4, 2\], expected \[4,3\]$"):
        tavrel.admx_adam_update_q_inplace(x, y[:, :2].copy(), m, v, *HYPER, 1)
    with pytest.raises(RuntimeError, match="^v_q is not contiguous$"):
        tavrel.admx_adam_update_q_inplace(x, y, m, np.asfortranarray(v), *HYPER, 1)
    z = np.zeros((4, 0))
    with pytest.raises(RuntimeError, match="^K must be > 0$"):
        tavrel.admx_adam_update_p(z, z, z, z, *HYPER, 1)
    with pytest.raises(RuntimeError, match="^K must be > 0$"):
        tavrel.admx_adam_update_q_inplace(z, z.copy(), z.copy(), z.copy(), *HYPER, 1)
    empty = tavrel.admx_adam_update_q(*(np.zeros((0, 3)),) * 4, *HYPER, 1)
    assert [a.shape for a in empty] == [(0, 3)] * 3
    with pytest.raises(TypeError, match="argument 'v_p'"):
        tavrel.admx_adam_update_p_inplace_f32(x32, y32, m32, v, *HYPER, 1)
    with pytest.raises(OverflowError):
        tavrel.admx_adam_update_p(x, y, m, v, *HYPER, -1)
    # A read-only or overlapping written array is refused before anything changes.
    before = x.copy()
    m_ro = m.copy()
    m_ro.flags.writeable = False
    with pytest.raises(BaseException, match="read-only"):
        tavrel.admx_adam_update_p_inplace(x, y, m_ro, v, *HYPER, 1)
    with pytest.raises(BaseException, match="shares memory"):
        tavrel.admx_adam_update_p_inplace(x, y, x[:, ::-1], v, *HYPER, 1)
    np.testing.assert_array_equal(x, before)


@pytest.fixture(scope="module")
def bn_fit():
    G, P, Q = balding_nichols(3000, 200, 3, fst=0.1, alpha=0.5, missing=0.02, seed=5)
    rng = np.random.default_rng(11)
    p0 = rng.uniform(0.2, 0.8, (3000, 3)).astype(np.float32)
    q0 = rng.dirichlet(np.ones(3), 200).astype(np.float32)
    return G, Q, p0, q0, tavrel.admx_adam_optimize_f32(G, p0, q0)


def test_optimiser_fits_balding_nichols(bn_fit):
    G, q_true, p0, q0, (P, Q, loglik, iters) = bn_fit
    assert P.dtype == Q.dtype == np.float32 and P.shape == (3000, 3) and Q.shape == (200, 3)
    assert 0 < iters < 1500 and iters % 5 == 0
    assert loglik == tavrel.admx_loglikelihood_f32(G, P, Q)
    rmse = min(np.sqrt(np.mean((Q[:, list(p)] - q_true) ** 2)) for p in itertools.permutations(range(3)))
    assert rmse < 0.05
    # A NumPy float64 EM fit continued from the result gains less than 1e-5 (relative) in 30 more steps.
    with threadpool_limits(1):
        p, q = P.astype(np.float64), Q.astype(np.float64)
        start = loglikelihood(G, p, q)
        assert start == pytest.approx(loglik, rel=1e-5)
        for _ in range(30):
            p, q = em_step(G, p, q)
        assert loglikelihood(G, p, q) - start < 1e-5 * abs(start)


def test_optimiser_short_runs_and_messages(bn_fit):
    G, _, p0, q0, _ = bn_fit
    G, p0, q0 = G[:300], p0[:300], q0
    P, Q, loglik, iters = tavrel.admx_adam_optimize_f32(G, p0, q0, max_iter=0)
    assert iters == 0 and loglik == tavrel.admx_loglikelihood_f32(G, p0, q0)
    np.testing.assert_array_equal(P, p0)
    np.testing.assert_array_equal(Q, q0)
    P, Q, loglik, iters = tavrel.admx_adam_optimize_f32(np.asfortranarray(G), p0, q0, max_iter=3, check_every=5,
                                                       tile_cols=0)
    assert iters == 3 and loglik == tavrel.admx_loglikelihood_f32(G, P, Q)
    assert not np.array_equal(P, p0)
    # Three iterations by hand: EM step, then Adam on P and Q with the running bias correction.
    p, q = p0.copy(), q0.copy()
    mp, vp, mq, vq = (np.zeros_like(a) for a in (p, p, q, q))
    for step in range(1, 4):
        pe, qe = np.empty_like(p), np.empty_like(q)
        tavrel.admx_em_step_inplace_f32(G, p, q, pe, qe)
        tavrel.admx_adam_update_p_inplace_f32(p, pe, mp, vp, 0.005, 0.8, 0.88, 1e-8, step)
        tavrel.admx_adam_update_q_inplace_f32(q, qe, mq, vq, 0.005, 0.8, 0.88, 1e-8, step)
    np.testing.assert_allclose(P, p, rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(Q, q, rtol=1e-5, atol=1e-7)
    with pytest.raises(RuntimeError, match=r"^shape mismatch: G=\(300,200\), P0=\(300,3\), Q0=\(199,3\)$"):
        tavrel.admx_adam_optimize_f32(G, p0, q0[:199])
    with pytest.raises(RuntimeError, match="^invalid empty input matrix for ADAM optimization$"):
        tavrel.admx_adam_optimize_f32(G[:, :0], p0, q0[:0])
    with pytest.raises(RuntimeError, match="^P0 not contiguous$"):
        tavrel.admx_adam_optimize_f32(G, np.asfortranarray(p0), q0)
    with pytest.raises(RuntimeError, match="^Q0 not contiguous$"):
        tavrel.admx_adam_optimize_f32(G, p0, np.asfortranarray(q0))
