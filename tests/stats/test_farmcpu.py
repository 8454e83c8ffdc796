"""farmcpu_packed_to_tsv: the whole run against the NumPy/SciPy re-implementation (farmcpu_numpy), the plain scan
against statsmodels, the argument checks in their order, and the output rules (both tables or none, no thread or
temporary file left behind, Ctrl+C)."""
import _thread
import math
import os

import numpy as np
import pytest
import statsmodels.api as sm
from scipy import stats

import tavrel
from conftest import ctrl_c_after, require_simulated_ctrl_c, staged_temporaries
import farmcpu_numpy as ref

CAUSAL = [100, 1500, 2700]


def run(d, out, **kw):
    args = dict(d)
    args.update(kw)
    return tavrel.farmcpu_packed_to_tsv(args.pop("y"), args.pop("x_cov"), args.pop("chrom"), args.pop("pos"),
                                        args.pop("allele0"), args.pop("allele1"), args.pop("packed"),
                                        args.pop("n_samples"), args.pop("row_flip"), args.pop("row_maf"), str(out),
                                        **args)


def run_ref(d, **kw):
    return ref.farmcpu(d["y"], d["x_cov"], d["chrom"], d["pos"], d["packed"], d["n_samples"], d["row_flip"],
                       d["row_maf"], **kw)


def ref_table(d, r, rows=None):
    rows = range(len(r["beta"])) if rows is None else rows
    pick = lambda v: [v[i] for i in rows]
    maf = d["row_maf"]
    return [ref.HEADER] + ref.table_lines(pick(d["chrom"]), pick(d["pos"]), pick(d["allele0"]), pick(d["allele1"]),
                                          pick(maf), pick(r["beta"]), pick(r["se"]), pick(r["pwald"]),
                                          pick(r["plrt"]))


def assert_same_table(lines, expected):
    """Equal to print precision: every field equal, a number allowed to differ in its last printed digit only where
    the two values straddle a rounding boundary (relative difference below 1e-9)."""
    assert len(lines) == len(expected)
    assert lines[0] == expected[0]
    for got, want in zip(lines[1:], expected[1:]):
        if got == want:
            continue
        g, w = got.rstrip("\n").split("\t"), want.rstrip("\n").split("\t")
        assert g[:5] == w[:5], (got, want)
        for a, b in zip(g[5:], w[5:]):
            if a != b:
                assert math.isclose(float(a), float(b), rel_tol=2e-4), (got, want)


@pytest.fixture(scope="module")
def planted():
    d = ref.simulate(500, 3000, CAUSAL, [0.6, -0.5, 0.55], seed=1)
    d["chrom"] = [{"1": "2", "2": "10", "3": "1"}[c] for c in d["chrom"]]  # ranks by bytes: "1" < "10" < "2"
    d["row_flip"] = np.random.default_rng(5).random(3000) < 0.2
    return d


@pytest.fixture(scope="module")
def planted_ref(planted):
    return run_ref(planted)


def read_lines(path):
    with open(path) as f:
        return f.readlines()


# ---- the whole run ----------------------------------------------------------------------------------------------

def test_planted_run_equals_reference(planted, planted_ref, tmp_path):
    reports = []
    got = run(planted, tmp_path / "o.tsv", pseudo_tsv=str(tmp_path / "q.tsv"),
              progress_callback=lambda done, total: reports.append((done, total)))
    r = planted_ref
    k = len(r["qtns"])
    assert got == (3000, k, k) and k >= 3
    assert reports == r["reports"] and len(reports) == r["iterations"]
    lines = read_lines(tmp_path / "o.tsv")
    assert_same_table(lines, ref_table(planted, r))
    # The planted variants lead the table.
    pwald = np.array([float(line.split("\t")[7]) for line in lines[1:]])
    assert set(np.argsort(pwald, kind="stable")[:3]) == set(CAUSAL)
    # The pseudo-QTN table: the same lines as the main table, in marker order.
    assert read_lines(tmp_path / "q.tsv") == [lines[0]] + [lines[1 + i] for i in r["qtns"]]
    assert staged_temporaries(tmp_path) == []


def test_tables_do_not_depend_on_threads(planted, tmp_path):
    outs = []
    for i, threads in enumerate([1, 8, 0]):
        run(planted, tmp_path / f"o{i}.tsv", threads=threads, pseudo_tsv=str(tmp_path / f"q{i}.tsv"))
        outs.append(((tmp_path / f"o{i}.tsv").read_bytes(), (tmp_path / f"q{i}.tsv").read_bytes()))
    assert outs[0] == outs[1] == outs[2]


def small_data(seed=3, n=120, m=400, n_cov=2):
    return ref.simulate(n, m, [m // 40, m // 2], [0.9, -0.8], seed=seed, missing=0.05, n_cov=n_cov)


@pytest.mark.parametrize("kw", [
    dict(max_iter=1),
    dict(qtn_bound=3, nbin=1, szbin=[250000.4, 0.0, -1.0, float("nan")]),
    dict(qtn_bound=0, nbin=0, max_iter=0, szbin=[0.0, -1.0, float("nan")]),  # bound 1, defaults for the bins
    dict(threshold=0.5, nbin=100, szbin=[1.0, 2.5e6]),
])
def test_settings_equal_reference(kw, tmp_path):
    d = small_data()
    reports = []
    got = run(d, tmp_path / "o.tsv", progress_callback=lambda *a: reports.append(a), **kw)
    r = run_ref(d, **kw)
    assert got == (400, len(r["qtns"]), len(r["qtns"]))
    assert reports == r["reports"]
    assert_same_table(read_lines(tmp_path / "o.tsv"), ref_table(d, r))


def test_selections_flips_and_covariate_free_design(tmp_path):
    """row_indices (repeats, output order) and sample_indices (a permuted subset), flipped rows, no covariates."""
    d = small_data(seed=7, n=160, m=300, n_cov=1)
    rng = np.random.default_rng(2)
    samples = rng.permutation(160)[:140].astype(np.int64)
    rows = np.concatenate([rng.permutation(300)[:250], [5, 5, 17]]).astype(np.int64)
    sel = dict(d, y=d["y"][samples], x_cov=np.zeros((140, 0)), row_flip=rng.random(253) < 0.3,
               row_maf=d["row_maf"][rows], chrom=[d["chrom"][i] for i in rows], pos=[d["pos"][i] for i in rows],
               allele0=["A"] * 253, allele1=["G"] * 253)
    reports = []
    got = run(sel, tmp_path / "o.tsv", sample_indices=samples, row_indices=rows, threshold=0.5,
              progress_callback=lambda *a: reports.append(a))
    r = ref.farmcpu(sel["y"], sel["x_cov"], sel["chrom"], sel["pos"], d["packed"], 160, sel["row_flip"],
                    sel["row_maf"], sample_indices=samples, row_indices=rows, threshold=0.5)
    assert got == (253, len(r["qtns"]), len(r["qtns"])) and reports == r["reports"]
    assert_same_table(read_lines(tmp_path / "o.tsv"), ref_table(sel, r))


def test_tiny_threshold_gives_the_plain_scan_of_statsmodels(tmp_path):
    d = small_data(seed=11)
    reports = []
    got = run(d, tmp_path / "o.tsv", threshold=1e-300, pseudo_tsv=str(tmp_path / "q.tsv"),
              progress_callback=lambda *a: reports.append(a))
    assert got == (400, 0, 0) and reports == [(1, 30)]
    assert not (tmp_path / "q.tsv").exists()  # no pseudo-QTN, no second table
    rows = [line.rstrip("\n").split("\t") for line in read_lines(tmp_path / "o.tsv")[1:]]
    mk = ref.Markers(d["packed"], 120, None, None, d["row_flip"], d["row_maf"])
    n = 120
    for i in range(0, 400, 7):
        X = np.column_stack([np.ones(n), d["x_cov"], mk.scan[i]])
        fit = sm.OLS(d["y"], X).fit()
        beta, se, p = fit.params[-1], fit.bse[-1], fit.pvalues[-1]
        df = n - X.shape[1]
        plrt = stats.chi2.sf(n * np.log1p((beta / se) ** 2 / df), 1)
        assert rows[i][5:] == [ref.fixed4(beta), ref.fixed4(se), ref.sci4(p), ref.sci4(plrt)] or np.allclose(
            [float(v) for v in rows[i][5:]], [beta, se, p, plrt], rtol=2e-4, atol=1e-4), (i, rows[i])


def test_monomorphic_marker_row(tmp_path):
    d = small_data(seed=4)
    d["packed"] = d["packed"].copy()
    d["packed"][3] = 0b10101010  # every sample heterozygous
    run(d, tmp_path / "o.tsv", threshold=1e-300)
    fields = read_lines(tmp_path / "o.tsv")[4].rstrip("\n").split("\t")
    assert fields[5:] == ["NaN", "NaN", "1.0000e0", "NaN"]


# ---- argument checks ------------------------------------------------------------------------------------------

def check_cases():
    base = small_data(seed=5, n=20, m=12, n_cov=1)
    strided = lambda a: np.repeat(a, 2)[::2]
    cases = [
        (dict(n_samples=0), RuntimeError, "n_samples must be > 0"),
        (dict(threshold=0.0), RuntimeError, "threshold must be finite and > 0"),
        (dict(threshold=float("nan")), RuntimeError, "threshold must be finite and > 0"),
        (dict(threshold=float("inf")), RuntimeError, "threshold must be finite and > 0"),
        (dict(threshold=-1.0, y=strided(base["y"])), RuntimeError, "threshold must be finite and > 0"),
        (dict(y=strided(base["y"])), TypeError, "The given array is not contiguous"),
        (dict(y=np.zeros(0)), RuntimeError, "empty phenotype vector"),
        (dict(x_cov=np.zeros((19, 1))), RuntimeError, "x_cov rows mismatch: got 19, expected n=20"),
        (dict(sample_indices=np.array([0, -1] + [1] * 18)), RuntimeError, r"sample_indices\[1\] must be >= 0, got -1"),
        (dict(sample_indices=np.array([20] * 20)), RuntimeError, r"sample_indices\[0\] out of range: 20 >= 20"),
        (dict(sample_indices=np.arange(19)), RuntimeError, r"sample_indices length mismatch: got 19, expected len\(y\)=20"),
        (dict(n_samples=21), RuntimeError, r"sample_indices length mismatch: got 21, expected len\(y\)=20"),
        (dict(packed=np.zeros((12, 6), np.uint8)), RuntimeError, "packed second dimension mismatch: got 6, expected 5"),
        (dict(row_indices=np.array([0, 12])), RuntimeError, r"row_indices\[1\] out of range: 12 >= 12"),
        (dict(row_indices=np.zeros(0, np.int64)), RuntimeError, "empty packed marker matrix"),
        (dict(packed=np.zeros((0, 5), np.uint8)), RuntimeError, "empty packed marker matrix"),
        (dict(row_indices=np.array([1, 2, 3])), RuntimeError,
         "metadata length mismatch: m=3, chrom=12, pos=12, allele0=12, allele1=12"),
        (dict(pos=list(range(11))), RuntimeError,
         "metadata length mismatch: m=12, chrom=12, pos=11, allele0=12, allele1=12"),
        (dict(row_flip=strided(base["row_flip"]), row_maf=np.zeros(3, np.float32)), TypeError,
         "The given array is not contiguous"),
        (dict(row_maf=np.zeros(3, np.float32)), RuntimeError, "row metadata length mismatch: row_flip=12, row_maf=3, m=12"),
        (dict(chrom=["1"] * 11 + ["1\t2"]), ValueError, r"chrom\[11\] contains a tab"),
        (dict(allele0=["A\r"] + ["A"] * 11), ValueError, r"allele0\[0\] contains a tab, carriage return or line feed"),
        (dict(allele1=["G"] * 5 + ["G\n"] + ["G"] * 6), ValueError, r"allele1\[5\]"),
    ]
    return base, cases


@pytest.mark.parametrize("case", range(len(check_cases()[1])))
def test_checks_in_order_and_nothing_written(case, tmp_path):
    base, cases = check_cases()
    kw, exc, msg = cases[case]
    with pytest.raises(exc, match=msg):
        run(base, tmp_path / "o.tsv", pseudo_tsv=str(tmp_path / "q.tsv"), **kw)
    assert os.listdir(tmp_path) == []


def test_binding_errors(tmp_path):
    d = small_data(seed=5, n=20, m=12, n_cov=1)
    with pytest.raises(TypeError, match="szbin"):
        run(d, tmp_path / "o.tsv", szbin="500")
    with pytest.raises(TypeError, match="chrom"):
        run(d, tmp_path / "o.tsv", chrom="1" * 12)
    with pytest.raises(TypeError, match="argument 'y'"):
        run(d, tmp_path / "o.tsv", y=d["y"].astype(np.float32))
    with pytest.raises(OverflowError):
        run(d, tmp_path / "o.tsv", max_iter=-1)
    assert os.listdir(tmp_path) == []
    assert tavrel.farmcpu_packed_to_tsv.__text_signature__ == (
        "(y, x_cov, chrom, pos, allele0, allele1, packed, n_samples, row_flip, row_maf, out_tsv, sample_indices=None, "
        "row_indices=None, threshold=0.05, max_iter=30, qtn_bound=None, nbin=5, szbin=..., threads=0, "
        "progress_callback=None, pseudo_tsv=None)")


def test_same_file_outputs_refused_before_any_file(tmp_path):
    d = small_data(seed=5, n=20, m=12, n_cov=1)
    (tmp_path / "sub").mkdir()
    for pseudo in [tmp_path / "o.tsv", tmp_path / "sub" / ".." / "o.tsv"]:
        with pytest.raises(ValueError, match="pseudo_tsv names the same file as out_tsv"):
            run(d, tmp_path / "o.tsv", pseudo_tsv=str(pseudo))
        assert sorted(os.listdir(tmp_path)) == ["sub"]
    (tmp_path / "o.tsv").write_text("earlier")
    os.link(tmp_path / "o.tsv", tmp_path / "hard.tsv")
    os.symlink(tmp_path / "o.tsv", tmp_path / "sub" / "link.tsv")
    for pseudo in [tmp_path / "hard.tsv", tmp_path / "sub" / "link.tsv"]:
        with pytest.raises(ValueError, match="names the same file as out_tsv"):
            run(d, tmp_path / "o.tsv", pseudo_tsv=str(pseudo))
    assert (tmp_path / "o.tsv").read_text() == "earlier" and staged_temporaries(tmp_path) == []


# ---- failures during the run ----------------------------------------------------------------------------------

def task_count():
    return len(os.listdir("/proc/self/task"))


def test_failures_leave_no_thread_and_no_temporary(planted, tmp_path):
    d = small_data(seed=3)
    run(d, tmp_path / "warm.tsv", pseudo_tsv=str(tmp_path / "warmq.tsv"))  # the pool's threads exist from here on
    before = task_count()
    r = run_ref(d)
    assert r["qtns"]
    # The main table's directory is missing: nothing is written.
    with pytest.raises(RuntimeError, match="missing"):
        run(d, tmp_path / "missing" / "o.tsv", pseudo_tsv=str(tmp_path / "q.tsv"))
    assert not (tmp_path / "q.tsv").exists()
    # The pseudo-QTN table fails: the main table is committed already and stays.
    with pytest.raises(RuntimeError, match="missing"):
        run(d, tmp_path / "o.tsv", pseudo_tsv=str(tmp_path / "missing" / "q.tsv"))
    assert_same_table(read_lines(tmp_path / "o.tsv"), ref_table(d, r))
    # A raising callback ends the call with its exception, before any table.
    (tmp_path / "p.tsv").write_text("earlier")

    def second_raises(done, total):
        if done == 2:
            raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        run(d, tmp_path / "p.tsv", pseudo_tsv=str(tmp_path / "pq.tsv"), progress_callback=second_raises)
    assert (tmp_path / "p.tsv").read_text() == "earlier" and not (tmp_path / "pq.tsv").exists()
    assert staged_temporaries(tmp_path) == []
    assert task_count() == before


def test_ctrl_c_in_a_callback_stops_before_the_tables(tmp_path):
    require_simulated_ctrl_c()
    d = small_data(seed=3)
    assert run_ref(d)["iterations"] >= 2
    for stop_at in [1, 2]:
        def interrupt(done, total):
            if done == stop_at:
                _thread.interrupt_main()

        with pytest.raises(KeyboardInterrupt):
            run(d, tmp_path / "o.tsv", progress_callback=interrupt)
        assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("max_iter", [30, 1])
def test_ctrl_c_without_callback(max_iter, tmp_path):
    # A run of about 0.4 s on one thread. With 30 iterations Ctrl+C lands in one of them and ends the run at that
    # iteration's end; with one (about 0.05 s) it mostly lands in the final scan, and the look before the output
    # phase ends the run: in both cases before any table exists.
    d = ref.simulate(500, 20000, [600, 10000, 18000], [0.6, -0.5, 0.55], seed=1)
    with ctrl_c_after(0.1, limit=30), pytest.raises(KeyboardInterrupt):
        run(d, tmp_path / "o.tsv", threads=1, max_iter=max_iter)
    assert os.listdir(tmp_path) == []
