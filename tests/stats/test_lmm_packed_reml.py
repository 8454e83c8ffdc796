"""The REML-per-variant scans of the packed matrix (lmm_reml_assoc_packed_f32 and its table twin) against a NumPy
reference: decode with flip and imputation, genetic-model coding, float32 centring, rotation by U', and the REML
search of lmm_numpy (the Brent port)."""
import math
import os
import re

import numpy as np
import pytest

import tavrel
from conftest import ctrl_c_after, pack_bed_rows, run_with_file_size_limit, staged_temporaries, unpack_bed_codes
from lmm_numpy import brent, column_space, rotated_loglikes, simulated_kinship_problem

HEADER = "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\n"
HEADER_PLRT = "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\tplrt\n"
N_SAMPLES = 70  # samples in each packed row; the problem uses 60 of them
MODELS = ["add", "dom", "rec", "het"]


def exactly(text):
    return "^" + re.escape(text) + "$"


@pytest.fixture(scope="module")
def problem():
    P = simulated_kinship_problem(n=60, p=2, m=300, seed=11)
    rng = np.random.default_rng(12)
    rows = 40
    geno = rng.binomial(2, rng.uniform(0.1, 0.5, rows)[:, None], size=(rows, N_SAMPLES)).astype(float)
    geno[rng.random(geno.shape) < 0.08] = -9  # missing calls
    geno[5] = 1  # monomorphic: centres to zero under every model
    geno[6, :] = -9  # every call missing
    P["geno"] = geno
    P["packed"] = pack_bed_rows(geno)
    P["row_indices"] = np.concatenate([rng.integers(0, rows, 30), [5, 6, 5, 0]]).astype(np.int64)
    m = len(P["row_indices"])
    P["flip"] = rng.random(m) < 0.4
    maf = rng.uniform(0.05, 0.5, m).astype(np.float32)
    maf[[1, 7]] = np.nan
    maf[[2, 9]] = -0.25
    maf[3] = 1.0
    maf[4] = 0.5
    P["maf"] = maf
    P["u_t"] = np.ascontiguousarray(P["U"].T, dtype=np.float32)
    P["nullml"] = float(tavrel.lmm_reml_null_f32(P["s"], P["xcov"], P["y_rot"], -5.0, 5.0)[1])
    return P


SAMPLINGS = {
    "all": (60, None),  # n_samples = n, no sample_indices
    "prefix": (N_SAMPLES, np.arange(60, dtype=np.int64)),  # a leading stretch of a longer row: the identity
    "subset": (N_SAMPLES, np.random.default_rng(3).permutation(N_SAMPLES)[:60].astype(np.int64)),
}


def packed_for(P, sampling):
    n_samples, samples = SAMPLINGS[sampling]
    packed = P["packed"] if n_samples == N_SAMPLES else pack_bed_rows(P["geno"][:, :n_samples])
    return packed, n_samples, samples


def code(model, g):
    if model == "add":
        return g
    if model == "dom":
        return (g > 0).astype(float)
    return (np.abs(g - (2.0 if model == "rec" else 1.0)) < 1e-6).astype(float)


def ref_decode(packed, n_samples, flip, maf, model, samples, row_indices):
    """Centred float32 rows: the dosage of each code (00, 10, 11 -> 0, 1, 2, mirrored when flipped; missing ->
    max(0, 2 maf) in double, never mirrored), coded, summed in order in double, mean rounded to float32."""
    codes = unpack_bed_codes(packed, n_samples)
    rows = np.arange(len(codes)) if row_indices is None else row_indices
    codes = codes[rows] if samples is None else codes[rows][:, samples]
    out = np.empty(codes.shape, np.float32)
    for r in range(len(rows)):
        fill = 2.0 * float(maf[r])
        fill = fill if fill > 0 else 0.0
        table = np.array([2.0, fill, 1.0, 0.0] if flip[r] else [0.0, fill, 1.0, 2.0])
        g = code(model, table[codes[r]])
        mean = np.float32(np.add.accumulate(g)[-1] / len(g))
        out[r] = g.astype(np.float32) - mean
    return out


# Rows whose searches chain their start points (one block holds every row here).
WARM_START_RUN = 8


def ref_reml(P, rotated, nullml=None, tol=1e-2, max_iter=50, low=-5.0, high=5.0, x0=None):
    """The REML test of every rotated row: the first row of each run of WARM_START_RUN rows searches from x0 (or
    the midpoint), every further row from the optimum of the row before it; the covariates by their column space."""
    s, (xcov, y_rot) = P["s"], column_space(P["xcov"], P["y_rot"])
    out = []
    x = None
    for i, g in enumerate(rotated.astype(np.float64)):
        start = x0 if i % WARM_START_RUN == 0 else x
        x, _ = brent(lambda t: -rotated_loglikes(t, s, xcov, y_rot, g)[1], low, high, tol, max_iter, start)
        X = np.column_stack([xcov, g])
        w = 1.0 / (s + 10.0 ** x)
        A = X.T @ (X * w[:, None]) + 1e-6 * np.eye(X.shape[1])
        beta = np.linalg.solve(A, X.T @ (w * y_rot))
        rss = float(np.sum(w * (y_rot - X @ beta) ** 2))
        se = math.sqrt(rss / (len(s) - X.shape[1]) * np.linalg.inv(A)[-1, -1])
        row = [beta[-1], se, min(1.0, max(2.2250738585072014e-308, math.erfc(abs(beta[-1] / se) / math.sqrt(2))))]
        if nullml is not None:
            lrt = 2.0 * (rotated_loglikes(x, s, xcov, y_rot, g)[0] - nullml)
            row.append(min(1.0, max(2.2250738585072014e-308, math.erfc(math.sqrt(lrt / 2)))) if lrt > 0 else 1.0)
        out.append(row)
    return np.array(out)


SUBSET = SAMPLINGS["subset"][1]


def scan(P, packed=None, n_samples=N_SAMPLES, samples=SUBSET, **kw):
    args = dict(row_indices=P["row_indices"], flip=P["flip"], maf=P["maf"])
    args.update(kw)
    return tavrel.lmm_reml_assoc_packed_f32(P["packed"] if packed is None else packed, n_samples, args.pop("flip"),
                                           args.pop("maf"), P["s"], P["xcov"], P["y_rot"], P["u_t"],
                                           sample_indices=samples, **args)


def meta(m):
    return ([f"{1 + i % 3}" for i in range(m)], [1000 + 7 * i for i in range(m)], [f"A{i}" for i in range(m)],
            ["G"] * m)


def scan_tsv(P, out, packed=None, n_samples=N_SAMPLES, samples=SUBSET, texts=None, **kw):
    args = dict(row_indices=P["row_indices"], flip=P["flip"], maf=P["maf"])
    args.update(kw)
    m = len(args["row_indices"]) if args["row_indices"] is not None else len(P["packed"])
    chrom, pos, a0, a1 = texts or meta(m)
    return tavrel.lmm_reml_assoc_packed_f32_to_tsv(P["packed"] if packed is None else packed, n_samples,
                                                  args.pop("flip"), args.pop("maf"), P["s"], P["xcov"], P["y_rot"],
                                                  P["u_t"], chrom, pos, a0, a1, str(out), sample_indices=samples,
                                                  **args)


def same_bits(a, b):
    return a.shape == b.shape and a.tobytes() == b.tobytes()


# ---- against the NumPy reference ------------------------------------------------------------------------------


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("sampling", list(SAMPLINGS))
def test_matches_numpy_reference(problem, model, sampling):
    P = problem
    packed, n_samples, samples = packed_for(P, sampling)
    decoded = ref_decode(packed, n_samples, P["flip"], P["maf"], model, samples, P["row_indices"])
    rotated = decoded @ P["u_t"].T
    for tol, bound in ((1e-2, 2e-3), (1e-8, 1e-5)):
        got = scan(P, packed, n_samples, samples, model=model, tol=tol, nullml=P["nullml"])
        ref = ref_reml(P, rotated, nullml=P["nullml"], tol=tol)
        assert got.shape == (len(P["row_indices"]), 4) and got.flags.c_contiguous
        assert np.all(np.abs(got[:, 0] - ref[:, 0]) <= bound * ref[:, 1] + 1e-12)
        np.testing.assert_allclose(got[:, 1], ref[:, 1], rtol=1e-3)
        np.testing.assert_allclose(got[:, 2:], ref[:, 2:], rtol=1e-2, atol=1e-6)


def test_decoding_edge_rows(problem, tmp_path):
    """max_iter 0 fits every row at the clamped init, so the rows equal the reference fit there; a monomorphic
    row and an all-missing row centre to zero: beta 0 and pwald 1 (the 1e-6 ridge keeps the fit defined)."""
    P = problem
    packed, n_samples, samples = packed_for(P, "subset")
    rotated = ref_decode(packed, n_samples, P["flip"], P["maf"], "add", samples, P["row_indices"]) @ P["u_t"].T
    got = scan(P, packed, n_samples, samples, max_iter=0, init_log10_lbd=7.0)
    np.testing.assert_allclose(got, ref_reml(P, rotated, max_iter=0, x0=5.0), rtol=2e-4, atol=1e-9)
    zero_rows = np.isin(P["row_indices"], [5, 6])
    assert np.all(got[zero_rows, 0] == 0) and np.all(got[zero_rows, 2] == 1) and np.all(np.isfinite(got[:, 1]))
    out = tmp_path / "o.tsv"
    scan_tsv(P, out, packed, n_samples, samples, max_iter=0, init_log10_lbd=7.0)
    lines = out.read_text().splitlines()[1:]
    for i in np.flatnonzero(zero_rows):
        fields = lines[i].split("\t")
        assert fields[5] == "0.0000" and fields[7] == "1.0000e0" and float(fields[6]) == round(got[i, 1], 4)
    # A non-finite init is ignored: the midpoint.
    for init in (float("nan"), float("inf"), None):
        assert same_bits(scan(P, packed, n_samples, samples, max_iter=0, init_log10_lbd=init),
                         scan(P, packed, n_samples, samples, max_iter=0, init_log10_lbd=0.0))


def test_identity_prefix_equals_the_shorter_rows(problem):
    P = problem
    short, n_short, _ = packed_for(P, "all")
    assert same_bits(scan(P, samples=SAMPLINGS["prefix"][1]), scan(P, short, n_short, samples=None))
    # Layouts: strided packed, xcov and u_t read in logical order.
    ref = scan(P)
    packed_f = np.asfortranarray(P["packed"])
    got = tavrel.lmm_reml_assoc_packed_f32(packed_f, N_SAMPLES, P["flip"], P["maf"], P["s"],
                                           np.asfortranarray(P["xcov"]), P["y_rot"], np.asfortranarray(P["u_t"]),
                                           sample_indices=SUBSET, row_indices=P["row_indices"])
    assert same_bits(got, ref)


# ---- threads, blocks and the table ---------------------------------------------------------------------------


def test_bit_identical_for_every_thread_count_and_table_equals_array(problem, tmp_path):
    P = problem
    for nullml, header in ((None, HEADER), (P["nullml"], HEADER_PLRT)):
        ref = scan(P, nullml=nullml, threads=0)
        for threads in (1, 4, 8):
            assert same_bits(scan(P, nullml=nullml, threads=threads), ref)
        tables = []
        for threads in (0, 1, 4, 8):
            out = tmp_path / f"t{threads}.tsv"
            assert scan_tsv(P, out, nullml=nullml, threads=threads) == len(ref)
            tables.append(out.read_bytes())
        assert all(t == tables[0] for t in tables)
        # The table is the array through the shared formatter.
        lines = tables[0].decode().splitlines(keepends=True)
        assert lines[0] == header and len(lines) == len(ref) + 1
        chrom, pos, a0, a1 = meta(len(ref))
        for i, line in enumerate(lines[1:]):
            fields = line.rstrip("\n").split("\t")
            assert fields[:4] == [chrom[i], str(pos[i]), a0[i], a1[i]]
            assert fields[4] == f"{P['maf'][i]:.4f}".replace("nan", "NaN")
            assert fields[5:7] == [f"{v:.4f}" for v in ref[i, :2]]
            for text, v in zip(fields[7:], ref[i, 2:]):
                assert float(text) == float(f"{v:.4e}")
                assert re.fullmatch(r"\d\.\d{4}e(0|-?[1-9]\d*)", text)
    # pwald 1 reads 1.0000e0.
    assert "\t1.0000e0\n" in tables[0].decode()


@pytest.mark.parametrize("block, every", [(0, 0), (1, 0), (5, 0), (7, 3), (256, 10), (2**40, 0)])
def test_blocks_and_progress_steps(problem, block, every):
    """Blocks only cut the rows: with max_iter 0 there is no warm start, so every blocking gives the same bits;
    the callback is called at the end of every progress step."""
    P = problem
    m = len(P["row_indices"])
    calls = []
    got = scan(P, max_iter=0, rotate_block_rows=block, progress_every=every,
               progress_callback=lambda done, total: calls.append((done, total)))
    assert same_bits(got, scan(P, max_iter=0))
    step = every or min(max(block, 1), 2**40)
    assert calls == [(min(e, m), m) for e in range(step, m + step, step)]


def test_no_rows(problem, tmp_path):
    P = problem
    empty = dict(row_indices=np.zeros(0, np.int64), flip=P["flip"][:0], maf=P["maf"][:0])
    calls = []
    cb = lambda d, t: calls.append(d)  # noqa: E731
    assert scan(P, **empty, progress_callback=cb).shape == (0, 3)
    assert scan(P, **empty, nullml=1.0, progress_callback=cb).shape == (0, 4)
    out = tmp_path / "o.tsv"
    assert scan_tsv(P, out, **empty, progress_callback=cb) == 0
    assert out.read_text() == HEADER and len(HEADER) == 44
    assert scan_tsv(P, out, **empty, nullml=1.0) == 0
    assert out.read_text() == HEADER_PLRT and len(HEADER_PLRT) == 49
    assert calls == []


def test_failed_fits_read_nan(problem, tmp_path):
    """Eigenvalues far below -high make s + lambda negative everywhere: every fit fails, the row is NaN, NaN, 1."""
    P = problem
    s = P["s"].copy()
    s[0] = -1e9
    m = len(P["row_indices"])
    chrom, pos, a0, a1 = meta(m)
    got = tavrel.lmm_reml_assoc_packed_f32(P["packed"], N_SAMPLES, P["flip"], P["maf"], s, P["xcov"], P["y_rot"],
                                           P["u_t"], sample_indices=SUBSET, row_indices=P["row_indices"],
                                           nullml=P["nullml"])
    assert np.all(np.isnan(got[:, :2])) and np.all(got[:, 2:] == 1)
    out = tmp_path / "o.tsv"
    tavrel.lmm_reml_assoc_packed_f32_to_tsv(P["packed"], N_SAMPLES, P["flip"], P["maf"], s, P["xcov"], P["y_rot"],
                                            P["u_t"], chrom, pos, a0, a1, str(out), sample_indices=SUBSET,
                                            row_indices=P["row_indices"], nullml=P["nullml"])
    assert out.read_text().splitlines()[1].endswith("\tNaN\tNaN\t1.0000e0\t1.0000e0")


# ---- progress, Ctrl+C and failures -------------------------------------------------------------------------------


def big_problem(m=40_000):
    """Many rows (REML searches take a while) for the interruption tests."""
    P = simulated_kinship_problem(n=200, p=2, m=300, seed=21)
    rng = np.random.default_rng(22)
    geno = rng.binomial(2, 0.3, size=(m, 200)).astype(float)
    return dict(P, packed=pack_bed_rows(geno), flip=np.zeros(m, bool), maf=np.full(m, 0.3, np.float32),
                u_t=np.ascontiguousarray(P["U"].T, dtype=np.float32), row_indices=None)


def task_count():
    return len(os.listdir("/proc/self/task"))


def test_callback_exception_and_ctrl_c_keep_the_earlier_table(problem, tmp_path):
    P = problem
    out = tmp_path / "o.tsv"
    scan_tsv(P, out, threads=2)  # the pool's workers exist before the threads are counted
    before = task_count()
    out.write_text("earlier")

    def stop(done, total):
        if done >= 10:
            raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        scan(P, rotate_block_rows=5, progress_callback=stop)
    with pytest.raises(KeyError, match="stop"):
        scan_tsv(P, out, rotate_block_rows=5, progress_callback=stop)
    assert out.read_text() == "earlier" and staged_temporaries(tmp_path) == []
    B = big_problem()
    m = len(B["packed"])
    for callback in (None, lambda d, t: None):
        with ctrl_c_after(0.3, limit=20), pytest.raises(KeyboardInterrupt):
            scan(B, n_samples=200, samples=None, threads=1, progress_callback=callback)
        with ctrl_c_after(0.3, limit=20), pytest.raises(KeyboardInterrupt):
            scan_tsv(B, out, n_samples=200, samples=None, threads=1, progress_callback=callback,
                     texts=meta(m))
        assert out.read_text() == "earlier" and staged_temporaries(tmp_path) == []
    assert task_count() <= before  # every writer thread was joined


def test_writer_failures_name_path_and_cause(problem, tmp_path):
    P = problem
    missing = tmp_path / "no_dir" / "o.tsv"
    with pytest.raises(RuntimeError) as e:
        scan_tsv(P, missing, rotate_block_rows=1)
    assert str(missing) in str(e.value) and "No such file or directory" in str(e.value)
    assert not missing.parent.exists()
    if os.access("/dev/full", os.W_OK):
        with pytest.raises(RuntimeError, match=exactly("flush /dev/full: No space left on device (os error 28)")):
            scan_tsv(P, "/dev/full")


def test_full_disk_keeps_the_earlier_table(problem, tmp_path):
    P = problem
    out = tmp_path / "o.tsv"
    out.write_text("earlier")
    np.savez(tmp_path / "a.npz", packed=P["packed"], flip=P["flip"], maf=P["maf"], s=P["s"], xcov=P["xcov"],
             y_rot=P["y_rot"], u_t=P["u_t"], samples=SUBSET, rows=P["row_indices"])
    printed = run_with_file_size_limit(f"""
        import numpy as np, tavrel
        a = np.load({str(tmp_path / "a.npz")!r})
        m = len(a["rows"])
        try:
            tavrel.lmm_reml_assoc_packed_f32_to_tsv(a["packed"], {N_SAMPLES}, a["flip"], a["maf"], a["s"], a["xcov"],
                                                    a["y_rot"], a["u_t"], ["1"] * m, list(range(m)), ["A"] * m,
                                                    ["G"] * m, {str(out)!r}, sample_indices=a["samples"],
                                                    row_indices=a["rows"])
        except RuntimeError as e:
            print(e)
        """, 1024)
    assert printed == f"flush {out}: File too large (os error 27)\n"
    assert out.read_text() == "earlier" and staged_temporaries(tmp_path) == []


def test_timing_line(problem, tmp_path, capfd, monkeypatch):
    P = problem
    number = r"\d+\.\d{3}s \(\d+\.\d%\)"
    stages = ["decode", "proj", "assoc"]
    for tsv in (False, True):
        monkeypatch.setenv("TQ_LMM_PACKED_STAGE_TIMING", " Yes ")
        capfd.readouterr()
        if tsv:
            scan_tsv(P, tmp_path / "o.tsv", threads=3)
        else:
            scan(P, threads=3)
        names = stages + (["tsv"] if tsv else []) + ["other"]
        line = ", ".join(f"{s}={number}" for s in names)
        pattern = f"LMM packed timing: {line}, total=\\d+\\.\\d{{3}}s, rows={len(P['row_indices'])}, n=60, threads=3\n"
        assert re.fullmatch(pattern, capfd.readouterr().err)
        monkeypatch.setenv("TQ_LMM_PACKED_STAGE_TIMING", "no")
        scan(P)
        assert capfd.readouterr().err == ""


# ---- argument checks -------------------------------------------------------------------------------------------


def check_cases(P):
    m = len(P["row_indices"])
    bad_xcov = np.column_stack([P["xcov"]] + [P["xcov"][:, :1]] * 57)
    return [
        (dict(n_samples=0, low=1.0, tol=0.0), RuntimeError, "n_samples must be > 0"),
        (dict(low=5.0, tol=0.0), RuntimeError, "low must be < high"),
        (dict(low=float("nan")), RuntimeError, "low must be < high"),
        (dict(tol=float("inf"), model="x"), RuntimeError, "tol must be positive and finite"),
        (dict(tol=-0.01), RuntimeError, "tol must be positive and finite"),
        (dict(model="additive", n_samples=10), RuntimeError, "model must be one of: add, dom, rec, het"),
        (dict(n_samples=10, flip=P["flip"][::2]), RuntimeError, "packed second dimension mismatch: got 18, expected 3"),
        (dict(flip=np.repeat(P["flip"], 2)[::2], maf=P["maf"][::2]), TypeError, "The given array is not contiguous"),
        (dict(maf=np.repeat(P["maf"], 2)[::2], row_indices=np.array([-1])), TypeError,
         "The given array is not contiguous"),
        (dict(row_indices=np.repeat(P["row_indices"], 2)[::2]), TypeError, "The given array is not contiguous"),
        (dict(row_indices=np.array([0, -2]), flip=P["flip"][:1]), RuntimeError, "row_indices[1] must be >= 0, got -2"),
        (dict(row_indices=np.array([40])), RuntimeError, "row_indices[0] out of range: 40 >= 40"),
        (dict(flip=P["flip"][:-1], y_rot=P["y_rot"][:0]), RuntimeError,
         "row_flip/row_maf length mismatch with packed rows"),
        (dict(maf=P["maf"][:-1]), RuntimeError, "row_flip/row_maf length mismatch with packed rows"),
        (dict(texts=(["1"] * m, [1] * (m - 1), ["A"] * m, ["C"] * m), y_rot=P["y_rot"][:0]), RuntimeError,
         f"TSV metadata length mismatch: rows={m}, chrom={m}, pos={m - 1}, allele0={m}, allele1={m}"),
        (dict(texts=(["1"] * m, [1] * m, ["A"] * (m - 1) + ["A\t"], ["C"] * m), y_rot=P["y_rot"][:0]), ValueError,
         f'allele0[{m - 1}] contains a tab, carriage return or line feed: "A\\t"'),
        (dict(y_rot=np.repeat(P["y_rot"], 2)[::2], s=P["s"][:1]), TypeError, "The given array is not contiguous"),
        (dict(y_rot=P["y_rot"][:0], s=P["s"][:1]), RuntimeError, "y_rot must not be empty"),
        (dict(s=np.repeat(P["s"], 2)[::2]), TypeError, "The given array is not contiguous"),
        (dict(s=P["s"][:-1], samples=np.arange(3)), RuntimeError, "len(S) must equal len(y_rot)"),
        (dict(samples=np.arange(120)[::2]), TypeError, "The given array is not contiguous"),
        (dict(samples=np.arange(59)), RuntimeError, "sample_indices length mismatch: got 59, expected 60"),
        (dict(samples=np.r_[np.arange(59), 70]), RuntimeError, "sample_indices[59] out of range: 70 >= 70"),
        (dict(samples=np.r_[-1, np.arange(59)]), RuntimeError, "sample_indices[0] must be >= 0, got -1"),
        (dict(samples=None, xcov=P["xcov"][:3]), RuntimeError,
         "len(y_rot)=60 must equal n_samples=70 when sample_indices is not provided"),
        (dict(xcov=P["xcov"][:3]), RuntimeError, "xcov.n_rows must equal len(y_rot)"),
        (dict(xcov=bad_xcov, u_t=P["u_t"][:3]), RuntimeError, "n must be > p_cov+1"),
        (dict(u_t=P["u_t"][:, :59]), RuntimeError, "u_t must be (n, n) and row-major U^T"),
    ]


@pytest.mark.parametrize("table", [False, True])
def test_argument_checks_in_order(problem, tmp_path, table):
    P = problem
    m = len(P["row_indices"])
    out = tmp_path / "o.tsv"
    out.write_text("keep")
    samples = SAMPLINGS["subset"][1]
    for kw, exc, msg in check_cases(P):
        kw = dict(kw)
        texts = kw.pop("texts", None)
        if texts is not None and not table:
            continue
        args = dict(packed=P["packed"], n_samples=N_SAMPLES, flip=P["flip"], maf=P["maf"], s=P["s"],
                    xcov=P["xcov"], y_rot=P["y_rot"], u_t=P["u_t"], samples=samples, row_indices=P["row_indices"])
        args.update(kw)
        opts = {k: args.pop(k) for k in ("low", "tol", "model") if k in args}
        pos = [args["packed"], args["n_samples"], args["flip"], args["maf"], args["s"], args["xcov"], args["y_rot"],
               args["u_t"]]
        opts.update(sample_indices=args["samples"], row_indices=args["row_indices"])
        with pytest.raises(exc, match=exactly(msg)):
            if table:
                tavrel.lmm_reml_assoc_packed_f32_to_tsv(*pos, *(texts or meta(m)), str(out), **opts)
            else:
                tavrel.lmm_reml_assoc_packed_f32(*pos, **opts)
    with pytest.raises(RuntimeError, match="^tbb pool: "):
        (scan_tsv(P, out, threads=10**9) if table else scan(P, threads=10**9))
    assert out.read_text() == "keep" and staged_temporaries(tmp_path) == []
    with pytest.raises(TypeError):
        scan_tsv(P, out, texts=("1" * m, [1] * m, ["A"] * m, ["C"] * m))
    for bad in ("1\r", "1\n"):
        with pytest.raises(ValueError, match=re.escape("chrom[0] contains a tab, carriage return or line feed")):
            scan_tsv(P, out, texts=([bad] + ["1"] * (m - 1), [1] * m, ["A"] * m, ["C"] * m))
    assert out.read_text() == "keep"
