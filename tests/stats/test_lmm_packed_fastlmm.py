"""The FaST-LMM scans of the packed genotype matrix (to an array and to a table) against a NumPy reference: the
decode (flip, missing = max(0, 2*maf), model coding, float32 centring), U' from u at the selected rows, the
projection, the REML null fit by the module's Brent search, the float32 rotation and the fixed-ratio test."""
import math
import os
import re
import threading
import _thread

import numpy as np
import pytest

import tavrel
from conftest import (ASSOC_HEADER, assoc_line, can_simulate_ctrl_c, ctrl_c_after, pack_codes, read_assoc_table,
                      require_simulated_ctrl_c, staged_temporaries)
from lmm_numpy import LN2PI, brent, column_space, rotated_loglikes

MODELS = ("add", "dom", "rec", "het")
NAN = float("nan")


# ---- NumPy reference ------------------------------------------------------------------------------------------

def ref_decode(codes, flip, maf, model, samples, rows=None):
    """Centred float32 rows of the selected positions over the selected samples."""
    rows = np.arange(len(flip)) if rows is None else np.asarray(rows)
    out = np.empty((len(rows), len(samples)), np.float32)
    for r, phys in enumerate(rows):
        c = codes[phys, samples]
        g = np.choose(c, [0.0, 0.0, 1.0, 2.0])
        if flip[r]:
            g = np.where(c == 1, g, 2.0 - g)
        fill = 2.0 * float(np.float32(maf[r]))
        g = np.where(c == 1, fill if fill > 0 else 0.0, g)
        g = {"add": g, "dom": (g > 0).astype(float), "rec": (np.abs(g - 2) < 1e-6).astype(float),
             "het": (np.abs(g - 1) < 1e-6).astype(float)}[model]
        mean = np.float32(sum(g.tolist()) / len(g))  # the double sum in sample order
        out[r] = g.astype(np.float32) - mean
    return out


def ref_test(g_rot, s, utx, uty, lbd, ml0):
    """The fixed-ratio test of every rotated row at lbd: (m, 4) beta, se, pwald, plrt."""
    n, p = utx.shape
    w = (1.0 / (s + lbd)).astype(np.float32).astype(float)
    A = utx.T @ (utx * w[:, None]) + 1e-6 * np.eye(p)
    c = utx.T @ (w * uty)
    beta0 = np.linalg.solve(A, c)
    q0, ywy = c @ beta0, float(np.sum(w * uty * uty))
    lv, c_ml, df = float(np.sum(np.log(s + lbd))), (math.log(n) - 1 - LN2PI) * n * 0.5, n - p - 1
    out = []
    for g in g_rot.astype(float):
        a = utx.T @ (w * g)
        d = g @ (w * g) - a @ np.linalg.solve(A, a)
        if not (math.isfinite(d) and d > 1e-12):
            out.append((NAN, NAN, NAN, 1.0))
            continue
        num = uty @ (w * g) - a @ beta0
        beta = num / d
        rss1 = ywy - (num * num / d + q0)
        rss1 = rss1 if rss1 >= 0 else 0.0
        sigma2 = rss1 / df
        se = math.sqrt(sigma2 / d) if math.isfinite(sigma2) and sigma2 > 0 else NAN
        pw = 1.0 if not (math.isfinite(se) and se > 0) else min(1.0, max(2.2250738585072014e-308,
                                                                         math.erfc(abs(beta / se) / math.sqrt(2))))
        ml_alt = NAN if rss1 == 0 or math.isinf(rss1) else (math.log(rss1) * n + lv) * -0.5 + c_ml
        lrt = 2 * (ml_alt - ml0)
        pl = min(1.0, max(2.2250738585072014e-308, math.erfc(math.sqrt(lrt / 2)))) if lrt > 0 else 1.0
        out.append((beta, se, pw, pl))
    return np.array(out).reshape(-1, 4)


def reference(P, model="add", samples=None, rows=None, x=None, tau=0.0, fixed_lbd=None, low=-5.0, high=5.0,
              tol=0.01, max_iter=50):
    """(lbd, ml0, reml0, results) of the scan, from NumPy."""
    n_samples = P["codes"].shape[1]
    samples = np.arange(n_samples) if samples is None else np.asarray(samples)
    n = len(samples)
    ut = P["u"][samples, :n].T.astype(np.float32)
    X = np.column_stack([np.ones(n)] + ([] if x is None else [x]))
    # the covariates by their column space, taken before the float32 rotation; REML on X differs from REML on the
    # basis by -1/2 log det of the change of basis
    B, r = column_space(X, P["y"][samples])
    offset = -0.5 * (np.linalg.slogdet(X.T @ X)[1] - X.shape[1] * math.log(n))
    uty, utx = ut.astype(float) @ r, ut.astype(float) @ B
    s = P["s"].astype(np.float64)[:n] + tau
    if fixed_lbd is None:
        xh, fx = brent(lambda v: -rotated_loglikes(v, s, utx, uty)[1], low, high, tol, max_iter)
        lbd, reml0 = 10.0 ** xh, -fx + offset
    else:
        xh, lbd = math.log10(fixed_lbd), fixed_lbd
        reml0 = rotated_loglikes(xh, s, utx, uty)[1] + offset
    ml0 = rotated_loglikes(xh, s, utx, uty)[0]
    dec = ref_decode(P["codes"], P["flip"], P["maf"], model, samples, rows)
    g_rot = dec @ ut.T
    return lbd, ml0, reml0, ref_test(g_rot, s, utx, uty, lbd, ml0)


# ---- fixtures -------------------------------------------------------------------------------------------------

def make_problem(n=48, m=30, seed=3):
    rng = np.random.default_rng(seed)
    freq = rng.uniform(0.1, 0.5, 300)
    Z = rng.binomial(2, freq, size=(n, 300)).astype(float)
    Z = (Z - Z.mean(0)) / np.maximum(Z.std(0), 1e-9)
    K = Z @ Z.T / 300
    s, u = np.linalg.eigh(K)
    codes = rng.choice(np.array([0, 1, 2, 3], np.uint8), size=(m, n), p=[0.35, 0.1, 0.3, 0.25])
    codes[4] = 3  # monomorphic: NaN row
    codes[5] = 1  # all missing
    flip = rng.random(m) < 0.4
    maf = rng.uniform(0.05, 0.5, m).astype(np.float32)
    maf[1], maf[2], maf[3] = np.nan, -0.3, 1.0
    y = 0.5 * codes[0].astype(float) + rng.normal(size=n)
    xcov = rng.normal(size=(n, 2))
    return dict(codes=codes, packed=pack_codes(codes), flip=flip, maf=maf, u=u.astype(np.float32),
                s=s.astype(np.float32), y=y, x=xcov, K=K)


@pytest.fixture(scope="module")
def P():
    return make_problem()


def call(P, samples=None, rows=None, **kw):
    n_samples = P["codes"].shape[1]
    m = P["codes"].shape[0] if rows is None else len(rows)
    y = P["y"] if samples is None else P["y"][np.asarray(samples)]
    kw.setdefault("row_flip", P["flip"][:m])
    kw.setdefault("row_maf", P["maf"][:m])
    args = dict(packed=P["packed"], n_samples=n_samples, u=P["u"], s=P["s"], y=y,
                sample_indices=None if samples is None else np.asarray(samples, np.int64),
                row_indices=None if rows is None else np.asarray(rows, np.int64))
    args.update(kw)
    return tavrel.fastlmm_assoc_packed_f32(**args)


def sites(m):
    return ([f"{1 + k % 3}" for k in range(m)], [1000 + 7 * k for k in range(m)], [f"A{k}" for k in range(m)],
            ["G"] * m)


def call_tsv(P, out, rows=None, samples=None, **kw):
    n_samples = P["codes"].shape[1]
    m = P["codes"].shape[0] if rows is None else len(rows)
    chrom, pos, a0, a1 = sites(m)
    y = P["y"] if samples is None else P["y"][np.asarray(samples)]
    args = dict(packed=P["packed"], n_samples=n_samples, row_flip=P["flip"][:m], row_maf=P["maf"][:m], u=P["u"],
                s=P["s"], y=y, x=None, sample_indices=None if samples is None else np.asarray(samples, np.int64),
                low=-5.0, high=5.0, max_iter=50, tol=0.01, tau=0.0, threads=0, model="add", chrom=chrom, pos=pos,
                allele0=a0, allele1=a1, out_tsv=str(out), progress_callback=None, progress_every=0, fixed_lbd=None,
                fixed_ml0=None, row_indices=None if rows is None else np.asarray(rows, np.int64))
    args.update(kw)
    return tavrel.fastlmm_assoc_packed_f32_to_tsv(**args)


def assert_close(got, want):
    lbd, ml0, reml0, res = got
    rl, rml, rreml, rres = want
    assert lbd == pytest.approx(rl, rel=1e-4)
    assert ml0 == pytest.approx(rml, rel=1e-4, abs=1e-4)
    assert reml0 == pytest.approx(rreml, rel=1e-4, abs=1e-4)
    assert res.shape == rres.shape and res.dtype == np.float64 and res.flags.c_contiguous
    np.testing.assert_allclose(res, rres, rtol=1e-4, atol=1e-6)


# ---- array entry ----------------------------------------------------------------------------------------------

SELECTIONS = {
    "all": dict(),
    "identity_prefix": dict(samples=list(range(40))),
    "permuted_subset_repeats": dict(samples=[5, 2, 2, 47, 0] + list(range(10, 40))),
    "row_indices_repeats": dict(rows=[7, 3, 3, 29, 4, 5, 1, 2, 0, 0]),
}


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("sel", SELECTIONS)
def test_array_matches_the_numpy_reference(P, model, sel):
    kw = SELECTIONS[sel]
    samples = kw.get("samples")
    x = P["x"] if samples is None else P["x"][np.asarray(samples)]
    got = call(P, model=model, x=x, **kw)
    assert_close(got, reference(P, model=model, x=x, **kw))
    if model == "add" and sel == "all":
        assert np.all(np.isnan(got[3][4, :3])) and got[3][4, 3] == 1.0


def test_null_options(P):
    # fixed_lbd: no search (low >= high is not looked at); fixed_ml0 replaces the computed ml0.
    got = call(P, fixed_lbd=0.75, low=2.0, high=1.0)
    assert got[0] == 0.75
    assert_close(got, reference(P, fixed_lbd=0.75))
    got = call(P, fixed_ml0=-80.0)
    lbd, _, reml0, _ = reference(P)
    assert got[1] == -80.0 and got[0] == pytest.approx(lbd, rel=1e-4) and got[2] == pytest.approx(reml0, rel=1e-4)
    assert np.array_equal(got[3][:, :3], call(P)[3][:, :3], equal_nan=True)
    # max_iter 0 evaluates the midpoint only; tau is added to every eigenvalue.
    assert call(P, max_iter=0)[0] == 1.0
    assert_close(call(P, tau=0.5, tol=1e-6), reference(P, tau=0.5, tol=1e-6))
    assert np.array_equal(call(P, tau=-0.0)[3], call(P)[3], equal_nan=True)


def test_null_fit_on_an_exact_fit_fails_and_gives_no_likelihood_ratio(P):
    # y explained exactly by the intercept and a covariate: the null log-likelihoods are the failure value (not the
    # logarithm of a rounding-level residual), and no variant gets a likelihood-ratio p-value from such a null
    n = P["codes"].shape[1]
    x = np.random.default_rng(9).normal(size=(n, 1))
    exact = dict(P, y=3.0 - 2.0 * x[:, 0])
    for kw in (dict(), dict(fixed_lbd=0.5)):
        lbd, ml0, reml0, res = call(exact, x=x, **kw)
        assert (ml0, reml0) == (-1e8, -1e8)
        assert np.all(res[:, 3] == 1.0)


def test_subset_path_equals_a_direct_call_on_the_subset(P):
    sel = np.array([9, 3, 30, 31, 0, 44, 12] + list(range(15, 29)) + [46, 47, 1, 2])
    sub_codes = P["codes"][:, sel]
    s_sub, u_sub = np.linalg.eigh(P["K"][np.ix_(sel, sel)])
    u_full = np.zeros((P["codes"].shape[1], len(sel)), np.float32)
    u_full[sel] = u_sub
    y = P["y"][sel]
    kw = dict(row_flip=P["flip"], row_maf=P["maf"], s=s_sub.astype(np.float32), y=y, x=P["x"][sel], model="dom")
    via_subset = tavrel.fastlmm_assoc_packed_f32(P["packed"], 48, u=u_full, sample_indices=sel, **kw)
    direct = tavrel.fastlmm_assoc_packed_f32(pack_codes(sub_codes), len(sel), u=u_sub.astype(np.float32), **kw)
    assert via_subset[:3] == direct[:3]
    assert np.array_equal(via_subset[3], direct[3], equal_nan=True)


def test_threads_and_layouts_give_identical_results(P):
    base = call(P, x=P["x"], progress_every=7)
    for threads in (1, 8):
        r = call(P, x=P["x"], threads=threads)
        assert r[:3] == base[:3] and np.array_equal(r[3], base[3], equal_nan=True)
    # A sliced packed matrix reads as its C-ordered copy.
    wide = np.zeros((P["packed"].shape[0], 2 * P["packed"].shape[1]), np.uint8)
    wide[:, ::2] = P["packed"]
    r = call(P, x=P["x"], packed=wide[:, ::2])
    assert np.array_equal(r[3], base[3], equal_nan=True)


def test_progress_sequence_and_empty_selection(P):
    seen = []
    call(P, rows=list(range(7)), progress_callback=lambda d, t: seen.append((d, t)), progress_every=3)
    assert seen == [(3, 7), (6, 7), (7, 7)]
    seen.clear()
    call(P, progress_callback=lambda *a: seen.append(a))
    assert seen == [(30, 30)]
    seen.clear()
    r = call(P, rows=[], row_flip=np.zeros(0, bool), row_maf=np.zeros(0, np.float32),
             progress_callback=lambda *a: seen.append(a))
    assert r[3].shape == (0, 4) and seen == [] and math.isfinite(r[0])


def test_callback_exception_and_ctrl_c_propagate(P):
    class Stop(Exception):
        pass

    def boom(done, total):
        raise Stop("from callback")

    with pytest.raises(Stop, match="from callback"):
        call(P, progress_callback=boom, progress_every=5)

    # Ctrl+C pending after the first report: the scan stops at the next inner block's check.
    require_simulated_ctrl_c()
    seen = []

    def interrupt(done, total):
        seen.append(done)
        _thread.interrupt_main()

    with pytest.raises(KeyboardInterrupt):
        call(P, progress_callback=interrupt, progress_every=5)
    assert seen == [5]


def test_ctrl_c_without_callback_stops_the_scan():
    # One packed row selected a million times: about 15 s of work, stopped within the next block of 5000 rows.
    rng = np.random.default_rng(1)
    n, m = 512, 1_000_000
    packed = rng.integers(0, 256, size=(1, n // 4), dtype=np.uint8)
    u = np.linalg.qr(rng.normal(size=(n, n)))[0].astype(np.float32)
    args = (packed, n, np.zeros(m, bool), np.full(m, 0.2, np.float32), u, np.linspace(0.1, 2, n, dtype=np.float32),
            rng.normal(size=n))
    with pytest.raises(KeyboardInterrupt):
        with ctrl_c_after(0.3, 3.0):
            tavrel.fastlmm_assoc_packed_f32(*args, fixed_lbd=1.0, progress_every=5000,
                                            row_indices=np.zeros(m, np.int64))


def test_timing_line_is_read_at_every_call(P, capfd, monkeypatch):
    monkeypatch.setenv("TQ_FASTLMM_PACKED_STAGE_TIMING", " Yes ")
    call(P)
    err = capfd.readouterr().err
    pct = r"=\d+\.\d{3}s \(\d+\.\d%\)"
    assert re.fullmatch(rf"FaST-LMM packed timing: decode{pct}, proj{pct}, assoc{pct}, tsv=0\.000s \(0\.0%\), "
                        rf"other{pct}, total=\d+\.\d{{3}}s, rows=30, n=48, threads=\d+\n", err), err
    monkeypatch.setenv("TQ_FASTLMM_PACKED_STAGE_TIMING", "0")
    call(P)
    assert capfd.readouterr().err == ""


def test_timing_line_of_the_table(P, tmp_path, capfd, monkeypatch):
    monkeypatch.setenv("TQ_FASTLMM_PACKED_STAGE_TIMING", "1")
    call_tsv(P, tmp_path / "t.tsv", threads=3)
    err = capfd.readouterr().err
    assert re.fullmatch(r"FaST-LMM packed timing: decode=.*, tsv=\d+\.\d{3}s \(\d+\.\d%\), other=.*, rows=30, "
                        r"n=48, threads=3\n", err), err


# ---- errors -----------------------------------------------------------------------------------------------------

def error_cases(P):
    m = 30
    f_u = np.asfortranarray(P["u"])
    bad_s = P["s"].copy()
    bad_s[47] = np.inf
    return [
        (dict(low=1.0, high=1.0), RuntimeError, "low must be < high"),
        (dict(low=float("nan")), RuntimeError, "low must be < high"),
        (dict(tol=0.0, low=1.0, high=0.0), RuntimeError, "low must be < high"),
        (dict(tol=0.0), RuntimeError, "tol must be positive and finite"),
        (dict(tau=-1e-9), RuntimeError, "tau must be finite and >= 0"),
        (dict(tau=float("inf")), RuntimeError, "tau must be finite and >= 0"),
        (dict(n_samples=0, tau=0.0), RuntimeError, "n_samples must be > 0"),
        (dict(model="additive"), RuntimeError, "model must be one of: add, dom, rec, het"),
        (dict(n_samples=47), RuntimeError, "len(y)=48 must equal n_samples=47 when sample_indices is not provided"),
        (dict(n_samples=52), RuntimeError, "packed second dimension mismatch: got 12, expected 13"),
        (dict(row_flip=np.zeros(2 * m, bool)[::2]), TypeError, "The given array is not contiguous"),
        (dict(row_indices=np.array([0, 30])), RuntimeError, "row_indices[1] out of range: 30 >= 30"),
        (dict(row_indices=np.array([0, 1])), RuntimeError, "row_flip length mismatch: got 30, expected 2"),
        (dict(row_maf=P["maf"][:3]), RuntimeError, "row_maf length mismatch: got 3, expected 30"),
        (dict(y=np.zeros(0)), RuntimeError, "y must not be empty"),
        (dict(y=np.zeros(96)[::2]), TypeError, "The given array is not contiguous"),
        (dict(sample_indices=np.arange(3)), RuntimeError, "sample_indices length mismatch: got 3, expected 48"),
        (dict(sample_indices=np.r_[np.arange(47), -1]), RuntimeError, "sample_indices[47] must be >= 0, got -1"),
        (dict(u=P["u"][:40]), RuntimeError, "u row count mismatch: got 40, expected 48"),
        (dict(u=np.zeros((48, 0), np.float32)), RuntimeError, "u must have at least 1 component"),
        (dict(s=P["s"][:5]), RuntimeError, "s length mismatch: got 5, expected 48"),
        (dict(u=P["u"][:, :8], s=P["s"][:8]), RuntimeError,
         "u must provide full-rank eigenvectors for packed fixed-lambda scan: got k=8, expected >= n=48"),
        (dict(s=bad_s), RuntimeError, "invalid s/tau produced non-finite values"),
        (dict(x=np.zeros((5, 1))), RuntimeError, "x row count mismatch: got 5, expected 48"),
        (dict(x=np.zeros((48, 47))), RuntimeError, "n must be > p for null model: n=48, p=48"),
        (dict(x=np.zeros((48, 46))), RuntimeError, "n must be > p+1 for SNP tests: n=48, p=47"),
        (dict(u=f_u), RuntimeError, "u must be contiguous (C-order)"),
        (dict(x=np.asfortranarray(P["x"])), RuntimeError, "x must be contiguous (C-order)"),
        (dict(fixed_lbd=0.0), RuntimeError, "fixed_lbd must be finite and > 0 when provided"),
        (dict(fixed_lbd=float("nan")), RuntimeError, "fixed_lbd must be finite and > 0 when provided"),
        (dict(fixed_ml0=float("nan")), RuntimeError, "fixed_ml0 must be finite when provided"),
        (dict(low=400.0, high=500.0), RuntimeError, "invalid fixed lambda in packed fastlmm"),
        (dict(packed=np.zeros((30, 12), np.int8)), TypeError, "packed"),
    ]


def test_error_table_in_order(P):
    for kw, exc, msg in error_cases(P):
        with pytest.raises(exc, match=re.escape(msg)):
            call(P, **kw)


def test_error_precedence(P):
    # Two faults at once: the earlier check of the order reports.
    f_u = np.asfortranarray(P["u"])
    pairs = [
        (dict(tau=-1.0, n_samples=0), "tau must be finite and >= 0"),
        (dict(n_samples=0, model="x"), "n_samples must be > 0"),
        (dict(model="x", n_samples=52), "model must be one of: add, dom, rec, het"),
        (dict(row_maf=P["maf"][:3], y=np.zeros(0)), "row_maf length mismatch: got 3, expected 30"),
        (dict(y=np.zeros(0), u=P["u"][:3]), "y must not be empty"),
        (dict(sample_indices=np.arange(3), u=P["u"][:3]), "sample_indices length mismatch: got 3, expected 48"),
        (dict(u=P["u"][:3], s=P["s"][:3]), "u row count mismatch: got 3, expected 48"),
        (dict(s=P["s"][:3], x=np.zeros((2, 1))), "s length mismatch: got 3, expected 48"),
        (dict(x=np.zeros((48, 47)), u=f_u), "n must be > p for null model: n=48, p=48"),
        (dict(u=f_u, x=np.asfortranarray(P["x"])), "u must be contiguous (C-order)"),
        (dict(x=np.asfortranarray(P["x"]), fixed_lbd=-1.0), "x must be contiguous (C-order)"),
        (dict(fixed_lbd=-1.0, fixed_ml0=float("nan")), "fixed_lbd must be finite and > 0 when provided"),
    ]
    for kw, msg in pairs:
        with pytest.raises(RuntimeError, match=re.escape(msg)):
            call(P, **kw)


def test_scan_errors(P):
    s = P["s"].copy()
    s[0] = -2.0
    # The null kernels fail quietly; the scan constants refuse the weight.
    with pytest.raises(RuntimeError, match=r"^non-positive s\[i\] \+ lbd in packed fastlmm$"):
        call(P, s=s, fixed_lbd=1.0)


# ---- table entry --------------------------------------------------------------------------------------------------

def test_table_equals_the_array_through_the_formatter(P, tmp_path):
    rows = [7, 3, 3, 29, 4, 5, 1, 0]
    samples = [5, 2, 2, 47, 0] + list(range(10, 40))
    out = tmp_path / "fl.tsv"
    kw = dict(model="het", x=P["x"][samples], fixed_ml0=-70.0, progress_every=3, threads=2)
    seen = []
    null = call_tsv(P, out, rows=rows, samples=samples, progress_callback=lambda *a: seen.append(a), **kw)
    arr = call(P, rows=rows, samples=samples, **kw)
    assert null == arr[:3] and all(isinstance(v, float) for v in null)
    assert seen == [(3, 8), (6, 8), (8, 8)]
    chrom, pos, a0, a1 = sites(len(rows))
    want = ASSOC_HEADER + "".join(assoc_line(chrom[k], pos[k], a0[k], a1[k], P["maf"][k], *arr[3][k])
                                  for k in range(len(rows)))
    assert out.read_text() == want
    assert len(ASSOC_HEADER) == 49
    # A monomorphic row (position 4 reads packed row 4) prints NaN, NaN, NaN, 1.0000e0.
    assert read_assoc_table(out)[1][4][5:] == ["NaN", "NaN", "NaN", "1.0000e0"]


def test_table_header_only_for_no_rows(P, tmp_path):
    seen = []
    out = tmp_path / "empty.tsv"
    null = call_tsv(P, out, rows=[], progress_callback=lambda *a: seen.append(a))
    assert out.read_text() == ASSOC_HEADER and seen == [] and len(null) == 3


def test_table_failures_leave_no_file_and_keep_an_earlier_table(P, tmp_path):
    out = tmp_path / "keep.tsv"
    out.write_text("earlier\n")

    def boom(done, total):
        raise ValueError("callback says no")

    with pytest.raises(ValueError, match="callback says no"):
        call_tsv(P, out, progress_callback=boom, progress_every=4)
    assert out.read_text() == "earlier\n" and staged_temporaries(tmp_path) == []

    if can_simulate_ctrl_c():
        def interrupt(done, total):
            _thread.interrupt_main()

        with pytest.raises(KeyboardInterrupt):
            call_tsv(P, out, progress_callback=interrupt, progress_every=4)
        assert out.read_text() == "earlier\n" and staged_temporaries(tmp_path) == []

    s = P["s"].copy()
    s[0] = -2.0
    with pytest.raises(RuntimeError, match="non-positive s"):
        call_tsv(P, out, s=s, fixed_lbd=1.0)
    assert out.read_text() == "earlier\n" and staged_temporaries(tmp_path) == []

    missing = tmp_path / "no_dir" / "t.tsv"
    with pytest.raises(RuntimeError, match=re.escape(f"create {missing}: ")):
        call_tsv(P, missing)
    if os.path.exists("/dev/full"):
        with pytest.raises(RuntimeError, match="/dev/full: "):
            call_tsv(P, "/dev/full")
    assert threading.active_count() == 1


def test_table_texts_and_metadata_are_checked_before_writing(P, tmp_path):
    out = tmp_path / "t.tsv"
    chrom, pos, a0, a1 = sites(30)
    for name, bad in (("chrom", "1\t2"), ("allele0", "A\r"), ("allele1", "G\n")):
        lists = dict(chrom=list(chrom), allele0=list(a0), allele1=list(a1))
        lists[name][6] = bad
        with pytest.raises(ValueError, match=re.escape(f"{name}[6] contains a tab, carriage return or line feed")):
            call_tsv(P, out, **lists)
    with pytest.raises(RuntimeError, match="TSV metadata length mismatch: rows=30, chrom=30, pos=29, allele0=30, "
                                           "allele1=30"):
        call_tsv(P, out, pos=pos[:29])
    with pytest.raises(TypeError):
        call_tsv(P, out, chrom="1")
    assert not out.exists() and staged_temporaries(tmp_path) == []


def test_table_signature_has_26_required_parameters():
    sig = tavrel.fastlmm_assoc_packed_f32_to_tsv.__text_signature__
    params = sig.strip("()").split(", ")
    assert len(params) == 26 and all("=" not in p for p in params)
    assert params[-1] == "row_indices" and params[21:23] == ["progress_callback", "progress_every"]
    arr = tavrel.fastlmm_assoc_packed_f32.__text_signature__
    assert 'low=..., high=5.0, max_iter=50, tol=0.01, tau=0.0, threads=0, model="add", progress_callback=None' in arr
