"""rsvd_packed_subset: randomized SVD of a sample subset of a packed genotype matrix, against NumPy eigh and
scikit-learn's randomized_svd; row statistics, argument errors, reproducibility and Ctrl+C."""
import numpy as np
import pytest

import tavrel
from conftest import ctrl_c_after, pack_codes, run_python


def structured_codes(m, n, seed, missing=0.03):
    """Three populations: (m, n) BED codes."""
    rng = np.random.default_rng(seed)
    pops = np.arange(n) % 3
    anc = rng.uniform(0.1, 0.9, m)
    f = np.clip(rng.beta(anc * 9, (1 - anc) * 9, (3, m)), 0.01, 0.99)
    g = rng.binomial(2, f[pops].T)
    codes = np.choose(g, [0, 2, 3]).astype(np.uint8)
    codes[rng.random((m, n)) < missing] = 1
    return codes


def reference(codes, idx):
    """row_maf, row_flip, the centred subset matrix A and D."""
    c = codes[:, idx]
    obs = c != 1
    x = np.choose(c, [0, 0, 1, 2]).astype(np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        p = np.where(obs.sum(1) > 0, (x * obs).sum(1) / (2 * obs.sum(1)), 0.0)
    flip = p > 0.5
    maf = np.where(flip, 1 - p, p)
    a = np.where(flip[:, None], 2 - x, x) - 2 * maf.astype(np.float32)[:, None]
    a[~obs] = 0
    return maf, flip, a, (2 * maf * (1 - maf)).sum()


@pytest.fixture(scope="module")
def data():
    n = 150
    codes = structured_codes(2500, n, 7)
    rng = np.random.default_rng(2)
    idx = rng.permutation(n)[:100]
    idx = np.concatenate([idx, idx[3:4]]).astype(np.int64)  # one repeat, last
    return codes, pack_codes(codes), n, idx


def test_subset_eigenpairs_match_numpy_and_sklearn(data):
    codes, packed, n, idx = data
    vals, vecs, maf, flip = tavrel.rsvd_packed_subset(packed, n, 2, idx, power=10, tol=1e-6)
    assert vals.dtype == vecs.dtype == maf.dtype == np.float32 and flip.dtype == np.bool_
    assert vals.shape == (2,) and vecs.shape == (len(idx), 2) and vecs.flags.c_contiguous
    rmaf, rflip, a, d = reference(codes, idx)
    np.testing.assert_allclose(maf, rmaf.astype(np.float32), rtol=0, atol=0)
    np.testing.assert_array_equal(flip, rflip)
    w, v = np.linalg.eigh(a.T @ a / d)
    np.testing.assert_allclose(vals, w[::-1][:2], rtol=1e-3)
    for j in range(2):
        assert abs(vecs[:, j] @ v[:, -1 - j]) / np.linalg.norm(vecs[:, j]) > 0.999
    np.testing.assert_array_equal(vecs[3], vecs[-1])  # the repeated sample
    from sklearn.utils.extmath import randomized_svd
    _, s, _ = randomized_svd(a.astype(np.float32), 2, n_oversamples=18, n_iter=10, random_state=0)
    np.testing.assert_allclose(vals, s ** 2 / d, rtol=1e-3)
    again = tavrel.rsvd_packed_subset(packed, n, 2, idx, power=10, tol=1e-6)
    assert all(np.array_equal(x, y) for x, y in zip((vals, vecs, maf, flip), again))


def test_all_samples_by_default_and_tile_setting(data, monkeypatch):
    codes, packed, n, _ = data
    full = tavrel.rsvd_packed_subset(packed, n, 3, power=8, tol=1e-6)
    same = tavrel.rsvd_packed_subset(packed, n, 3, np.arange(n, dtype=np.int64), power=8, tol=1e-6)
    assert all(np.array_equal(x, y) for x, y in zip(full, same))
    monkeypatch.setenv("TAVREL_ADMX_RSVD_TILE", " 7 ")
    tiled = tavrel.rsvd_packed_subset(packed, n, 3, power=8, tol=1e-6)
    np.testing.assert_allclose(tiled[0], full[0], rtol=1e-4)
    np.testing.assert_array_equal(tiled[2], full[2])


def test_same_bits_for_any_pool_size(data, tmp_path):
    _, packed, n, idx = data
    np.save(tmp_path / "p.npy", packed)
    np.save(tmp_path / "i.npy", idx)
    code = f"""
import hashlib, numpy as np, tavrel
tavrel.admx_set_threads({{t}})
r = tavrel.rsvd_packed_subset(np.load({str(tmp_path / 'p.npy')!r}), {n}, 4, np.load({str(tmp_path / 'i.npy')!r}))
print(hashlib.sha256(b"".join(np.ascontiguousarray(x).tobytes() for x in r)).hexdigest())
"""
    outs = {run_python(code.replace("{t}", str(t))).stdout for t in (1, 3, 8)}
    assert len(outs) == 1


def test_row_statistics_and_component_counts():
    # Rows: all selected samples missing; frequency exactly 0.5; frequency 0.75; then polymorphic rows.
    rng = np.random.default_rng(5)
    n = 30
    special = np.array([[1] * n, [0, 3] * (n // 2), [3, 2] * (n // 2)], dtype=np.uint8)
    codes = np.vstack([special, rng.choice(np.array([0, 2, 3], np.uint8), (5, n))])
    packed = pack_codes(codes)
    vals, vecs, maf, flip = tavrel.rsvd_packed_subset(packed, n, 20)
    assert (maf[0], flip[0]) == (0.0, False)
    assert (maf[1], flip[1]) == (np.float32(0.5), False)
    assert (maf[2], flip[2]) == (np.float32(0.25), True)
    # 8 rows, 30 samples, k = 20: 8 components, exact since the sketch spans the whole row space.
    assert vals.shape == (8,) and vecs.shape == (n, 8)
    _, _, a, d = reference(codes, np.arange(n))
    w, v = np.linalg.eigh(a.T @ a / d)
    top = w[::-1][:8]
    np.testing.assert_allclose(vals[:6], top[:6], rtol=1e-3)  # the last two are zero: the rank is 6
    # k above the subset size: n_sel components.
    assert tavrel.rsvd_packed_subset(pack_codes(rng.choice(np.array([0, 2, 3], np.uint8), (40, 12))), 12, 50,
                                     np.arange(5, dtype=np.int64))[0].shape == (5,)


@pytest.mark.parametrize("power", [0, 5])
def test_zero_eigenvalues_come_with_zero_vectors(power):
    # 7 monomorphic rows of 17 leave a rank of at most 10 on 39 samples, below k = 16: the components past the rank
    # have eigenvalue 0 and a zero vector on every power (power 0 used to give them lengths like 0.49 and 0.87, not
    # orthogonal to the others); the other vectors stay orthonormal
    rng = np.random.default_rng(21)
    codes = rng.choice(np.array([0, 2, 3], np.uint8), (17, 49))
    codes[:7] = rng.choice(np.array([0, 3], np.uint8), (7, 1))
    idx = np.sort(rng.choice(49, 39, replace=False)).astype(np.int64)
    vals, vecs, _, _ = tavrel.rsvd_packed_subset(pack_codes(codes), 49, 16, idx, power=power)
    zero = vals == 0
    assert zero.sum() >= 6 and np.all(zero[np.argmax(zero):])
    assert not vecs[:, zero].any()
    held = vecs[:, ~zero].astype(np.float64)
    np.testing.assert_allclose(held.T @ held, np.eye(held.shape[1]), atol=1e-5)


N13 = pack_codes(np.zeros((2, 13), np.uint8))
GOOD = pack_codes(np.array([[0, 2, 3, 3], [3, 0, 0, 2]], np.uint8))


@pytest.mark.parametrize("args, kwargs, exc, msg", [
    ((GOOD, 4, 0), {}, RuntimeError, "k must be > 0"),
    ((GOOD, 0, 1), {}, RuntimeError, "n_samples must be > 0"),
    ((GOOD, 4, 1), {"tol": 0.0}, RuntimeError, "tol must be positive and finite"),
    ((GOOD, 4, 1), {"tol": -1.0}, RuntimeError, "tol must be positive and finite"),
    ((GOOD, 4, 1), {"tol": float("inf")}, RuntimeError, "tol must be positive and finite"),
    ((GOOD, 4, 1), {"tol": float("nan")}, RuntimeError, "tol must be positive and finite"),
    ((GOOD, 4, 1), {"tol": 1e300}, RuntimeError, "tol must be positive and finite"),
    ((GOOD, 4, 1), {"tol": 1e-50}, RuntimeError, "tol must be positive and finite"),
    ((N13[:, :3], 13, 1), {}, RuntimeError, "packed second dimension mismatch: got 3, expected 4"),
    ((np.zeros((0, 1), np.uint8), 4, 1), {}, RuntimeError, "packed matrix has zero SNP rows"),
    ((GOOD, 4, 1, np.array([0, -1])), {}, RuntimeError, r"sample_indices\[1\] must be >= 0, got -1"),
    ((GOOD, 4, 1, np.array([4])), {}, RuntimeError, r"sample_indices\[0\] out of range: 4 >= 4"),
    ((GOOD, 4, 1, np.array([], np.int64)), {}, RuntimeError, "sample_indices must not be empty"),
    ((GOOD, 4, 1, np.array([0, 1, 2, 3])[::2]), {}, TypeError, "The given array is not contiguous"),
    ((GOOD, 4, 1, np.array([0, 1], np.int32)), {}, TypeError, "sample_indices"),
    ((np.zeros((3, 0), np.uint8), 2 ** 64 - 1, 1), {}, RuntimeError,
     r"^packed second dimension mismatch: got 0, expected 4611686018427387904$"),
    ((pack_codes(np.array([[0, 0, 1, 3]] * 3, np.uint8)), 4, 1, np.array([0, 1])), {}, RuntimeError,
     "invalid scaling denominator in packed subset RSVD"),
])
def test_argument_errors(args, kwargs, exc, msg):
    with pytest.raises(exc, match=msg):
        tavrel.rsvd_packed_subset(*args, **kwargs)


def test_strided_packed_is_read_in_logical_order(data):
    codes, packed, n, idx = data
    f_order = np.asfortranarray(packed)
    a = tavrel.rsvd_packed_subset(f_order, n, 2, idx)
    b = tavrel.rsvd_packed_subset(packed, n, 2, idx)
    assert all(np.array_equal(x, y) for x, y in zip(a, b))


def test_ctrl_c_interrupts_a_long_call():
    codes = structured_codes(30000, 2000, 3, missing=0.0)
    packed = pack_codes(codes)
    with ctrl_c_after(0.5, 15):
        with pytest.raises(KeyboardInterrupt, match=r"^Interrupted by user \(Ctrl\+C\)\.$"):
            tavrel.rsvd_packed_subset(packed, 2000, 10, power=100000, tol=1e-30)
