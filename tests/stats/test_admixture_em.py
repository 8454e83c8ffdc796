"""The admixture EM steps (double and single precision, fused and tiled), their checks and borrows."""
import json

import numpy as np
import pytest

import tavrel
from admixture_numpy import em_step, random_em_data


@pytest.fixture(scope="module")
def data():
    return random_em_data()


def outputs(m, n, K, dtype, fill=-7.0):
    return np.full((m, K), fill, dtype), np.full((n, K), fill, dtype)


@pytest.mark.parametrize("layout", ["c", "transposed"])
def test_f64_steps_match_numpy(data, layout):
    G, P, Q = data
    g = G if layout == "c" else np.ascontiguousarray(G.T).T
    want_p, want_q = em_step(G, P, Q)
    p_em, q_em = tavrel.admx_em_step(g, P, Q)
    np.testing.assert_allclose(p_em, want_p, rtol=1e-10)
    np.testing.assert_allclose(q_em, want_q, rtol=1e-10)
    pe, qe = outputs(*G.shape, P.shape[1], np.float64)
    assert tavrel.admx_em_step_inplace(g, P, Q, pe, qe) is None
    np.testing.assert_array_equal(pe, p_em)
    np.testing.assert_array_equal(qe, q_em)
    # The edge rows: an all-missing SNP keeps its clamped P row, an all-missing sample its renormalised Q row, a P
    # entry 0 comes back as 1e-5.
    np.testing.assert_allclose(p_em[5], np.clip(P[5], 1e-5, 0.99999), rtol=1e-15)
    np.testing.assert_allclose(q_em[7], Q[7] / Q[7].sum(), rtol=1e-12)
    assert p_em[3, 1] >= 1e-5


def test_nan_q_row_gives_uniform_row(data):
    G, P, Q = data
    Q = Q.copy()
    Q[2, 0] = np.nan
    _, q_em = tavrel.admx_em_step(G, P, Q)
    np.testing.assert_array_equal(q_em[2], np.full(3, 1 / 3))
    q32 = Q.astype(np.float32)
    pe, qe = outputs(*G.shape, 3, np.float32)
    tavrel.admx_em_step_inplace_f32(G, P.astype(np.float32), q32, pe, qe)
    np.testing.assert_array_equal(qe[2], np.full(3, np.float32(1) / np.float32(3)))


def test_f64_empty_dimensions():
    P = np.full((4, 2), 2.0)
    Q = np.array([[0.0, 3.0], [0.5, 0.5]])
    p_em, q_em = tavrel.admx_em_step(np.zeros((0, 2), np.uint8), P[:0], Q)
    assert p_em.shape == (0, 2)
    np.testing.assert_allclose(q_em, [[1e-5 / (1e-5 + 0.99999), 0.99999 / (1e-5 + 0.99999)], [0.5, 0.5]])
    p_em, q_em = tavrel.admx_em_step(np.zeros((4, 0), np.uint8), P, Q[:0])
    np.testing.assert_array_equal(p_em, np.full((4, 2), 0.99999))
    assert q_em.shape == (0, 2)
    pe, qe = outputs(0, 2, 2, np.float32)
    tavrel.admx_em_step_inplace_f32(np.zeros((0, 2), np.uint8), P[:0].astype(np.float32),
                                    Q.astype(np.float32), pe, qe)
    assert (qe == -7).all()


def test_f32_one_p_em_for_every_tile_and_alias(data):
    G, P, Q = data
    m, n = G.shape
    p32, q32 = P.astype(np.float32), Q.astype(np.float32)
    want_p, want_q = em_step(G, P, Q, np.float32)
    results = []
    for tile in [None, 0, 1, 7, n, n + 5]:
        pe, qe = outputs(m, n, 3, np.float32)
        tavrel.admx_em_step_inplace_f32(G, p32, q32, pe, qe, tile_cols=tile)
        results.append((tile, pe, qe))
    for tile in [None, 7]:
        # p_em given as p and q_em as q: the totals come from the P given, whatever the path.
        p_alias, q_alias = p32.copy(), q32.copy()
        tavrel.admx_em_step_inplace_f32(G, p_alias, q_alias, p_alias, q_alias, tile_cols=tile)
        results.append((f"alias {tile}", p_alias, q_alias))
    first = results[0][1]
    for tile, pe, qe in results:
        assert pe.tobytes() == first.tobytes(), tile
        np.testing.assert_allclose(qe, results[0][2], atol=1e-6, err_msg=str(tile))
        np.testing.assert_allclose(pe, want_p, rtol=2e-5, err_msg=str(tile))
        np.testing.assert_allclose(qe, want_q, atol=1e-6, err_msg=str(tile))
    # The f64 step with p_em given as p equals the step into separate outputs.
    p64, q64 = P.copy(), Q.copy()
    tavrel.admx_em_step_inplace(G, p64, q64, p64, q64)
    want = tavrel.admx_em_step(G, P, Q)
    np.testing.assert_array_equal(p64, want[0])
    np.testing.assert_array_equal(q64, want[1])


POOL_SCRIPT = """
import hashlib, json, sys
import numpy as np
sys.path.insert(0, {tests!r})
import tavrel
from admixture_numpy import random_em_data
G, P, Q = random_em_data(m=700, n=90)
p32, q32 = P.astype(np.float32), Q.astype(np.float32)
out = {{}}
for tile in [None, 7]:
    pe = np.empty_like(p32); qe = np.empty_like(q32)
    tavrel.admx_em_step_inplace_f32(G, p32, q32, pe, qe, tile_cols=tile)
    out[str(tile)] = [hashlib.sha1(pe.tobytes()).hexdigest(), qe.tolist()]
f = tavrel.admx_allele_frequency(G)
om = np.random.default_rng(1).standard_normal((700, 4)).astype(np.float32)
y = np.empty((90, 4), np.float32)
tavrel.admx_multiply_at_omega_inplace(G, om, f, y, tile_cols=16)
out["at"] = hashlib.sha1(y.tobytes()).hexdigest()
print(json.dumps(out))
"""


def test_f32_step_and_fold_do_not_depend_on_the_pool(python_subprocess):
    import pathlib
    tests = str(pathlib.Path(__file__).resolve().parent)
    runs = []
    for threads in ["1", "2", None]:
        env = {"TAVREL_NUM_THREADS": threads} if threads else {}
        proc = python_subprocess(POOL_SCRIPT.format(tests=tests), env=env)
        runs.append(json.loads(proc.stdout))
    for run in runs[1:]:
        assert run["at"] == runs[0]["at"]
        for tile in ["None", "7"]:
            assert run[tile][0] == runs[0]["None"][0]
            np.testing.assert_allclose(run[tile][1], runs[0][tile][1], atol=1e-6)


def test_messages_in_order(data):
    g = np.zeros((3, 4), np.uint8)
    with pytest.raises(RuntimeError, match=r"^shape mismatch: G=\(3,4\), P=\(3,2\), Q=\(5,2\)$"):
        tavrel.admx_em_step(g, np.zeros((3, 2)), np.zeros((5, 2)))
    P, Q = np.full((3, 2), 0.5), np.full((4, 2), 0.5)
    pe, qe = np.zeros((3, 3)), np.zeros((4, 2))
    with pytest.raises(RuntimeError, match=r"^output shape mismatch: p_em=\[3, 3\], q_em=\[4, 2\], "
                                           r"expected \(3,2\) and \(4,2\)$"):
        tavrel.admx_em_step_inplace(g, P, Q, pe, qe)
    pe = np.zeros((3, 2))
    cases = [  # (p, q, p_em, q_em, message): each one fault more than the next
        (np.full((2, 3), 0.5).T, Q.T.copy().T, pe.T.copy().T, qe.T.copy().T, "P not contiguous"),
        (P, np.full((2, 4), 0.5).T, pe.T.copy().T, qe.T.copy().T, "Q not contiguous"),
        (P, Q, np.zeros((2, 3)).T, np.zeros((2, 4)).T, "p_em is not contiguous"),
        (P, Q, pe, np.zeros((2, 4)).T, "q_em is not contiguous"),
    ]
    for p, q, p_em, q_em, msg in cases:
        with pytest.raises(RuntimeError, match=f"^{msg}$"):
            tavrel.admx_em_step_inplace(g, p, q, p_em, q_em)
        with pytest.raises(RuntimeError, match=f"^{msg}$"):
            tavrel.admx_em_step_inplace_f32(g, *(a.astype(np.float32, order="K") for a in (p, q, p_em, q_em)))
        assert not p_em.any() and not q_em.any()
    for step in (tavrel.admx_em_step_inplace, tavrel.admx_em_step_inplace_f32):
        dt = np.float64 if step is tavrel.admx_em_step_inplace else np.float32
        with pytest.raises(RuntimeError, match="^K must be > 0$"):
            step(g, np.zeros((3, 0), dt), np.zeros((4, 0), dt), np.zeros((3, 0), dt), np.zeros((4, 0), dt))
    with pytest.raises(RuntimeError, match="^K must be > 0$"):
        tavrel.admx_em_step(g, np.zeros((3, 0)), np.zeros((4, 0)))
    with pytest.raises(TypeError, match="argument 'q_em'"):
        tavrel.admx_em_step_inplace(g, P, Q, pe, qe.astype(np.float32))
    with pytest.raises(TypeError, match="argument 'p'"):
        tavrel.admx_em_step(g, P.astype(np.float32), Q)
    with pytest.raises(TypeError, match="argument 'g'"):
        tavrel.admx_em_step(g.astype(np.int8), P, Q)


def test_read_only_and_overlapping_outputs_refused(data):
    G, P, Q = data
    m, n = G.shape
    p32, q32 = P.astype(np.float32), Q.astype(np.float32)
    pe, qe = outputs(m, n, 3, np.float32)
    pe.flags.writeable = False
    with pytest.raises(BaseException, match="read-only"):
        tavrel.admx_em_step_inplace_f32(G, p32, q32, pe, qe)
    both = np.full((m + n, 3), -7.0, np.float32)
    with pytest.raises(BaseException, match="shares memory"):
        tavrel.admx_em_step_inplace_f32(G, p32, q32, both[:m], both[m - 1:m + n - 1])
    with pytest.raises(BaseException, match="shares memory"):  # q_em given as p (same shape when m == n)
        square = np.full((4, 2), 0.5, np.float32)
        tavrel.admx_em_step_inplace_f32(np.zeros((4, 4), np.uint8), square, square.copy(), pe[:4, :2].copy(), square)
    assert (both == -7).all() and (qe == -7).all()
