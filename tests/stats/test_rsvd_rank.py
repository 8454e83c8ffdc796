"""The three randomized SVD entries (admx_rsvd_stream, admx_rsvd_stream_sample, rsvd_packed_subset) against NumPy
eigvalsh on full-rank and rank-deficient selections: every returned value is a Rayleigh-Ritz value of an orthonormal
basis, so never above the true eigenvalue, and the true eigenpair wherever the sketch spans the rank."""
import numpy as np
import pytest
from threadpoolctl import threadpool_limits

import tavrel
from conftest import pack_codes, write_plink

ENTRIES = ["stream", "sample", "subset"]


@pytest.fixture(autouse=True, scope="module")
def one_blas_thread():
    # The NumPy references are small; BLAS threads on a shared machine only slow them down.
    with threadpool_limits(1):
        yield


def centred(g, maf_dtype):
    """The centred minor-allele dosages (frequencies rounded to maf_dtype, as the entry centres) and Σ 2p(1 − p)."""
    p = g.sum(1) / (2 * g.shape[1])
    maf = np.minimum(p, 1 - p).astype(maf_dtype).astype(np.float64)
    return np.where(p[:, None] > 0.5, 2 - g, g) - 2 * maf[:, None], (2 * maf * (1 - maf)).sum()


def eigen_problem(entry, sel):
    """(eigenvalues, descending, zero past the rank; x ↦ M·x; rank) of the matrix M whose eigenpairs the entry
    returns: A·Aᵀ (SNP vectors), Aᵀ·A / varsum, Aᵀ·A / D."""
    a, varsum = centred(sel, np.float32)
    exact, d = centred(sel, np.float64)
    rank = np.linalg.matrix_rank(exact)
    w = np.linalg.eigvalsh(a.T @ a)[::-1].copy()
    w[rank:] = 0
    if entry == "stream":
        return np.concatenate([w, np.zeros(max(0, sel.shape[0] - len(w)))]), lambda x: a @ (a.T @ x), rank
    scale = varsum if entry == "sample" else d
    return w / scale, lambda x: a.T @ (a @ x) / scale, rank


def check(entry, g, idx, k, power, prefix):
    """Runs one entry on the samples idx of g (all when None; prefix: the selected samples as a PLINK fileset) and
    checks the values against eigvalsh: never above them, equal to them and with true eigenvectors wherever the
    sketch spans the rank. Returns (values, vectors, reference, sketch width, rank)."""
    sel = g if idx is None else g[:, idx]
    m, n = sel.shape
    kw = dict(power=power, tol=1e-7)
    if entry == "subset":
        packed = pack_codes(np.choose(g, [0, 2, 3]).astype(np.uint8))
        vals, vecs, _, _ = tavrel.rsvd_packed_subset(packed, g.shape[1], k, idx, **kw)
        width = min(n, m, max(min(k, n) + 10, 20))
    else:
        run = tavrel.admx_rsvd_stream if entry == "stream" else tavrel.admx_rsvd_stream_sample
        vals, vecs = run(prefix, k, maf=0.0, missing_rate=1.0, **kw)
        kk = min(k, m, n) if entry == "sample" else min(k, m)
        width = min(m, max(n - 1, 1), max(kk + 10, 20))
    w, times, rank = eigen_problem(entry, sel)
    ref = w[:len(vals)]
    assert vals.shape == ref.shape and vecs.shape == ((m if entry == "stream" else n), len(vals))
    # Values near 0 (past the rank) carry the rounding of the largest: 1e-6 of it is about 16 float32 units.
    atol = 1e-6 * ref[0]
    assert np.all(vals <= ref * (1 + 1e-6) + atol), (vals, ref)
    if width >= rank:
        np.testing.assert_allclose(vals, ref, rtol=1e-6, atol=atol)
        x = vecs.astype(np.float64)
        resid = np.linalg.norm(times(x) - x * vals, axis=0)
        assert np.all(resid <= 1e-5 * ref[0]), resid / ref[0]
        norms = np.linalg.norm(x, axis=0)
        assert np.all(np.abs(norms[vals > atol] - 1) <= 1e-5), norms
    return vals, vecs, ref, width, rank


def selection(kind, n, rng, snps=60):
    """(dosages, sample list or None): n selected samples of one of the table's kinds."""
    idx = None
    if kind == "few_snps":
        g = rng.integers(0, 3, (n // 2 + 1, n))
    elif kind == "repeated":
        base = n - n // 3
        g = rng.integers(0, 3, (snps, base))
        idx = np.concatenate([np.arange(base), rng.integers(0, base, n // 3)])
    else:
        g = rng.integers(0, 3, (snps, n))
        c = n // 3
        if kind in ("copied", "near_identical"):
            g[:, n - c:] = g[:, :c]
        if kind == "near_identical":
            for j in range(n - c, n):
                g[j, j] = 1 if g[j, j] != 1 else 0  # the copy differs from its original at one SNP
    const = (g == g[:, :1]).all(1)
    g[const, 0] = (g[const, 0] + 1) % 3
    return g, idx


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("kind", ["random", "repeated", "copied", "few_snps", "near_identical"])
def test_values_are_ritz_values_for_every_k(tmp_path, kind, entry):
    rng = np.random.default_rng(len(kind))
    for n in (3, 4, 5, 8, 12, 19, 25, 40):
        g, idx = selection(kind, n, rng)
        prefix = None if entry == "subset" else write_plink(tmp_path / f"n{n}", g if idx is None else g[:, idx])
        for k in range(1, n + 3):
            try:
                vals, vecs, ref, width, rank = check(entry, g, idx, k, 10, prefix)
            except AssertionError as e:
                raise AssertionError(f"n={n} k={k}") from e
            if entry != "subset":
                # The dynamic shift of the streaming entries stays below half the smallest sketch value, so a
                # sketch narrower than the rank still holds the leading values closely.
                assert width >= rank or np.all(vals >= 0.9 * ref), f"n={n} k={k}"
                # Components past the sketch width come back as zeros.
                if kind == "random":
                    assert np.all(vals[rank:] == 0) and np.all(vecs[:, rank:] == 0), f"n={n} k={k}"


def few_snps(rng):
    return rng.integers(0, 3, (8, 30)), 8


def copies(rng):
    g = rng.integers(0, 3, (5000, 15))
    g[:, 12:] = g[:, :3]
    return g, 6


def near_identical(rng):
    # The seventh value is 0.5, 8.6e-6 of the largest; one power step squares that ratio in the shifted product.
    g = rng.integers(0, 3, (50000, 8))
    g[:, 7] = g[:, 6]
    g[0, 7] = 1 if g[0, 6] != 1 else 0
    return g, 8


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("make, power", [
    (few_snps, 10),
    (copies, 10),
    (lambda rng: (rng.integers(0, 3, (200, 2)), 2), 10),
    (lambda rng: (rng.integers(0, 3, (200, 3)), 3), 0),
    (near_identical, 10),
], ids=["8_snps_30_samples", "3_copied_samples", "2_samples", "3_samples_power_0", "near_identical_samples"])
def test_rank_deficient_selections_give_the_true_values(tmp_path, entry, make, power):
    g, k = make(np.random.default_rng(43))
    prefix = None if entry == "subset" else write_plink(tmp_path / "g", g)
    vals, _, ref, width, rank = check(entry, g, None, k, power, prefix)
    assert width >= rank
    np.testing.assert_allclose(vals[:rank], ref[:rank], rtol=1e-4)
