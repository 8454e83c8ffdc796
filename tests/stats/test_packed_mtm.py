"""packed_mtm_f64: the raw-dosage cross-product M'M of chosen samples against NumPy, its block rule, progress,
interruption and argument checks."""
import re

import numpy as np
import pytest

import tavrel
from conftest import ctrl_c_after

N = 23


@pytest.fixture(scope="module")
def payload():
    from conftest import PackedCodec
    codes = PackedCodec.random_codes(37, N, seed=11, missing_rate=0.15)
    codes[5] = 1  # a row without any call: contributes 4·maf² everywhere
    rng = np.random.default_rng(3)
    flip = rng.random(37) < 0.4
    maf = rng.uniform(0.0, 0.5, 37).astype(np.float32)
    packed = PackedCodec.pack(codes, garbage_seed=5)
    X = PackedCodec.dosages(codes, flip, 2.0 * maf.astype(np.float64))  # (m, n), missing = 2·maf on flips too
    return packed, flip, maf, X


def reference(X, sel=None):
    Z = X if sel is None else X[:, sel]
    return Z.T @ Z


@pytest.mark.parametrize("sel", [None, "perm", "dups"])
@pytest.mark.parametrize("block_rows,threads", [(1, 1), (2048, 0), (7, 3)])
def test_matches_numpy(payload, sel, block_rows, threads):
    packed, flip, maf, X = payload
    idx = {None: None, "perm": np.random.default_rng(1).permutation(N),
           "dups": np.array([4, 0, 4, 22, 9, 9, 1])}[sel]
    got = tavrel.packed_mtm_f64(packed, N, flip, maf, sample_indices=idx, block_rows=block_rows, threads=threads)
    want = reference(X, idx)
    assert got.dtype == np.float64 and got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12 * np.abs(want).max())
    assert np.array_equal(got, got.T)


def test_full_selection_equals_none_and_strided_inputs(payload):
    packed, flip, maf, X = payload
    base = tavrel.packed_mtm_f64(packed, N, flip, maf)
    assert np.array_equal(tavrel.packed_mtm_f64(packed, N, flip, maf, sample_indices=np.arange(N)), base)
    # A Fortran-ordered matrix and strided per-row arrays are copied, not refused.
    wide_flip = np.repeat(flip, 2)[::2]
    wide_maf = np.repeat(maf, 2)[::2]
    got = tavrel.packed_mtm_f64(np.asfortranarray(packed), N, wide_flip, wide_maf)
    np.testing.assert_allclose(got, base, rtol=1e-12)


def test_progress_per_block(payload):
    packed, flip, maf, _ = payload
    calls = []
    tavrel.packed_mtm_f64(packed, N, flip, maf, block_rows=10, progress_callback=lambda d, t: calls.append((d, t)))
    assert calls == [(10, 37), (20, 37), (30, 37), (37, 37)]
    calls.clear()
    tavrel.packed_mtm_f64(packed, N, flip, maf, block_rows=4, progress_every=10,
                          progress_callback=lambda d, t: calls.append((d, t)))
    assert calls == [(12, 37), (24, 37), (36, 37), (37, 37)]


def test_block_rule_switches(payload, monkeypatch):
    packed, flip, maf, _ = payload

    def blocks():
        calls = []
        tavrel.packed_mtm_f64(packed, N, flip, maf, block_rows=30, progress_callback=lambda d, t: calls.append(d))
        return calls[0]

    assert blocks() == 30
    # 1000 bytes at 4 bytes per value over 23 samples: 10 rows.
    monkeypatch.setenv("TQ_GRM_PACKED_BLOCK_TARGET_MB", str(1000 / 2**20))
    assert blocks() == 10
    monkeypatch.setenv("TQ_GRM_BLOCK_EXACT", "y")
    assert blocks() == 10
    monkeypatch.setenv("TQ_GRM_BLOCK_EXACT", " Yes ")
    assert blocks() == 30
    monkeypatch.delenv("TQ_GRM_BLOCK_EXACT")
    for target in ("0", "-5", "nan"):
        monkeypatch.setenv("TQ_GRM_PACKED_BLOCK_TARGET_MB", target)
        assert blocks() == 30


@pytest.mark.parametrize("beta0", [None, "0", "1"])
def test_accumulation_modes_agree(payload, monkeypatch, beta0):
    packed, flip, maf, X = payload
    if beta0 is not None:
        monkeypatch.setenv("TQ_GRM_PACKED_CBLAS_BETA0", beta0)
    got = tavrel.packed_mtm_f64(packed, N, flip, maf, block_rows=5)
    np.testing.assert_allclose(got, reference(X), rtol=1e-12)


def test_callback_exception_and_ctrl_c(payload):
    packed, flip, maf, _ = payload

    class Boom(Exception):
        pass

    def boom(done, total):
        raise Boom("stop at %d" % done)

    with pytest.raises(Boom, match="stop at 5"):
        tavrel.packed_mtm_f64(packed, N, flip, maf, block_rows=5, progress_callback=boom)

    # Ctrl+C while the kernel runs is found at the next block.
    rng = np.random.default_rng(0)
    n, m = 1500, 40000
    big = rng.integers(0, 256, size=(m, (n + 3) // 4), dtype=np.uint8)
    with ctrl_c_after(0.3, 5.0):
        with pytest.raises(KeyboardInterrupt, match="^" + re.escape("Interrupted by user (Ctrl+C).") + "$"):
            tavrel.packed_mtm_f64(big, n, np.zeros(m, bool), np.full(m, 0.3, np.float32), block_rows=4, threads=1)


def test_stage_timing_line(payload, python_subprocess, tmp_path):
    packed, flip, maf, _ = payload
    np.save(tmp_path / "p.npy", packed)
    np.save(tmp_path / "f.npy", flip)
    np.save(tmp_path / "m.npy", maf)
    code = f"""
import numpy as np, tavrel
p, f, m = (np.load({str(tmp_path)!r} + "/" + k + ".npy") for k in "pfm")
tavrel.packed_mtm_f64(p, {N}, f, m, block_rows=8, threads=2)
tavrel.packed_mtm_f64(p, {N}, f, m, sample_indices=np.arange({N})[::-1].copy())
"""
    err = python_subprocess(code, env={"TQ_MLM_PACKED_MTM_STAGE_TIMING": " on "}).stderr.splitlines()
    num = r"\d+\.\d{3}s \(\d+\.\d%\)"
    pattern = (rf"Packed MTM stage timing: decode={num}, gemm={num}, other={num}, total=\d+\.\d{{3}}s, "
               rf"row_step=(\d+), n_samples=23, full_sample=(yes|no), threads=(\d+)")
    lines = [re.fullmatch(pattern, line) for line in err if line.startswith("Packed MTM")]
    assert len(lines) == 2 and all(lines), err
    assert lines[0].groups() == ("8", "yes", "2")
    assert lines[1].group(2) == "no" and int(lines[1].group(3)) >= 1


def test_argument_errors(payload):
    packed, flip, maf, _ = payload
    cases = [
        (dict(n_samples=0), "n_samples must be > 0"),
        (dict(packed=packed[:0]), "packed must contain at least one SNP row"),
        (dict(n_samples=30), "packed second dimension mismatch: got 6, expected 8 for n_samples=30"),
        (dict(row_flip=flip[:-1]), "row_flip length mismatch: got 36, expected 37"),
        (dict(row_maf=maf[:3]), "row_maf length mismatch: got 3, expected 37"),
        (dict(sample_indices=np.array([0, -2])), "sample_indices[1] must be >= 0, got -2"),
        (dict(sample_indices=np.array([N])), f"sample_indices[0] out of range: {N} >= {N}"),
        (dict(sample_indices=np.array([], dtype=np.int64)), "sample_indices must not be empty"),
    ]
    for override, message in cases:
        kw = dict(packed=packed, n_samples=N, row_flip=flip, row_maf=maf)
        kw.update(override)
        with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
            tavrel.packed_mtm_f64(**kw)
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        tavrel.packed_mtm_f64(packed, N, flip, maf, sample_indices=np.arange(N)[::2])
    with pytest.raises(TypeError):
        tavrel.packed_mtm_f64(packed, N, flip, maf.astype(np.float64))
