"""The sketch products A·Ω and Aᵀ·Ω on hard calls, the power step, and the admixture default pool."""
import numpy as np
import pytest

import tavrel


@pytest.fixture(scope="module")
def sketch():
    rng = np.random.default_rng(9)
    m, n, k = 700, 45, 4
    G = rng.integers(0, 3, (m, n)).astype(np.uint8)
    G[rng.random((m, n)) < 0.1] = 3
    G[3] = 3  # a row that is all missing
    f = tavrel.admx_allele_frequency(G)
    f[5] = 0.5  # a missing call is skipped whatever f holds
    A = np.where(G == 3, 0.0, G - 2.0 * f[:, None].astype(np.float64))
    return G, f, A, rng.standard_normal((n, k)).astype(np.float32), rng.standard_normal((m, k)).astype(np.float32)


def close(got, want):
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5 * np.abs(want).max())


def test_products_match_numpy(sketch):
    G, f, A, om_n, om_m = sketch
    m, n = G.shape
    close(tavrel.admx_multiply_a_omega(G, om_n, f), A @ om_n)
    close(tavrel.admx_multiply_at_omega(G, om_m, f), A.T @ om_m)
    # Any layout of g, omega and f for the new-array products.
    close(tavrel.admx_multiply_a_omega(np.asfortranarray(G), np.asfortranarray(om_n), f.repeat(2)[::2]), A @ om_n)
    close(tavrel.admx_multiply_at_omega(G.T.copy().T, np.asfortranarray(om_m), f), A.T @ om_m)
    out = np.full((4, m), np.nan, np.float32)  # a (k, m) array of the right size receives the row-major (m, k)
    assert tavrel.admx_multiply_a_omega_inplace(G, om_n, f, out) is None
    close(out.reshape(m, 4), A @ om_n)
    assert not out.reshape(m, 4)[3].any()
    for tile in [None, 0, 1, 7, n, n + 5]:
        y = np.full((n, 4), np.nan, np.float32)
        tavrel.admx_multiply_at_omega_inplace(G, om_m, f, y, tile_cols=tile)
        close(y, A.T @ om_m)
    small = np.empty((m, 4), np.float32)
    y = np.empty((n, 4), np.float32)
    tavrel.admx_rsvd_power_step_inplace(G, om_n, f, y, small)
    close(small, A @ om_n)
    close(y, A.T @ (A @ om_n))
    omega = om_n.copy()  # y_out given as omega: Ω is read completely before y_out is written
    tavrel.admx_rsvd_power_step_inplace(G, omega, f, omega, small, tile_cols=7)
    close(omega, A.T @ (A @ om_n))


def test_empty_products():
    g = np.zeros((0, 5), np.uint8)
    assert tavrel.admx_multiply_a_omega(g, np.zeros((5, 3), np.float32), np.zeros(0, np.float32)).shape == (0, 3)
    at = tavrel.admx_multiply_at_omega(g, np.zeros((0, 3), np.float32), np.zeros(0, np.float32))
    assert at.shape == (5, 3) and not at.any()
    g = np.ones((4, 5), np.uint8)
    f = np.full(4, 0.25, np.float32)
    assert tavrel.admx_multiply_a_omega(g, np.zeros((5, 0), np.float32), f).shape == (4, 0)
    assert tavrel.admx_multiply_at_omega(g, np.zeros((4, 0), np.float32), f).shape == (5, 0)
    y, small = np.zeros((5, 0), np.float32), np.zeros((4, 0), np.float32)
    tavrel.admx_rsvd_power_step_inplace(g, np.zeros((5, 0), np.float32), f, y, small)
    out = np.zeros((0, 2), np.float32)
    tavrel.admx_multiply_at_omega_inplace(g[:, :0], np.ones((4, 2), np.float32), f, out)


def test_product_messages_and_refusals(sketch):
    G, f, _, om_n, om_m = sketch
    m, n = G.shape
    with pytest.raises(RuntimeError, match=r"^shape mismatch: G is \(700,45\), omega is \(44,4\), "
                                           r"expected omega rows == G cols$"):
        tavrel.admx_multiply_a_omega(G, om_n[:44], f)
    with pytest.raises(RuntimeError, match=r"^shape mismatch: G is \(700,45\), omega is \(45,4\), "
                                           r"expected omega rows == G rows$"):
        tavrel.admx_multiply_at_omega(G, om_n, f)
    with pytest.raises(RuntimeError, match="^shape mismatch: f length=699 expected 700$"):
        tavrel.admx_multiply_at_omega(G, om_m, f[:699])
    with pytest.raises(RuntimeError, match=r"^shape mismatch: G rows=700, omega rows=45$"):
        tavrel.admx_multiply_at_omega_inplace(G, om_n, f, np.zeros((n, 4), np.float32))
    out = np.zeros((m, 4), np.float32)
    with pytest.raises(RuntimeError, match="^output not contiguous$"):
        tavrel.admx_multiply_a_omega_inplace(G, np.asfortranarray(om_n), f, np.asfortranarray(out))
    with pytest.raises(RuntimeError, match="^omega not contiguous$"):
        tavrel.admx_multiply_a_omega_inplace(G, np.asfortranarray(om_n), f, out)
    with pytest.raises(RuntimeError, match="^f not contiguous$"):
        tavrel.admx_multiply_a_omega_inplace(G, om_n, f.repeat(2)[::2], out)
    with pytest.raises(RuntimeError, match="^shape mismatch: omega length=176 expected 180$"):
        tavrel.admx_multiply_a_omega_inplace(G, om_n[:44], f, out)
    with pytest.raises(RuntimeError, match="^shape mismatch: out length=2796 expected 2800$"):
        tavrel.admx_multiply_a_omega_inplace(G, om_n, f, out[:699])
    y, small = np.zeros((n, 4), np.float32), np.zeros((m, 4), np.float32)
    for args, msg in [((y, np.asfortranarray(small)), "g_small_out not contiguous"),
                      ((np.asfortranarray(y), small), "y_out not contiguous")]:
        with pytest.raises(RuntimeError, match=f"^{msg}$"):
            tavrel.admx_rsvd_power_step_inplace(G, om_n, f, *args)
    # A y_out of the wrong size is found before g_small_out is written.
    with pytest.raises(RuntimeError, match="^shape mismatch: out length=176 expected 180$"):
        tavrel.admx_rsvd_power_step_inplace(G, om_n, f, y[:44], small)
    assert not small.any()
    with pytest.raises(TypeError, match="argument 'f'"):
        tavrel.admx_multiply_a_omega(G, om_n, f.astype(np.float64))
    # Read-only and overlapping outputs are refused, nothing written.
    ro = np.zeros((m, 4), np.float32)
    ro.flags.writeable = False
    with pytest.raises(BaseException, match="read-only"):
        tavrel.admx_multiply_a_omega_inplace(G, om_n, f, ro)
    both = np.zeros((m + n, 4), np.float32)
    with pytest.raises(BaseException, match="shares memory"):
        tavrel.admx_rsvd_power_step_inplace(G, om_n, f, both[m - 1:m + n - 1], both[:m])
    with pytest.raises(BaseException, match="shares memory"):
        tavrel.admx_multiply_at_omega_inplace(G, om_m, f, om_m[:n])
    omega = om_n.copy()
    with pytest.raises(BaseException, match="shares memory"):  # only y_out may be omega
        tavrel.admx_rsvd_power_step_inplace(G[:45], omega, f[:45], y, omega)
    assert not both.any() and np.array_equal(omega, om_n)


SET_THREADS = """
import os, numpy as np, tavrel
def threads():
    return len(os.listdir("/proc/self/task"))
g = np.random.default_rng(0).integers(0, 3, (4000, 300)).astype(np.uint8)
p = np.full((4000, 3), 0.5, np.float32); q = np.full((300, 3), 1 / 3, np.float32)
before = threads()
{setup}
for _ in range(3):
    tavrel.admx_em_step_inplace_f32(g, p, q, np.empty_like(p), np.empty_like(q))
    tavrel.admx_allele_frequency(g)
print(threads() - before)
"""


def test_set_threads_sizes_the_default_pool_once(python_subprocess):
    extra = int(python_subprocess(SET_THREADS.format(
        setup="assert tavrel.admx_set_threads(2) is None; assert tavrel.admx_set_threads(6) is None")).stdout)
    assert extra <= 1  # 2 threads in all: the calling thread and one worker
    # After earlier parallel work the pool exists (3 threads here): a later admx_set_threads(6) changes nothing.
    proc = python_subprocess(SET_THREADS.format(setup="tavrel.admx_allele_frequency(g); tavrel.admx_set_threads(6)"),
                             env={"TAVREL_NUM_THREADS": "3"})
    assert int(proc.stdout) <= 2
    with pytest.raises(RuntimeError, match="^admx_set_threads expects a positive thread count$"):
        tavrel.admx_set_threads(0)
    with pytest.raises(OverflowError):
        tavrel.admx_set_threads(-1)
    with pytest.raises(TypeError, match="argument 'threads'"):
        tavrel.admx_set_threads(2.0)
