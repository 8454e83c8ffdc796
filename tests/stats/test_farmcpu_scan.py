"""FarmCPU scan pieces and the association-table writer: the packed multi-covariate scan against statsmodels OLS,
the X'X pseudo-inverse against NumPy, the column decoders against a NumPy decoder (these three through the C++ test
binary's bridge, as no entry exposes them alone), and farmcpu_write_assoc_tsv byte for byte."""
import os
import re
import subprocess
from pathlib import Path

import numpy as np
import pytest
from scipy import stats

import tavrel
from conftest import (ASSOC_HEADER, PackedCodec, assoc_line, assoc_sci, run_with_file_size_limit, staged_temporaries)

TINY = 2.2250738585072014e-308


def exactly(msg):
    return "^" + re.escape(msg) + "$"


# ---- the bridge to the C++ pieces -----------------------------------------------------------------------------

def bridge_binary():
    """The C++ test binary of the build under test: beside the module (a build tree on the path, as the sanitizer
    pass runs), else in the repository's build/wheel, where the plain install builds it next to the module it
    installs; None when neither exists."""
    repo = Path(__file__).resolve().parents[2]
    for d in (Path(tavrel.__file__).resolve().parent, repo / "build" / "wheel"):
        if (d / "tavrel_cpp_tests").is_file():
            return d / "tavrel_cpp_tests"
    return None


BRIDGE_BINARY = bridge_binary()


class BridgeError(Exception):
    pass


def bridge(tmp_path, op, dims, **arrays):
    """Runs one operation of the C++ bridge test on the arrays (each written as raw bytes of its dtype) and returns
    the float64 outputs by name; an error of the operation raises BridgeError with its text."""
    if BRIDGE_BINARY is None:
        pytest.skip("the C++ test binary is not built")
    d = Path(tmp_path) / f"bridge_{len(list(Path(tmp_path).iterdir()))}"
    d.mkdir()
    (d / "op").write_text(op)
    (d / "dims").write_text("".join(f"{k} {int(v)}\n" for k, v in dims.items()))
    for name, a in arrays.items():
        if a is not None:
            np.ascontiguousarray(a).tofile(d / name)
    env = dict(os.environ, TAVREL_FARMCPU_BRIDGE_DIR=str(d))
    subprocess.run([str(BRIDGE_BINARY), "--gtest_filter=FarmcpuBridge.*"], env=env, check=True,
                   capture_output=True, timeout=120)
    if (d / "error").exists():
        raise BridgeError((d / "error").read_text())
    return {p.stem: np.fromfile(p, dtype=np.float64) for p in d.glob("*.f64") if p.stem in ("out", "x", "plrt")}


def packed_arrays(packed, row_flip, row_maf, sample_idx, row_indices=None):
    return {"packed.u8": np.asarray(packed, np.uint8), "row_flip.u8": np.asarray(row_flip, np.uint8),
            "row_maf.f32": np.asarray(row_maf, np.float32), "sample_idx.u64": np.asarray(sample_idx, np.uint64),
            "row_indices.u64": None if row_indices is None else np.asarray(row_indices, np.uint64)}


def numpy_columns(codes, flip, maf, markers, sample_idx, missing):
    """Reference decoder: (len(sample_idx), len(markers)) dosages; `missing(maf)` is the value of a missing call."""
    cols = []
    for i in markers:
        c = codes[i][sample_idx]
        x = np.choose(c, [0.0, 0.0, 1.0, 2.0])
        if flip[i]:
            x = 2.0 - x
        cols.append(np.where(c == 1, missing(np.float64(np.float32(maf[i]))), x))
    return np.column_stack(cols) if cols else np.zeros((len(sample_idx), 0))


def design_missing(maf):
    """Pseudo-QTN and lead columns: 2·maf, negative kept, NaN as 0."""
    return 0.0 if np.isnan(maf) else 2.0 * maf


def scan_missing(maf):
    """The marker under test: max(0, 2·maf), NaN as 0."""
    return 0.0 if np.isnan(maf) else max(0.0, 2.0 * maf)


# ---- scan against statsmodels -----------------------------------------------------------------------------------

@pytest.fixture
def sm():
    return pytest.importorskip("statsmodels.api")


def make_scan_data(all_samples):
    """70 packed samples, all of them in order (the whole-row decode) or 52 shuffled ones, 30 packed rows scanned
    through a lookup with repeats, 10% missing calls, flipped rows, a NaN, a negative and a zero frequency, and a
    monomorphic marker."""
    rng = np.random.default_rng(19)
    n_samples, rows = 70, 30
    codes = PackedCodec.random_codes(rows, n_samples, seed=5, missing_rate=0.1)
    codes[7] = 3                     # monomorphic: singular against the intercept
    codes[9, :40] = PackedCodec.MISSING
    sample_idx = np.arange(n_samples) if all_samples else rng.permutation(n_samples)[:52]
    row_indices = np.concatenate([np.arange(rows), [4, 9, 4]])
    m = len(row_indices)
    flip = rng.random(m) < 0.3
    maf = rng.uniform(0.05, 0.5, m).astype(np.float32)
    maf[[3, 31]] = np.nan
    maf[5] = -0.2
    maf[11] = 0.0
    n = len(sample_idx)
    cov = rng.normal(size=(n, 2))
    y = rng.normal(size=n) + 0.8 * cov[:, 0]
    return dict(codes=codes, packed=PackedCodec.pack(codes, garbage_seed=3), n_samples=n_samples,
                sample_idx=sample_idx, row_indices=row_indices, flip=flip, maf=maf, cov=cov, y=y)


@pytest.fixture(scope="module")
def scan_data():
    return make_scan_data(False)


def run_scan(tmp_path, d, qtns, x0=None, threads=0):
    n = len(d["y"])
    x0 = np.column_stack([np.ones(n), d["cov"]]) if x0 is None else x0
    out = bridge(tmp_path, "scan",
                 {"q0": x0.shape[1], "n_samples": d["n_samples"], "bytes_per_snp": (d["n_samples"] + 3) // 4,
                  "threads": threads},
                 **{"y.f64": d["y"], "x0.f64": x0, "qtns.u64": np.asarray(qtns, np.uint64)},
                 **packed_arrays(d["packed"], d["flip"], d["maf"], d["sample_idx"], d["row_indices"]))
    q = x0.shape[1] + len(qtns)
    return out["x"].reshape(n, q), out["out"].reshape(-1, q + 3), out["plrt"]


@pytest.mark.parametrize("all_samples", [False, True], ids=["sample_subset", "all_samples"])
@pytest.mark.parametrize("qtns", [[], [31, 5, 12]], ids=["no_qtn", "three_qtns"])
def test_scan_equals_statsmodels_ols_per_marker(tmp_path, sm, qtns, all_samples):
    d = make_scan_data(all_samples)
    codes = d["codes"][d["row_indices"]]
    n = len(d["y"])
    x0 = np.column_stack([np.ones(n), d["cov"]])
    qcols = numpy_columns(codes, d["flip"], d["maf"], qtns, d["sample_idx"], design_missing)
    x_ref = np.column_stack([x0, qcols])
    x, s, plrt = run_scan(tmp_path, d, qtns)
    assert np.array_equal(x, x_ref)          # pseudo-QTN 31 has a NaN frequency, 5 a negative one
    q = x.shape[1]
    assert s.shape == (len(codes), q + 3)
    g_all = numpy_columns(codes, d["flip"], d["maf"], range(len(codes)), d["sample_idx"], scan_missing)
    singular = []
    for i in range(len(codes)):
        g = g_all[:, i]
        resid = g - x_ref @ np.linalg.lstsq(x_ref, g, rcond=None)[0]
        if resid @ resid < 1e-8:
            singular.append(i)
            # Singular: no marker statistics; the covariates keep the fit without the marker.
            fit = sm.OLS(d["y"], x_ref).fit()
            assert np.isnan(s[i, [0, 1, q + 2]]).all()
            np.testing.assert_allclose(s[i, 2:q + 2], fit.pvalues, rtol=1e-7)
            continue
        fit = sm.OLS(d["y"], np.column_stack([x_ref, g])).fit()
        np.testing.assert_allclose(s[i, 0], fit.params[-1], rtol=1e-8)
        np.testing.assert_allclose(s[i, 1], fit.bse[-1], rtol=1e-8)
        np.testing.assert_allclose(s[i, 2:], fit.pvalues, rtol=1e-7)
        t = fit.params[-1] / fit.bse[-1]
        np.testing.assert_allclose(plrt[i], stats.chi2.sf(n * np.log1p(t * t / fit.df_resid), 1), rtol=1e-7)
    # The monomorphic marker, and a marker that is its own pseudo-QTN (12; 31 with its NaN frequency).
    assert singular == ([7] if not qtns else [7, 12, 31])


def test_scan_results_do_not_depend_on_threads(tmp_path, scan_data):
    runs = [run_scan(tmp_path, scan_data, [2, 20], threads=t)[1] for t in (1, 8, 0)]
    assert runs[0].tobytes() == runs[1].tobytes() == runs[2].tobytes()


def test_scan_with_rank_deficient_design_uses_pinv(tmp_path, sm, scan_data):
    d = scan_data
    n = len(d["y"])
    x0 = np.column_stack([np.ones(n), d["cov"][:, 0], d["cov"][:, 0]])
    _, s, _ = run_scan(tmp_path, d, [], x0=x0)
    codes = d["codes"][d["row_indices"]]
    g = numpy_columns(codes, d["flip"], d["maf"], [0], d["sample_idx"], scan_missing)[:, 0]
    fit = sm.OLS(d["y"], np.column_stack([np.ones(n), d["cov"][:, 0], g])).fit()
    # The same fit, on one degree of freedom less: the duplicate column still counts in df = n - q - 1.
    df = n - 4
    se = fit.bse[-1] * np.sqrt(fit.df_resid / df)
    np.testing.assert_allclose(s[0, [0, 1]], [fit.params[-1], se], rtol=1e-7)
    np.testing.assert_allclose(s[0, -1], 2 * stats.t.sf(abs(fit.params[-1] / se), df), rtol=1e-6)


def test_pseudo_inverse_of_rank_deficient_xtx(tmp_path):
    rng = np.random.default_rng(2)
    x = rng.normal(size=(40, 4))
    x[:, 3] = x[:, 1]
    for a in (x.T @ x, np.diag([4.0, 0.0, 1e-13, 2.0]), np.array([[1e6, 0.0], [0.0, 1e-7]])):
        q = a.shape[0]
        inv = bridge(tmp_path, "pinv", {"q": q}, **{"a.f64": a})["out"].reshape(q, q)
        ref = np.linalg.pinv(a, rcond=1e-12, hermitian=True)
        np.testing.assert_allclose(inv, ref, rtol=0, atol=1e-10 * np.abs(ref).max())


# ---- decoders ------------------------------------------------------------------------------------------------

def test_packed_column_decoder_against_numpy(tmp_path, scan_data):
    d = scan_data
    markers = [31, 5, 0, 7, 3, 5]
    out = bridge(tmp_path, "decode", {"bytes_per_snp": (d["n_samples"] + 3) // 4},
                 **{"markers.u64": np.asarray(markers, np.uint64)},
                 **packed_arrays(d["packed"], d["flip"], d["maf"], d["sample_idx"], d["row_indices"]))["out"]
    ref = numpy_columns(d["codes"][d["row_indices"]], d["flip"], d["maf"], markers, d["sample_idx"], design_missing)
    assert np.array_equal(out.reshape(ref.shape), ref)
    assert (ref[:, 1] == np.float64(np.float32(-0.2)) * 2).any()   # a negative frequency stays negative
    # Without a lookup the positions are packed rows.
    out = bridge(tmp_path, "decode", {"bytes_per_snp": (d["n_samples"] + 3) // 4},
                 **{"markers.u64": np.asarray([9, 1], np.uint64)},
                 **packed_arrays(d["packed"], d["flip"][:30], d["maf"][:30], d["sample_idx"]))["out"]
    ref = numpy_columns(d["codes"], d["flip"], d["maf"], [9, 1], d["sample_idx"], design_missing)
    assert np.array_equal(out.reshape(ref.shape), ref)


def test_packed_column_decoder_errors(tmp_path, scan_data):
    d = scan_data
    with pytest.raises(BridgeError, match=exactly(
            "row metadata index out of bounds in packed decode: idx=33, row_flip=33, row_maf=33")):
        bridge(tmp_path, "decode", {"bytes_per_snp": 18}, **{"markers.u64": np.asarray([0, 33], np.uint64)},
               **packed_arrays(d["packed"], d["flip"], d["maf"], d["sample_idx"], d["row_indices"]))


@pytest.mark.parametrize("strided", [False, True])
def test_dense_column_gather(tmp_path, strided):
    rng = np.random.default_rng(4)
    g = rng.integers(0, 3, size=(6, 9)).astype(np.float32)
    g[2, 3] = -9.0
    g[4, 0] = np.nan
    rows = [2, 4, 2, 0]
    if strided:
        base = np.zeros((6, 18), np.float32)
        base[:, ::2] = g
        dims = {"rows": 6, "cols": 9, "row_stride": 18, "col_stride": 2, "contiguous": 0, "n": 9}
        buf = base
    else:
        dims = {"rows": 6, "cols": 9, "row_stride": 9, "col_stride": 1, "contiguous": 1, "n": 9}
        buf = g
    out = bridge(tmp_path, "gather", dims, **{"g.f32": buf, "markers.u64": np.asarray(rows, np.uint64)})["out"]
    np.testing.assert_array_equal(out.reshape(9, 4), g[rows].T.astype(np.float64))


# ---- farmcpu_write_assoc_tsv -----------------------------------------------------------------------------------

def table_args(m, seed=0):
    rng = np.random.default_rng(seed)
    return dict(chrom=[str(1 + i % 3) for i in range(m)], pos=[int(p) for p in rng.integers(-5, 10**9, m)],
                allele0=["A"] * m, allele1=["G"] * m, maf=rng.uniform(0, 0.5, m).astype(np.float32),
                beta=rng.normal(size=m), se=rng.uniform(0.01, 1.0, m), pwald=rng.uniform(1e-12, 1.0, m))


def expected_lines(a, n_obs, df, rows=None):
    out = []
    for i in range(len(a["chrom"])) if rows is None else rows:
        beta, se = a["beta"][i], a["se"][i]
        if n_obs == 0 or df == 0 or not np.isfinite(beta) or not (np.isfinite(se) and se > 0):
            plrt = float("nan")
        else:
            with np.errstate(over="ignore"):
                stat = n_obs * np.log((beta / se) ** 2 / df + 1)
            plrt = 1.0 if not np.isfinite(stat) else min(1.0, max(TINY, stats.chi2.sf(stat, 1)))
        out.append(assoc_line(a["chrom"][i], a["pos"][i], a["allele0"][i], a["allele1"][i], a["maf"][i], beta, se,
                              a["pwald"][i], plrt))
    return out


def test_write_assoc_tsv_exact_bytes(tmp_path):
    a = table_args(9)
    a["beta"][[0, 1, 2, 3, 4]] = [np.nan, 0.5, 0.5, 0.0, 1e200]
    a["se"][[1, 2, 3, 4]] = [0.0, -1.0, 0.3, 1e-200]       # se 0 / negative: NaN; beta 0: plrt 1; t² overflows: 1
    a["pwald"][5] = np.nan
    out = tmp_path / "t.tsv"
    assert tavrel.farmcpu_write_assoc_tsv(**a, n_obs=200, df=195, out_tsv=str(out)) == (9, 0)
    text = out.read_text()
    assert text == ASSOC_HEADER + "".join(expected_lines(a, 200, 195))
    lines = text.split("\n")
    assert [ln.split("\t")[-1] for ln in lines[1:6]] == ["NaN", "NaN", "NaN", "1.0000e0", "1.0000e0"]
    assert lines[6].split("\t")[7] == "NaN"
    assert staged_temporaries(tmp_path) == []


@pytest.mark.parametrize("n_obs,df", [(0, 10), (100, 0)])
def test_write_assoc_tsv_without_observations_or_df_gives_nan_plrt(tmp_path, n_obs, df):
    a = table_args(5)
    out = tmp_path / "t.tsv"
    tavrel.farmcpu_write_assoc_tsv(**a, n_obs=n_obs, df=df, out_tsv=str(out))
    rows = [ln.split("\t") for ln in out.read_text().splitlines()[1:]]
    assert [r[8] for r in rows] == ["NaN"] * 5
    assert [r[7] for r in rows] == [assoc_sci(p) for p in a["pwald"]]


def test_write_assoc_tsv_pseudo_qtn_table(tmp_path):
    a = table_args(10)
    out, pseudo = tmp_path / "t.tsv", tmp_path / "q.tsv"
    got = tavrel.farmcpu_write_assoc_tsv(**a, n_obs=50, df=47, out_tsv=str(out),
                                         qtn_idx=np.array([3, -1, 3, 99], np.int64), pseudo_tsv=str(pseudo))
    assert got == (10, 1)
    main = out.read_text().splitlines(keepends=True)
    assert pseudo.read_text() == ASSOC_HEADER + main[4]
    got = tavrel.farmcpu_write_assoc_tsv(**a, n_obs=50, df=47, out_tsv=str(out),
                                         qtn_idx=np.array([7, 2, 7, 0], np.int64), pseudo_tsv=str(pseudo))
    assert got == (10, 3)
    assert pseudo.read_text() == ASSOC_HEADER + main[8] + main[3] + main[1]


def test_write_assoc_tsv_second_table_only_on_request(tmp_path):
    a = table_args(4)
    out, pseudo = tmp_path / "t.tsv", tmp_path / "q.tsv"
    qtn = np.array([1], np.int64)
    assert tavrel.farmcpu_write_assoc_tsv(**a, n_obs=9, df=6, out_tsv=str(out), qtn_idx=qtn) == (4, 0)
    assert tavrel.farmcpu_write_assoc_tsv(**a, n_obs=9, df=6, out_tsv=str(out), pseudo_tsv=str(pseudo)) == (4, 0)
    assert tavrel.farmcpu_write_assoc_tsv(**a, n_obs=9, df=6, out_tsv=str(out), pseudo_tsv=str(pseudo),
                                          qtn_idx=np.array([-2, 4, 100], np.int64)) == (4, 0)
    assert not pseudo.exists()
    empty = {k: (v[:0] if isinstance(v, np.ndarray) else []) for k, v in a.items()}
    assert tavrel.farmcpu_write_assoc_tsv(**empty, n_obs=9, df=6, out_tsv=str(out)) == (0, 0)
    assert out.read_text() == ASSOC_HEADER


def test_write_assoc_tsv_errors_in_order(tmp_path):
    out = tmp_path / "t.tsv"

    def call(**changes):
        a = table_args(3)
        a.update(changes)
        return tavrel.farmcpu_write_assoc_tsv(**a, n_obs=9, df=6, out_tsv=str(out))

    with pytest.raises(RuntimeError, match=exactly(
            "FarmCPU metadata length mismatch: chrom=3, pos=2, allele0=3, allele1=3")):
        call(pos=[1, 2], maf=np.zeros(7, np.float32)[::2])
    with pytest.raises(TypeError, match=exactly("The given array is not contiguous")):
        call(se=np.zeros(6)[::2], maf=np.zeros(9, np.float32))
    with pytest.raises(RuntimeError, match=exactly(
            "FarmCPU vector length mismatch: m=3, maf=3, beta=2, se=3, pwald=3")):
        call(beta=np.zeros(2), chrom=["1", "2\t", "3"])
    with pytest.raises(ValueError, match=exactly(
            'allele0[2] contains a tab, carriage return or line feed: "A\\r"')):
        call(allele0=["A", "A", "A\r"], allele1=["G", "\n", "G"])
    with pytest.raises(TypeError, match="chrom"):
        call(chrom="123")
    assert not out.exists() and staged_temporaries(tmp_path) == []


def test_write_assoc_tsv_refuses_one_file_for_both_tables(tmp_path):
    a = table_args(3)
    out = tmp_path / "t.tsv"
    out.write_text("earlier")
    link = tmp_path / "link.tsv"
    link.symlink_to(out)
    for pseudo in (str(out), str(tmp_path / "." / "t.tsv"), str(link)):
        with pytest.raises(ValueError, match=exactly(f"pseudo_tsv names the same file as out_tsv: {pseudo}")):
            tavrel.farmcpu_write_assoc_tsv(**a, n_obs=9, df=6, out_tsv=str(out), qtn_idx=np.array([0]),
                                           pseudo_tsv=pseudo)
    assert out.read_text() == "earlier"
    # Links to a table that does not exist yet, directly, by a relative target, through a chain of links and
    # through a linked directory: still the same file.
    new = tmp_path / "new.tsv"
    (tmp_path / "abs.tsv").symlink_to(new)
    (tmp_path / "rel.tsv").symlink_to("new.tsv")
    (tmp_path / "chain.tsv").symlink_to("rel.tsv")
    (tmp_path / "dirlink").symlink_to(tmp_path)
    for pseudo in ("abs.tsv", "rel.tsv", "chain.tsv", "dirlink/chain.tsv", "dirlink/new.tsv"):
        pseudo = str(tmp_path / pseudo)
        with pytest.raises(ValueError, match=exactly(f"pseudo_tsv names the same file as out_tsv: {pseudo}")):
            tavrel.farmcpu_write_assoc_tsv(**a, n_obs=9, df=6, out_tsv=str(new), qtn_idx=np.array([0]),
                                           pseudo_tsv=pseudo)
        assert not new.exists()


def test_write_assoc_tsv_failures_leave_no_temporary_and_earlier_files(tmp_path):
    a = table_args(6)
    missing = tmp_path / "no_such_dir" / "t.tsv"
    with pytest.raises(RuntimeError, match=f"^create {re.escape(str(missing))}: .*os error 2"):
        tavrel.farmcpu_write_assoc_tsv(**a, n_obs=9, df=6, out_tsv=str(missing))
    # The main table is complete before the pseudo-QTN table fails.
    out = tmp_path / "t.tsv"
    if os.path.exists("/dev/full"):
        with pytest.raises(RuntimeError, match=exactly("flush /dev/full: No space left on device (os error 28)")):
            tavrel.farmcpu_write_assoc_tsv(**a, n_obs=9, df=6, out_tsv=str(out), qtn_idx=np.array([1]),
                                           pseudo_tsv="/dev/full")
        assert out.read_text() == ASSOC_HEADER + "".join(expected_lines(a, 9, 6))
    # A full disk while the main table is written: the earlier table stays, no temporary file is left.
    out.write_text("earlier")
    code = f"""
import numpy as np, tavrel
a = dict(chrom=["1"] * 5000, pos=list(range(5000)), allele0=["A"] * 5000, allele1=["G"] * 5000,
         maf=np.full(5000, 0.1, np.float32), beta=np.ones(5000), se=np.ones(5000), pwald=np.ones(5000))
try:
    tavrel.farmcpu_write_assoc_tsv(**a, n_obs=9, df=6, out_tsv={str(out)!r})
except RuntimeError as e:
    print(e)
"""
    msg = run_with_file_size_limit(code, 4096).strip()
    assert msg == f"flush {out}: File too large (os error 27)"
    assert out.read_text() == "earlier"
    assert staged_temporaries(tmp_path) == []
