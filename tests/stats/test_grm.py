"""Genomic relationship matrices: packed, streamed and two-stage builds against NumPy computations of the same
formulas and against PLINK 1.9; statistics, progress, interruption, errors, the .npy output and the benchmark."""
import io
import os
import re
import shutil
import stat
import subprocess
import threading

import numpy as np
import pytest

import tavrel
from conftest import ctrl_c_after, pack_bed_rows, run_python, run_with_file_size_limit, write_plink


INTERRUPTED = r"Interrupted by user \(Ctrl\+C\)\."


# ---- fixtures and NumPy references ----------------------------------------------------------------------------------

def random_genotypes(m, n, seed, missing_rate=0.06):
    """(m, n) dosages 0/1/2 with -1 for missing; frequencies on both sides of one half, a few monomorphic rows."""
    rng = np.random.default_rng(seed)
    p = rng.uniform(0.0, 1.0, m)
    p[::17] = 0.0
    g = rng.binomial(2, np.broadcast_to(p[:, None], (m, n))).astype(np.int64)
    g[rng.random((m, n)) < missing_rate] = -1
    return g


def stream_reference(g, method, maf=0.0, missing=1.0):
    """The streamed row rule in float64: filter, fold to the minor allele, centre (and standardise); K and kept."""
    obs = g >= 0
    n = g.shape[1]
    nm = obs.sum(1)
    s = np.where(obs, g, 0).sum(1).astype(float)
    with np.errstate(invalid="ignore", divide="ignore"):
        p = s / (2 * nm)
    fold = p > 0.5
    low = np.where(fold, 1 - p, p)
    keep = (1 - nm / n) <= np.float64(np.float32(missing))
    keep &= np.where(nm == 0, np.float32(maf) <= 0, np.float32(maf) <= np.minimum(low, 1 - low))
    low = np.nan_to_num(low)
    x = np.where(fold[:, None], 2 - g, g)
    v = 2 * low * (1 - low)
    scale = np.ones_like(v) if method == 1 else np.where(v > 1e-12, 1 / np.sqrt(np.where(v > 0, v, 1)), 0)
    z = np.where(obs, (x - 2 * low[:, None]) * scale[:, None], 0.0)[keep]
    d = v[keep].sum() if method == 1 else keep.sum()
    return z.T @ z / d, int(keep.sum())


def packed_inputs(g):
    """The packed rows of g with the flips and frequencies of its called genotypes (what the BED preparation
    would give without filters)."""
    obs = g >= 0
    p = np.where(obs, g, 0).sum(1) / (2 * np.maximum(obs.sum(1), 1))
    flip = p > 0.5
    return pack_bed_rows(g), flip, np.where(flip, 1 - p, p).astype(np.float32)


def full_sample_reference(g, flip, maf, method):
    """The full-sample packed rule in float64 from the row frequencies (clamped for centring, not for D)."""
    p = np.clip(maf.astype(np.float64), 0, 0.5)
    x = np.where(flip[:, None], 2 - g, g)
    v = 2 * p * (1 - p)
    scale = np.ones_like(v) if method == 1 else np.where(v > 1e-12, 1 / np.sqrt(np.where(v > 0, v, 1)), 0)
    z = np.where(g >= 0, (x - 2 * p[:, None]) * scale[:, None], 0.0)
    q = maf.astype(np.float64)
    terms = 2 * q * (1 - q)
    d = terms[np.isfinite(terms) & (terms > 0)].sum() if method == 1 else len(g)
    return z.T @ z / d, 2 * p * g.shape[1], d


def subset_reference(g, flip, maf, samples, method):
    """The subset rule in float64: observed mean and variance of the selected samples."""
    x = np.where(flip[:, None], 2 - g, g)[:, samples]
    obs = (g >= 0)[:, samples]
    c = obs.sum(1)
    s = np.where(obs, x, 0).sum(1)
    q = np.where(obs, x * x, 0).sum(1)
    mean = np.where(c > 0, s / np.maximum(c, 1), 2 * np.clip(maf.astype(np.float64), 0, 0.5))
    p = np.clip(mean / 2, 0, 1)
    het = np.where(c > 0, 2 * p * (1 - p), 0)
    var = np.where(c > 0, np.maximum(q - s * s / np.maximum(c, 1), 0) / len(samples), 0)
    scale = np.ones_like(het) if method == 1 else np.where(het > 1e-12, 1 / np.sqrt(np.where(het > 0, het, 1)), 0)
    z = np.where(obs, (x - mean[:, None]) * scale[:, None], 0.0)
    d = var.sum() if method == 1 else len(g)
    return z.T @ z / d, mean * len(samples), d


@pytest.fixture(scope="module")
def fileset(tmp_path_factory):
    """37 samples, 203 variants with missing calls, monomorphic rows and frequencies above one half."""
    g = random_genotypes(203, 37, seed=5)
    prefix = write_plink(tmp_path_factory.mktemp("grm") / "set", np.where(g < 0, -9, g))
    return prefix, g


def assert_grm(k, ref, atol=2e-6):
    assert k.dtype == np.float32 and k.flags.c_contiguous
    np.testing.assert_array_equal(k, k.T)
    np.testing.assert_allclose(k, ref, rtol=0, atol=atol)


# ---- streamed GRM ---------------------------------------------------------------------------------------------------

# Each row: switches, and keyword arguments of grm_stream_bed_f32. Blocks of 10 or 64 variants give several blocks,
# with and without overlap, parallel and serial decoding, windows, the pre-statistics pass, GEMM, beta0 and the probe.
STREAM_CASES = [
    ({}, {}),
    ({"TQ_GRM_STREAM_BLOCK_EXACT": "1"}, {"block_cols": 10, "threads": 1}),
    ({"TQ_GRM_STREAM_BLOCK_EXACT": "yes", "TQ_GRM_STREAM_PAR_DECODE": "on", "TQ_GRM_STREAM_DECODE_BATCH_ROWS": "7"},
     {"block_cols": 10, "threads": 4}),
    ({"TQ_GRM_STREAM_BLOCK_ROWS": "64"}, {"threads": 4, "mmap_window_mb": 1}),
    ({"TQ_GRM_STREAM_BLOCK_EXACT": "on", "TQ_GRM_STREAM_PRESTAT_CORE": "", "TQ_GRM_STREAM_PAR_DECODE": "1"},
     {"block_cols": 10, "threads": 4}),
    ({"TQ_GRM_STREAM_BLOCK_EXACT": "on", "TQ_GRM_STREAM_PRESTAT_CORE": "on"}, {"block_cols": 64, "threads": 1}),
    ({"TQ_GRM_STREAM_ACCUM": " GEMM ", "TQ_GRM_STREAM_BLOCK_ROWS": "10"}, {"threads": 4}),
    ({"TQ_GRM_ACCUM": "gemm", "TQ_GRM_PACKED_CBLAS_BETA0": "on", "TQ_GRM_STREAM_BLOCK_ROWS": "10"}, {"threads": 4}),
    ({"TQ_GRM_STREAM_ACCUM": "auto", "TQ_GRM_ACCUM_GEMM_MIN_N": "1", "TQ_GRM_STREAM_BLOCK_ROWS": "10"}, {}),
]


@pytest.mark.parametrize("method", [1, 2])
@pytest.mark.parametrize("env,kwargs", STREAM_CASES)
def test_stream_matches_numpy_reference(fileset, monkeypatch, method, env, kwargs):
    prefix, g = fileset
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    ref, kept = stream_reference(g, method, maf=0.05, missing=0.1)
    k, snps, n = tavrel.grm_stream_bed_f32(prefix, method=method, maf_threshold=0.05, max_missing_rate=0.1, **kwargs)
    assert (snps, n) == (kept, 37) and 0 < kept < 203
    assert_grm(k, ref)


def test_stream_parallel_and_serial_decoding_give_identical_matrices(fileset, monkeypatch):
    prefix, _ = fileset
    monkeypatch.setenv("TQ_GRM_STREAM_BLOCK_ROWS", "16")
    results = []
    for par, prestat in [("on", None), ("off", None), ("on", "on")]:
        monkeypatch.setenv("TQ_GRM_STREAM_PAR_DECODE", par)
        if prestat:
            monkeypatch.setenv("TQ_GRM_STREAM_PRESTAT_CORE", prestat)
        results.append(tavrel.grm_stream_bed_f32(prefix, maf_threshold=0.0, max_missing_rate=1.0, threads=1)[0])
    np.testing.assert_array_equal(results[0], results[1])
    np.testing.assert_array_equal(results[0], results[2])


def test_stream_edge_rows_follow_the_row_rule(tmp_path):
    # Row 0 all missing (a zero column under maf 0 when missing calls are allowed), row 1 at frequency 0.75
    # (folded), row 2 monomorphic, row 3 with a missing rate of exactly 0.25 (kept at max_missing_rate 0.25).
    g = np.array([[-1, -1, -1, -1], [2, 1, 2, 1], [0, 0, 0, 0], [0, 1, 2, -1]])
    prefix = write_plink(tmp_path / "edge", np.where(g < 0, -9, g))
    for method in (1, 2):
        for missing, want in [(1.0, 4), (0.25, 3), (0.2, 2)]:
            ref, kept = stream_reference(g, method, maf=0.0, missing=missing)
            k, snps, _ = tavrel.grm_stream_bed_f32(prefix, method=method, maf_threshold=0.0,
                                                    max_missing_rate=missing)
            assert snps == kept == want
            assert_grm(k, ref)


def test_stream_and_two_stage_and_packed_routes_agree(fileset, monkeypatch):
    prefix, _ = fileset
    packed, _, row_maf, _, row_flip, _, n, _ = tavrel.prepare_bed_2bit_packed(prefix, 0.05, 0.1)
    for threads in (1, 4):
        for accum in ("syrk", "gemm"):
            monkeypatch.setenv("TQ_GRM_ACCUM", accum)
            monkeypatch.setenv("TQ_GRM_BLOCK_EXACT", "1")
            monkeypatch.setenv("TQ_GRM_STREAM_BLOCK_EXACT", "1")
            base = tavrel.grm_packed_f32(packed, n, row_flip, row_maf, method=2, block_cols=13, threads=threads)
            got = {
                "packed_bed": tavrel.grm_packed_bed_f32(prefix, 2, 0.05, 0.1, block_cols=9, threads=threads),
                "stream": tavrel.grm_stream_bed_f32(prefix, 2, 0.05, 0.1, block_cols=11, threads=threads),
                "window": tavrel.grm_stream_bed_f32(prefix, 2, 0.05, 0.1, block_cols=5, threads=threads,
                                                    mmap_window_mb=1),
            }
            monkeypatch.setenv("TQ_GRM_STREAM_TWO_STAGE", "1")
            got["two_stage"] = tavrel.grm_stream_bed_f32(prefix, 2, 0.05, 0.1, block_cols=7, threads=threads)
            monkeypatch.delenv("TQ_GRM_STREAM_TWO_STAGE")
            for name, (k, snps, nn) in got.items():
                assert (snps, nn) == (len(packed), n), name
                np.testing.assert_allclose(k, base, rtol=0, atol=1e-5, err_msg=name)


@pytest.mark.skipif(shutil.which("plink1.9") is None, reason="plink1.9 not installed")
def test_stream_matches_plink19_make_rel(tmp_path):
    g = random_genotypes(300, 45, seed=9, missing_rate=0.0)
    prefix = write_plink(tmp_path / "pl", g)
    n_var = len(g)
    for cov in (False, True):
        out = tmp_path / ("cov" if cov else "std")
        subprocess.run(["plink1.9", "--bfile", prefix, "--make-rel", "square"] + (["cov"] if cov else []) +
                       ["--out", str(out)], check=True, capture_output=True)
        rel = np.loadtxt(str(out) + ".rel")
        # PLINK drops nothing here: monomorphic variants enter as zero columns.
        k, snps, _ = tavrel.grm_stream_bed_f32(prefix, method=1 if cov else 2, maf_threshold=0,
                                                max_missing_rate=1)
        assert snps == n_var
        if cov:
            p = g.sum(1) / (2 * g.shape[1])
            k = k * np.sum(2 * p * (1 - p)) / n_var
        np.testing.assert_allclose(k, rel, rtol=0, atol=1e-5)


# ---- packed GRM -----------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("method", [1, 2])
def test_packed_full_sample_matches_reference(fileset, monkeypatch, method):
    _, g = fileset
    packed, flip, maf = packed_inputs(g)
    maf[3] = 0.7  # clamped to 0.5 for centring, unclamped in the method-1 denominator
    maf[4] = -0.1  # clamped to 0 for centring, skipped in the denominator
    ref, _, _ = full_sample_reference(g, flip, maf, method)
    monkeypatch.setenv("TQ_GRM_BLOCK_EXACT", "1")
    for threads, block in [(1, 203), (4, 10), (3, 1)]:
        k = tavrel.grm_packed_f32(packed, 37, flip, maf, method=method, block_cols=block, threads=threads)
        assert_grm(k, ref)
    np.testing.assert_array_equal(tavrel.grm_packed_f32(packed, 37, flip, maf, method=method),
                                  tavrel.grm_packed_f32(packed, 37, flip, maf, np.arange(37), method=method))


@pytest.mark.parametrize("method", [1, 2])
def test_packed_subset_matches_reference(fileset, method):
    _, g = fileset
    packed, flip, maf = packed_inputs(g)
    for samples in [np.arange(36, -1, -1), np.array([2, 2, 5, 30]), np.array([4, 0, 9, 11, 36, 8])]:
        ref, _, _ = subset_reference(g, flip, maf, samples, method)
        k = tavrel.grm_packed_f32(packed, 37, flip, maf, samples, method=method, block_cols=16, threads=4)
        assert k.shape == (len(samples),) * 2
        assert_grm(k, ref, atol=1e-5)


@pytest.mark.parametrize("precision", ["f32", "f64"])
@pytest.mark.parametrize("method", [1, 2])
def test_grm_with_stats_matches_reference(fileset, precision, method):
    _, g = fileset
    packed, flip, maf = packed_inputs(g)
    maf[3] = 0.8
    fn = tavrel.grm_packed_f32_with_stats if precision == "f32" else tavrel.grm_packed_f64_with_stats
    for samples in (None, np.array([5, 1, 1, 20, 33, 7, 0])):
        if samples is None:
            ref, totals, d = full_sample_reference(g, flip, maf, method)
        else:
            ref, totals, d = subset_reference(g, flip, maf, samples, method)
        k, got_totals, got_d = fn(packed, 37, flip, maf, samples, method=method, block_cols=50, threads=2)
        assert k.dtype == (np.float32 if precision == "f32" else np.float64)
        assert got_totals.dtype == np.float64 and got_totals.shape == (203,)
        np.testing.assert_array_equal(k, k.T)
        if precision == "f64":
            np.testing.assert_allclose(k, ref, rtol=1e-12, atol=1e-14)
            np.testing.assert_allclose(got_totals, totals, rtol=1e-12)
            assert got_d == pytest.approx(d, rel=1e-12)
        else:
            np.testing.assert_allclose(k, ref, rtol=0, atol=1e-5)
            np.testing.assert_allclose(got_totals, totals, rtol=1e-6)
            assert got_d == pytest.approx(d, rel=1e-6)
        if method == 2:
            assert got_d == 203.0


def test_f32_and_f64_with_stats_agree_and_match_grm_packed(fileset):
    _, g = fileset
    packed, flip, maf = packed_inputs(g)
    k32, t32, d32 = tavrel.grm_packed_f32_with_stats(packed, 37, flip, maf)
    k64, t64, d64 = tavrel.grm_packed_f64_with_stats(packed, 37, flip, maf)
    np.testing.assert_array_equal(t32, t64)
    assert d32 == d64
    np.testing.assert_allclose(k32, k64, rtol=0, atol=1e-5)
    np.testing.assert_allclose(k32, tavrel.grm_packed_f32(packed, 37, flip, maf), rtol=0, atol=1e-6)


def test_packed_degenerate_inputs(packed_codec):
    codes = np.array([[0, 2, 3, 1], [1, 1, 1, 1], [3, 3, 3, 3]], dtype=np.uint8)
    packed = packed_codec.pack(codes)
    flip = np.zeros(3, bool)
    zero = np.zeros(3, np.float32)
    # Method 2 with only monomorphic rows: the zero matrix.
    np.testing.assert_array_equal(tavrel.grm_packed_f32(packed, 4, flip, zero, method=2), np.zeros((4, 4)))
    with pytest.raises(RuntimeError, match=re.escape("invalid centered GRM denominator: sum(2p(1-p)) <= 0")):
        tavrel.grm_packed_f32(packed, 4, flip, zero)
    # A subset whose selected calls are all missing.
    only_missing = packed_codec.pack(np.array([[1, 0], [1, 3]], dtype=np.uint8))
    two = np.full(2, 0.3, np.float32)
    with pytest.raises(RuntimeError, match="invalid centered GRM denominator in subset path"):
        tavrel.grm_packed_f32(only_missing, 2, np.zeros(2, bool), two, np.array([0, 0]))
    k, totals, d = tavrel.grm_packed_f64_with_stats(only_missing, 2, np.zeros(2, bool), two, np.array([0, 0]),
                                                    method=2)
    np.testing.assert_array_equal(k, np.zeros((2, 2)))
    np.testing.assert_allclose(totals, [2 * 2 * np.float64(np.float32(0.3))] * 2)
    assert d == 2.0


def test_packed_accepts_any_layout_but_contiguous_sample_indices(fileset):
    _, g = fileset
    packed, flip, maf = packed_inputs(g)
    want = tavrel.grm_packed_f32(packed, 37, flip, maf)
    got = tavrel.grm_packed_f32(np.asfortranarray(packed), 37, np.repeat(flip, 2)[::2], np.repeat(maf, 2)[::2])
    np.testing.assert_array_equal(got, want)
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        tavrel.grm_packed_f32(packed, 37, flip, maf, np.arange(74)[::2])


PACKED_ERRORS = [
    (dict(n_samples=0), "n_samples must be > 0"),
    (dict(method=3, packed=np.zeros((0, 3), np.uint8)), re.escape("unsupported method=3; expected 1 (centered) or "
                                                                 "2 (standardized)")),
    (dict(packed=np.zeros((0, 10), np.uint8)), "packed must contain at least one SNP row"),
    (dict(packed=np.zeros((5, 9), np.uint8)), "packed second dimension mismatch: got 9, expected 10 for n_samples=37"),
    (dict(row_flip=np.zeros(4, bool)), "row_flip length mismatch: got 4, expected 5"),
    (dict(row_maf=np.zeros(6, np.float32)), "row_maf length mismatch: got 6, expected 5"),
    (dict(sample_indices=np.array([0, -1])), re.escape("sample_indices[1] must be >= 0, got -1")),
    (dict(sample_indices=np.array([37])), re.escape("sample_indices[0] out of range: 37 >= 37")),
    (dict(sample_indices=np.array([], np.int64)), "sample_indices must not be empty"),
]


@pytest.mark.parametrize("fn", [tavrel.grm_packed_f32, tavrel.grm_packed_f32_with_stats,
                                tavrel.grm_packed_f64_with_stats])
@pytest.mark.parametrize("override,message", PACKED_ERRORS)
def test_packed_argument_errors(fn, override, message):
    args = dict(packed=np.zeros((5, 10), np.uint8), n_samples=37, row_flip=np.zeros(5, bool),
                row_maf=np.full(5, 0.2, np.float32), sample_indices=None, method=1)
    args.update(override)
    with pytest.raises(RuntimeError, match=message):
        fn(**args)


# ---- progress, interruption and callback errors ---------------------------------------------------------------------

def test_packed_progress_reports_per_block_and_at_the_end(fileset, monkeypatch):
    _, g = fileset
    packed, flip, maf = packed_inputs(g)
    monkeypatch.setenv("TQ_GRM_BLOCK_EXACT", "1")
    for fn in (tavrel.grm_packed_f32, tavrel.grm_packed_f32_with_stats, tavrel.grm_packed_f64_with_stats):
        calls = []
        fn(packed, 37, flip, maf, block_cols=70, threads=2, progress_callback=lambda d, t: calls.append((d, t)))
        assert calls == [(70, 203), (140, 203), (203, 203)]
        calls.clear()
        fn(packed, 37, flip, maf, block_cols=70, progress_every=1000, progress_callback=lambda *a: calls.append(a))
        assert calls == [(203, 203)]


def test_stream_progress_counts_file_variants(fileset, monkeypatch):
    prefix, _ = fileset
    monkeypatch.setenv("TQ_GRM_STREAM_BLOCK_ROWS", "40")
    for prestat in ("off", "on"):
        monkeypatch.setenv("TQ_GRM_STREAM_PRESTAT_CORE", prestat)
        calls = []
        tavrel.grm_stream_bed_f32(prefix, progress_callback=lambda d, t: calls.append((d, t)))
        assert calls[-1] == (203, 203) and calls.count((203, 203)) == 1
        assert all(t == 203 for _, t in calls) and [d for d, _ in calls] == sorted(d for d, _ in calls)
        assert len(calls) >= 3
        if prestat == "on":
            assert (101, 203) in calls  # the end of the pre-statistics pass: (m - 1) // 2


@pytest.mark.parametrize("route", ["packed", "stream", "two_stage", "with_stats"])
def test_callback_exception_propagates_unchanged(fileset, monkeypatch, route):
    prefix, g = fileset
    packed, flip, maf = packed_inputs(g)

    class Stop(Exception):
        pass

    def callback(done, total):
        raise Stop(f"at {done}")

    if route == "two_stage":
        monkeypatch.setenv("TQ_GRM_STREAM_TWO_STAGE", "1")
    with pytest.raises(Stop, match="at "):
        if route == "packed":
            tavrel.grm_packed_f32(packed, 37, flip, maf, progress_callback=callback)
        elif route == "with_stats":
            tavrel.grm_packed_f64_with_stats(packed, 37, flip, maf, progress_callback=callback)
        else:
            tavrel.grm_stream_bed_f32(prefix, progress_callback=callback)


@pytest.fixture(scope="module")
def long_fileset(tmp_path_factory):
    """A million four-sample variants: with one variant per block, seconds of block steps."""
    rng = np.random.default_rng(2)
    packed = rng.integers(0, 256, size=(1_000_000, 1), dtype=np.uint8)
    return write_plink(tmp_path_factory.mktemp("long") / "long", packed=packed, n_samples=4,
                       sites=[("1", 1, "A", "G")] * 1_000_000)


@pytest.mark.parametrize("route", ["stream", "packed"])
def test_ctrl_c_raises_keyboard_interrupt(long_fileset, monkeypatch, route):
    monkeypatch.setenv("TQ_GRM_STREAM_BLOCK_EXACT", "1")
    monkeypatch.setenv("TQ_GRM_BLOCK_EXACT", "1")
    if route == "packed":
        monkeypatch.setenv("TQ_GRM_STREAM_TWO_STAGE", "1")
    with ctrl_c_after(0.3, limit=60), pytest.raises(KeyboardInterrupt, match=INTERRUPTED):
        tavrel.grm_stream_bed_f32(long_fileset, maf_threshold=0, max_missing_rate=1, block_cols=1, threads=1)


# ---- BED files cut or grown at a row boundary ------------------------------------------------------------------------

@pytest.mark.parametrize("rows", [5, 41])
def test_a_bed_file_cut_or_grown_at_a_row_boundary_is_refused(tmp_path, rows):
    g = np.random.default_rng(8).integers(0, 3, size=(41, 9))
    prefix = write_plink(tmp_path / "c", g[:40])
    write_plink(tmp_path / "full", g[:rows])
    shutil.copy(tmp_path / "full.bed", prefix + ".bed")
    out = str(tmp_path / "k.npy")
    kw = dict(maf_threshold=0, max_missing_rate=1)
    msg = f"^BED/BIM SNP count mismatch: bed={rows}, bim=40$"
    for call in (lambda: tavrel.grm_stream_bed_f32(prefix, **kw),
                 lambda: tavrel.grm_stream_bed_f32(prefix, mmap_window_mb=1, **kw),
                 lambda: tavrel.grm_stream_bed_f32_to_npy(prefix, out, **kw)):
        with pytest.raises(RuntimeError, match=msg):
            call()
    assert not os.path.exists(out)
    # Without a BIM file the BED file alone says how many variants there are.
    os.remove(prefix + ".bim")
    k, snps, n = tavrel.grm_stream_bed_f32(prefix, **kw)
    assert (snps, n) == (rows, 9)
    assert np.array_equal(k, tavrel.grm_stream_bed_f32(str(tmp_path / "full"), **kw)[0])


# ---- a BED file that shrinks during the build ----------------------------------------------------------------------

@pytest.fixture(scope="module")
def shrink_fileset(tmp_path_factory):
    """12,000 variants of 400 samples: 100 bytes a row, 1.2 MB, two 1 MiB windows."""
    g = np.random.default_rng(4).integers(0, 3, size=(12_000, 400))
    return write_plink(tmp_path_factory.mktemp("shrink") / "g", g)


@pytest.mark.parametrize("env, call", [
    ({"TQ_GRM_STREAM_PAR_DECODE": "0"}, "tavrel.grm_stream_bed_f32(p, **kw)"),
    # Parallel decoding reads the lost rows on pool workers.
    ({"TQ_GRM_STREAM_PAR_DECODE": "1"}, "tavrel.grm_stream_bed_f32(p, **kw)"),
    ({}, "tavrel.grm_stream_bed_f32(p, mmap_window_mb=1, **kw)"),
    ({"TQ_GRM_STREAM_PAR_DECODE": "1"}, "tavrel.grm_stream_bed_f32_to_npy(p, out, **kw)"),
])
def test_a_bed_file_shrinking_during_the_build_is_an_error(shrink_fileset, tmp_path, env, call):
    p = str(tmp_path / "g")
    for ext in (".bed", ".bim", ".fam"):
        shutil.copy(shrink_fileset + ext, p + ext)
    out = str(tmp_path / "k.npy")
    # The first progress report cuts the file after its first 1,000 rows; the blocks after it read the cut part.
    code = f"""
import os, tavrel
p, out = {p!r}, {out!r}
def cut(done, total):
    if os.path.getsize(p + ".bed") > 100_003:
        os.truncate(p + ".bed", 100_003)
kw = dict(maf_threshold=0, max_missing_rate=1, block_cols=500, progress_callback=cut, progress_every=1)
try:
    {call}
    print("no error")
except RuntimeError as e:
    print(e)
"""
    proc = run_python(code, env={"TQ_GRM_STREAM_BLOCK_EXACT": "1", **env})
    assert proc.stdout.strip() == p + ".bed changed size while being read"
    assert not os.path.exists(out)


# ---- streamed entry: checks and messages ----------------------------------------------------------------------------

def test_stream_argument_errors(fileset, tmp_path, monkeypatch):
    prefix, _ = fileset
    for method in (0, 3):
        with pytest.raises(RuntimeError, match=f"unsupported method={method}; expected 1"):
            tavrel.grm_stream_bed_f32(str(tmp_path / "missing"), method=method)
    with pytest.raises(RuntimeError, match="mmap_window_mb must be > 0"):
        tavrel.grm_stream_bed_f32(prefix, mmap_window_mb=0)
    with pytest.raises(RuntimeError, match="No such file"):
        tavrel.grm_stream_bed_f32(prefix + ".bed")
    mono = write_plink(tmp_path / "mono", np.array([[0, 0, 0], [2, 2, -9]]))
    with pytest.raises(RuntimeError, match=re.escape("No SNPs remained after filtering; GRM is empty.")):
        tavrel.grm_stream_bed_f32(mono, maf_threshold=0.01)
    monkeypatch.setenv("TQ_GRM_STREAM_PRESTAT_CORE", "yes")
    with pytest.raises(RuntimeError, match=re.escape("No SNPs remained after pre-stat filtering; GRM is empty.")):
        tavrel.grm_stream_bed_f32(mono, maf_threshold=0.01)
    monkeypatch.setenv("TQ_GRM_STREAM_ACCUM", "Blas")
    with pytest.raises(RuntimeError, match=re.escape("unsupported accumulation mode='Blas', expected one of: auto, "
                                                     "syrk, gemm")):
        tavrel.grm_stream_bed_f32(prefix)


@pytest.mark.parametrize("two_stage", [False, True])
def test_nan_thresholds_are_refused(fileset, monkeypatch, two_stage):
    prefix, _ = fileset
    if two_stage:
        monkeypatch.setenv("TQ_GRM_STREAM_TWO_STAGE", "1")
    with pytest.raises(ValueError, match=re.escape("maf_threshold must be within [0, 0.5]")):
        tavrel.grm_stream_bed_f32(prefix, maf_threshold=float("nan"))
    with pytest.raises(ValueError, match=re.escape("max_missing_rate must be within [0, 1.0]")):
        tavrel.grm_stream_bed_f32(prefix, max_missing_rate=float("nan"))
    with pytest.raises(ValueError, match=re.escape("maf_threshold must be within [0, 0.5]")):
        tavrel.grm_packed_bed_f32(prefix, maf_threshold=float("nan"))


def test_out_of_range_thresholds_are_clamped(fileset):
    prefix, _ = fileset
    for fn in (tavrel.grm_stream_bed_f32, tavrel.grm_packed_bed_f32):
        a = fn(prefix, 1, -1.0, 2.0)
        b = fn(prefix, 1, 0.0, 1.0)
        np.testing.assert_array_equal(a[0], b[0])
        assert a[1:] == b[1:]


def test_stream_method1_with_only_monomorphic_rows(tmp_path):
    prefix = write_plink(tmp_path / "mono", np.array([[0, 0, 0], [2, 2, 2]]))
    with pytest.raises(RuntimeError, match=re.escape("invalid centered GRM denominator: sum(2p(1-p)) <= 0")):
        tavrel.grm_stream_bed_f32(prefix, maf_threshold=0)
    k, snps, _ = tavrel.grm_stream_bed_f32(prefix, method=2, maf_threshold=0)
    assert snps == 2 and not k.any()


def test_timing_lines_report_the_thread_split_and_blocks(fileset, monkeypatch, capfd):
    prefix, g = fileset
    packed, flip, maf = packed_inputs(g)
    monkeypatch.setenv("TQ_GRM_PACKED_STAGE_TIMING", "y")
    monkeypatch.setenv("TQ_GRM_STREAM_STAGE_TIMING", "1")
    monkeypatch.setenv("TQ_GRM_STREAM_PAR_DECODE", "on")
    tavrel.grm_packed_f32(packed, 37, flip, maf, np.arange(36, -1, -1), threads=12)
    # One block: nothing to overlap, so no thread is taken from BLAS.
    tavrel.grm_stream_bed_f32(prefix, threads=8)
    err = capfd.readouterr().err
    assert re.search(r"^GRM stage timing: decode=\d+\.\d{3}s \(\d+\.\d%\), gemm=.*, row_step=203, "
                     r"block_target_mb=64\.0, n_samples=37, full_sample=no, threads_total=12, decode_threads=3, "
                     r"blas_threads=9, overlap=off, accum=syrk$", err, re.M)
    assert re.search(r"^GRM stream timing: decode=.*, row_step=203, decode_batch_rows=203, n_samples=37, eff_m=\d+, "
                     r"threads_total=8, decode_threads=1, blas_threads=8, overlap=off, par_decode=on, accum=syrk, "
                     r"prestat_core=off$", err, re.M)


def test_overlap_switch_is_read_once_per_process(python_subprocess, fileset):
    prefix, _ = fileset
    proc = python_subprocess(f"""
        import tavrel
        tavrel.grm_stream_bed_f32({str(prefix)!r}, threads=8, block_cols=50)
    """, env={"TQ_GRM_STREAM_OVERLAP": " Off ", "TQ_GRM_STREAM_STAGE_TIMING": "1", "TQ_GRM_STREAM_BLOCK_EXACT": "1",
              "TQ_GRM_STREAM_PAR_DECODE": "on"})
    assert "decode_threads=1, blas_threads=8, overlap=off" in proc.stderr


# ---- .npy output ----------------------------------------------------------------------------------------------------

def test_npy_output_round_trips_and_replaces_an_existing_file(fileset, tmp_path):
    prefix, _ = fileset
    out = tmp_path / "k.npy"
    out.write_bytes(b"old content")
    k, snps, n = tavrel.grm_stream_bed_f32(prefix)
    assert tavrel.grm_stream_bed_f32_to_npy(prefix, str(out)) == (snps, n)
    back = np.load(out)
    assert back.dtype == np.float32 and back.flags.c_contiguous and not np.isfortran(back)
    np.testing.assert_array_equal(back, k)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["k.npy"]


def test_npy_layout_for_three_samples(tmp_path):
    prefix = write_plink(tmp_path / "three", np.array([[0, 1, 2], [2, 1, 1]]))
    out = tmp_path / "k3"
    assert tavrel.grm_stream_bed_f32_to_npy(prefix, str(out), maf_threshold=0) == (2, 3)
    data = out.read_bytes()
    assert len(data) == 116 and data[:10] == b"\x93NUMPY\x01\x00\x46\x00"
    assert data[10:80] == b"{'descr': '<f4', 'fortran_order': False, 'shape': (3, 3), }" + b" " * 10 + b"\n"
    np.testing.assert_array_equal(np.frombuffer(data[80:], "<f4").reshape(3, 3),
                                  tavrel.grm_stream_bed_f32(prefix, maf_threshold=0)[0])


def test_npy_failures_leave_files_untouched(fileset, tmp_path):
    prefix, _ = fileset
    out = tmp_path / "keep.npy"
    out.write_bytes(b"precious")
    with pytest.raises(RuntimeError, match="invalid centered GRM denominator"):
        tavrel.grm_stream_bed_f32_to_npy(write_plink(tmp_path / "mono", np.array([[0, 0, 0]])), str(out),
                                         maf_threshold=0)
    assert out.read_bytes() == b"precious"
    with pytest.raises(RuntimeError, match="create npy file failed: "):
        tavrel.grm_stream_bed_f32_to_npy(prefix, str(tmp_path / "no" / "dir.npy"))
    (tmp_path / "adir").mkdir()
    with pytest.raises(RuntimeError, match="create npy file failed: "):
        tavrel.grm_stream_bed_f32_to_npy(prefix, str(tmp_path / "adir"))
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.startswith("mono.")) == ["adir", "keep.npy"]
    bed = open(prefix + ".bed", "rb").read()
    with pytest.raises(ValueError, match="out_npy_path must not be an input file"):
        tavrel.grm_stream_bed_f32_to_npy(prefix, prefix + ".bed")
    assert open(prefix + ".bed", "rb").read() == bed


def test_npy_output_on_a_full_disk_keeps_the_earlier_file(fileset, tmp_path):
    prefix, _ = fileset
    out = tmp_path / "k.npy"
    out.write_bytes(b"precious")
    printed = run_with_file_size_limit(f"""
        import tavrel
        try:
            tavrel.grm_stream_bed_f32_to_npy({prefix!r}, {str(out)!r})
        except RuntimeError as e:
            print(e)
        """, 2048)
    assert printed == "flush npy file failed: File too large (os error 27)\n"
    assert sorted(os.listdir(tmp_path)) == ["k.npy"] and out.read_bytes() == b"precious"


def test_npy_output_writes_through_links_and_into_pipes(fileset, tmp_path):
    # A pipe (like a device) cannot be replaced by a file: the matrix is written into it. A symbolic link keeps
    # naming the matrix: the file it points to is replaced, not the link.
    prefix, _ = fileset
    k, snps, n = tavrel.grm_stream_bed_f32(prefix)
    real = tmp_path / "real.npy"
    real.write_bytes(b"old")
    link = tmp_path / "link.npy"
    link.symlink_to(real)
    assert tavrel.grm_stream_bed_f32_to_npy(prefix, str(link)) == (snps, n)
    assert link.is_symlink() and os.readlink(link) == str(real)
    np.testing.assert_array_equal(np.load(real), k)

    fifo = tmp_path / "k.fifo"
    os.mkfifo(fifo)
    got = {}
    reader = threading.Thread(target=lambda: got.update(data=open(fifo, "rb").read()), daemon=True)
    reader.start()
    try:
        assert tavrel.grm_stream_bed_f32_to_npy(prefix, str(fifo)) == (snps, n)
    finally:
        reader.join(30)
        if reader.is_alive():
            open(fifo, "wb").close()  # releases a reader that never saw a writer
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    np.testing.assert_array_equal(np.load(io.BytesIO(got["data"])), k)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["k.fifo", "link.npy", "real.npy"]


# ---- accumulation benchmark -----------------------------------------------------------------------------------------

def sim_rows(n_rows, n_samples, seed):
    """NumPy replay of the benchmark's simulated rows (splitmix64 of seed, row and column; rows centred)."""
    with np.errstate(over="ignore"):
        v = np.arange(n_rows, dtype=np.uint64)[:, None]
        i = np.arange(n_samples, dtype=np.uint64)[None, :]
        z = np.uint64(seed) ^ (v * np.uint64(0x9E3779B97F4A7C15)) ^ (i * np.uint64(0xBF58476D1CE4E5B9))
        z ^= z >> np.uint64(30)
        z *= np.uint64(0xBF58476D1CE4E5B9)
        z ^= z >> np.uint64(27)
        z *= np.uint64(0x94D049BB133111EB)
        z ^= z >> np.uint64(31)
    x = (2.0 * ((z >> np.uint64(11)).astype(np.float64) * 2.0 ** -53) - 1.0).astype(np.float32)
    sums = np.zeros(n_rows, np.float32)
    for c in range(n_samples):  # float32 sums in column order
        sums += x[:, c]
    return x - (sums / np.float32(n_samples))[:, None]


@pytest.mark.parametrize("mode,label", [(" Serial ", "serial_sgemm"), ("threadsat", "threadsat_reduce"),
                                        ("REDUCE", "threadsat_reduce")])
def test_sim_bench_matches_numpy_replay(mode, label):
    x = sim_rows(300, 100, 42).astype(np.float64)
    k = x.T @ x
    best, gflops, trace, total, threads, got_label = tavrel.grm_sim_bench_f32(300, 100, mode, batch_rows=7,
                                                                              threads=3, repeats=0, seed=42)
    assert got_label == label and threads == 3 and best > 0 and gflops > 0
    assert trace == pytest.approx(np.trace(k), rel=1e-5)
    assert total == pytest.approx(k.sum(), abs=1e-3 * np.abs(k).sum() / 100)
    other = tavrel.grm_sim_bench_f32(300, 100, mode, threads=3, seed=43)
    assert other[2] != trace


def test_sim_bench_errors():
    with pytest.raises(RuntimeError, match="n_rows and n_samples must both be > 0"):
        tavrel.grm_sim_bench_f32(0, 10)
    with pytest.raises(RuntimeError, match=re.escape("unsupported mode='syrk', expected one of: serial_sgemm, "
                                                     "threadsat_reduce")):
        tavrel.grm_sim_bench_f32(10, 10, "syrk")
    assert tavrel.grm_sim_bench_f32.__text_signature__ == (
        "(n_rows, n_samples, mode=..., batch_rows=1024, threads=0, repeats=3, seed=1311768467463790320)")
    assert tavrel.grm_sim_bench_f32(20, 8)[5] == "threadsat_reduce"
