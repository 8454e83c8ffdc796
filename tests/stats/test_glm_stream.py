"""Linear-model scans that write association tables: lm_stream_bed_to_tsv (PLINK filesets streamed from disk) and
glmf32_packed_assoc_to_tsv (the packed matrix), against statsmodels, PLINK 2 and the array scans."""
import os
import re
import shutil
import stat
import subprocess
import threading

import numpy as np
import pytest

import tavrel
from conftest import (ASSOC_HEADER, assoc_line, read_assoc_table, run_python, run_with_file_size_limit,
                      staged_temporaries, write_plink)


@pytest.fixture
def sm():
    """statsmodels, the OLS reference (only the tests that compare with it are skipped without it)."""
    return pytest.importorskip("statsmodels.api")


def exactly(msg):
    return "^" + re.escape(msg) + "$"


def design(n, seed, q=2):
    rng = np.random.default_rng(seed)
    x = np.column_stack([np.ones(n), rng.normal(size=(n, q - 1))])
    return rng.normal(size=n) + 0.3 * x[:, 1], x


def random_geno(m, n, seed, missing=0.05):
    rng = np.random.default_rng(seed)
    g = rng.choice([0, 1, 2], size=(m, n), p=[0.5, 0.3, 0.2])
    g[rng.random((m, n)) < missing] = -9
    return g


def scan(prefix, y, x, out, **kw):
    return tavrel.lm_stream_bed_to_tsv(str(prefix), y, x, None, str(out), **kw)


def ols_row(sm, y, x, g):
    fit = sm.OLS(y, np.column_stack([x, g])).fit()
    return fit.params[-1], fit.bse[-1], fit.pvalues[-1]


def task_count():
    return len(os.listdir("/proc/self/task"))


# ---- values ---------------------------------------------------------------------------------------------------


def test_stream_rows_against_statsmodels(tmp_path, sm):
    n = 61
    g = random_geno(8, n, 1)
    g[0] = -9                  # no call: kept with maf 0 under the default bounds, NaN statistics
    g[1] = 2                   # monomorphic
    g[2] = np.where(g[2] == -9, -9, 2 - g[2]) * 0 + 2  # all 2: folded, monomorphic
    g[3] = np.where(np.arange(n) % 3 == 0, 2, 1)        # allele1 is the major allele: folded
    sites = [("1", 10 * i + 1, "A", "G") for i in range(8)]
    sites[5] = ("chr2", -5, "ACT", "T")
    prefix = write_plink(tmp_path / "d", g, sites=sites)
    y, x = design(n, 2)
    assert scan(prefix, y, x, tmp_path / "o.tsv") == (8, 8)
    header, rows = read_assoc_table(tmp_path / "o.tsv")
    assert header == ASSOC_HEADER
    nan4 = ["NaN"] * 4
    assert rows[0] == ["1", "1", "A", "G", "0.0000"] + nan4
    assert rows[1] == ["1", "11", "G", "A", "0.0000"] + nan4
    assert rows[2] == ["1", "21", "G", "A", "0.0000"] + nan4
    assert rows[3][2:4] == ["G", "A"]
    assert rows[5][:4] == ["chr2", "-5", "ACT", "T"]
    for k in range(3, 8):
        obs = g[k] >= 0
        d = g[k].astype(float)
        p = d[obs].mean() / 2
        a0, a1 = (sites[k][2], sites[k][3])
        if p > 0.5:
            d[obs] = 2 - d[obs]
            a0, a1 = a1, a0
        d[~obs] = d[obs].mean()
        beta, se, pw = ols_row(sm, y, x, d)
        f = rows[k]
        assert f[2:4] == [a0, a1]
        assert abs(float(f[4]) - d.mean() / 2) <= 5.1e-5
        assert abs(float(f[5]) - beta) <= 5.1e-5 and abs(float(f[6]) - se) <= 5.1e-5
        assert abs(float(f[7]) / pw - 1) <= 1.1e-4


@pytest.mark.parametrize("model, labels, code", [
    ("add", ("A", "G"), lambda d: d),
    ("DOM ", ("AA", "AG/GG"), lambda d: (np.abs(d - 1) <= 1e-6) | (np.abs(d - 2) <= 1e-6)),
    ("rec", ("AG/AA", "GG"), lambda d: np.abs(d - 2) <= 1e-6),
    ("het", ("AA/GG", "AG"), lambda d: np.abs(d - 1) <= 1e-6),
])
def test_stream_genetic_models(tmp_path, sm, model, labels, code):
    n = 80
    rng = np.random.default_rng(3)
    g = rng.choice([0, 1, 2], size=(3, n), p=[0.55, 0.35, 0.1])
    g[0, :5] = -9              # missing calls take the row mean, then are coded like any value
    g[2] = np.where(np.arange(n) < 1, 1, 0)  # 1 heterozygote in 80 (1.25% < 2%): dropped by dom/rec/het
    g[2, 1] = 2
    prefix = write_plink(tmp_path / "d", g)
    y, x = design(n, 4)
    written, scanned = scan(prefix, y, x, tmp_path / "o.tsv", genetic_model=model)
    non_additive = model.strip().lower() != "add"
    assert (written, scanned) == ((2 if non_additive else 3), 3)
    _, rows = read_assoc_table(tmp_path / "o.tsv")
    for k, f in enumerate(rows[:2]):
        d = g[k].astype(np.float64)
        obs = d >= 0
        d[~obs] = np.float32(d[obs].mean())
        c = code(d).astype(float)
        assert tuple(f[2:4]) == labels
        beta, se, pw = ols_row(sm, y, x, c)
        assert abs(float(f[4]) - (c.mean() / (1 if non_additive else 2))) <= 5.1e-5
        assert abs(float(f[5]) - beta) <= 5.1e-5 and abs(float(f[7]) / pw - 1) <= 1.1e-4


def test_stream_filters(tmp_path):
    n = 40
    g = random_geno(6, n, 5, missing=0.0)
    g[1, :10] = -9   # 25% missing
    g[2] = 0
    g[2, :2] = 1     # maf 2.5%
    sites = [("1", i + 1, "A", "G") for i in range(6)]
    sites[3] = ("1", 4, "a", "g")
    sites[4] = ("1", 5, "AT", "G")
    sites[5] = ("1", 6, "-", "G")
    prefix = write_plink(tmp_path / "d", g, sites=sites)
    y, x = design(n, 6)
    assert scan(prefix, y, x, tmp_path / "a.tsv", max_missing_rate=0.2) == (5, 6)
    assert scan(prefix, y, x, tmp_path / "b.tsv", maf_threshold=0.05) == (5, 6)
    assert scan(prefix, y, x, tmp_path / "c.tsv", snps_only=True) == (4, 6)
    _, rows = read_assoc_table(tmp_path / "c.tsv")
    assert [r[1] for r in rows] == ["1", "2", "3", "4"]
    assert scan(prefix, y, x, tmp_path / "e.tsv", maf_threshold=0.5) == (0, 6)
    assert open(tmp_path / "e.tsv").read() == ASSOC_HEADER


@pytest.mark.skipif(shutil.which("plink1.9") is None or shutil.which("plink2") is None, reason="needs PLINK")
def test_stream_matches_plink2(tmp_path):
    d = str(tmp_path / "d")
    subprocess.run(["plink1.9", "--dummy", "300", "400", "0", "0", "scalar-pheno", "--seed", "7", "--make-bed",
                    "--out", d], check=True, capture_output=True)
    fam = [ln.split() for ln in open(d + ".fam")]
    rng = np.random.default_rng(8)
    cov = rng.normal(size=len(fam))
    with open(tmp_path / "cov.txt", "w") as f:
        f.write("#FID\tIID\tC1\n")
        for r, c in zip(fam, cov):
            f.write(f"{r[0]}\t{r[1]}\t{c:.17g}\n")
    subprocess.run(["plink2", "--bfile", d, "--covar", str(tmp_path / "cov.txt"), "--glm", "hide-covar",
                    "--threads", "2", "--out", str(tmp_path / "p2")], check=True, capture_output=True)
    y = np.array([float(r[5]) for r in fam])
    x = np.column_stack([np.ones(len(y)), cov])
    assert scan(d, y, x, tmp_path / "o.tsv", threads=2) == (400, 400)
    _, ours = read_assoc_table(tmp_path / "o.tsv")
    theirs = [ln.split() for ln in open(tmp_path / "p2.PHENO1.glm.linear")][1:]
    assert len(theirs) == 400
    for o, p in zip(ours, theirs):
        sign = 1 if p[5] == o[3] else -1  # plink2 tests its A1 allele; ours counts allele1
        assert abs(float(o[5]) - sign * float(p[8])) <= 5.1e-5
        assert abs(float(o[6]) - float(p[9])) <= 5.1e-5
        assert abs(float(o[7]) / float(p[11]) - 1) <= 1e-4


# ---- identical tables ---------------------------------------------------------------------------------------


def test_stream_table_is_identical_across_threads_chunks_and_window(tmp_path):
    # 1000 bytes per row: a 1 MiB window holds 1048 rows, so the scan moves the window twice.
    n, m = 4000, 2500
    prefix = write_plink(tmp_path / "d", random_geno(m, n, 9, missing=0.02))
    y, x = design(n, 10, q=3)
    scan(prefix, y, x, tmp_path / "base.tsv")
    base = open(tmp_path / "base.tsv", "rb").read()
    assert base.count(b"\n") == m + 1
    for i, kw in enumerate([{"threads": 4, "chunk_size": 333}, {"threads": 1}, {"mmap_window_mb": 1},
                            {"mmap_window_mb": 1, "threads": 4, "chunk_size": 700},
                            {"sample_ids": [f"s{k}" for k in range(n)]}]):
        out = tmp_path / f"v{i}.tsv"
        assert scan(prefix, y, x, out, **kw) == (m, m)
        assert open(out, "rb").read() == base, kw
    # Covariates in column-major order and an explicit (X'X)^-1 give the same table.
    out = tmp_path / "f.tsv"
    tavrel.lm_stream_bed_to_tsv(prefix, y, np.asfortranarray(x), tavrel.glm_ixx_from_x_qr(y, x), str(out))
    assert open(out, "rb").read() == base


def test_stream_sample_selection(tmp_path):
    n = 30
    g = random_geno(5, n, 11)
    prefix = write_plink(tmp_path / "d", g)
    y, x = design(n, 12)
    order = np.random.default_rng(13).permutation(n)[:25]
    ids = [f"s{k}" for k in order]
    scan(prefix, y[order], x[order], tmp_path / "sel.tsv", sample_ids=ids)
    write_plink(tmp_path / "sub", g[:, order])
    scan(tmp_path / "sub", y[order], x[order], tmp_path / "ref.tsv")
    assert open(tmp_path / "sel.tsv").read() == open(tmp_path / "ref.tsv").read()
    with pytest.raises(RuntimeError, match=exactly("sample_ids length mismatch: selected n=25 but len(y)=30")):
        scan(prefix, y, x, tmp_path / "x.tsv", sample_ids=ids)
    with pytest.raises(RuntimeError, match=exactly("sample id not found: nobody")):
        scan(prefix, y[:4], x[:4], tmp_path / "x.tsv", sample_ids=["s0", "nobody", "s1", "s2"])


def test_stream_prefix_forms_and_covariates(tmp_path):
    n = 20
    prefix = write_plink(tmp_path / "d", random_geno(4, n, 14))
    y, x = design(n, 15)
    scan(prefix, y, x, tmp_path / "a.tsv")
    scan(f"  {prefix}.BIM ", y, x, tmp_path / "b.tsv")
    assert open(tmp_path / "a.tsv").read() == open(tmp_path / "b.tsv").read()
    with pytest.raises(RuntimeError, match=exactly("X has zero columns")):
        scan(prefix, y, np.zeros((n, 0)), tmp_path / "c.tsv")
    assert tavrel.lm_stream_bed_to_tsv(prefix, y, np.zeros((n, 0)), np.zeros((0, 0)), str(tmp_path / "c.tsv")) == (
        4, 4)


# ---- progress -------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("m, chunk, every, expect", [
    (25, 10, 0, [(10, 25), (20, 25), (25, 25)]),
    (25, 10, 1, [(10, 25), (20, 25), (25, 25), (25, 25)]),
    (45, 10, 25, [(30, 45), (45, 45)]),
    (25, 10, 100, [(25, 25)]),
    (0, 10, 0, [(0, 0)]),
])
def test_stream_progress(tmp_path, m, chunk, every, expect):
    n = 12
    prefix = write_plink(tmp_path / "d", random_geno(m, n, 16).reshape(m, n))
    y, x = design(n, 17)
    calls = []
    res = scan(prefix, y, x, tmp_path / "o.tsv", chunk_size=chunk, progress_every=every,
               progress_callback=lambda d, t: calls.append((d, t)))
    assert res[1] == m and calls == expect


def test_stream_callback_failures_keep_the_earlier_table(tmp_path):
    n = 12
    prefix = write_plink(tmp_path / "d", random_geno(25, n, 18, missing=0))
    y, x = design(n, 19)
    calls = []

    def second_call_raises(done, total):
        calls.append(done)
        if len(calls) == 2:
            raise KeyError("stop")

    # A scan first, so that the pool's worker threads already exist when the threads are counted.
    scan(prefix, y, x, tmp_path / "warm.tsv", chunk_size=10)
    before = task_count()
    (tmp_path / "o.tsv").write_text("earlier")
    with pytest.raises(KeyError, match="stop"):
        scan(prefix, y, x, tmp_path / "o.tsv", chunk_size=10, progress_callback=second_call_raises)
    # The table replaces an earlier one only when complete: a failed scan leaves it, and no temporary file.
    assert (tmp_path / "o.tsv").read_text() == "earlier" and staged_temporaries(tmp_path) == []
    calls.clear()
    with pytest.raises(KeyError, match="stop"):
        scan(prefix, y, x, tmp_path / "new.tsv", chunk_size=10, progress_callback=second_call_raises)
    assert not (tmp_path / "new.tsv").exists() and staged_temporaries(tmp_path) == []
    assert task_count() == before  # the writer thread was joined
    with pytest.raises(TypeError):
        scan(prefix, y, x, tmp_path / "o.tsv", chunk_size=10, progress_callback=3)
    with pytest.raises(TypeError):  # too short to reach a mark: fails at the final report
        scan(prefix, y, x, tmp_path / "o.tsv", chunk_size=10, progress_every=1000, progress_callback=3)


# ---- argument checks and output errors ----------------------------------------------------------------------


@pytest.mark.parametrize("window", [None, 1])
def test_stream_bed_shrinking_during_the_scan_is_an_error(tmp_path, window):
    # 12,000 variants of 400 samples (1.2 MB, two 1 MiB windows); the first progress report cuts the file after
    # 1,000 rows, and the chunk that reads the cut part fails before any of its lines reaches the table.
    n = 400
    prefix = write_plink(tmp_path / "g", random_geno(12_000, n, 31, missing=0))
    y, x = design(n, 32)
    np.save(tmp_path / "y.npy", y)
    np.save(tmp_path / "x.npy", x)
    code = f"""
import os, numpy as np, tavrel
d = {str(tmp_path)!r}
def cut(done, total):
    if os.path.getsize(d + "/g.bed") > 100_003:
        os.truncate(d + "/g.bed", 100_003)
try:
    tavrel.lm_stream_bed_to_tsv(d + "/g", np.load(d + "/y.npy"), np.load(d + "/x.npy"), None, d + "/o.tsv",
                                chunk_size=500, progress_callback=cut, progress_every=500, mmap_window_mb={window})
    print("no error")
except RuntimeError as e:
    print(e)
"""
    assert run_python(code).stdout.strip() == prefix + ".bed changed size while being read"
    # A failed scan publishes no table.
    assert not (tmp_path / "o.tsv").exists() and staged_temporaries(tmp_path) == []


@pytest.mark.parametrize("kw, exc, msg", [
    ({"chunk_size": 0, "maf_threshold": 0.9, "genetic_model": "x", "y_len": 3}, ValueError, "chunk_size must be > 0"),
    ({"maf_threshold": 0.6, "y_len": 3}, ValueError, "maf_threshold must be within [0, 0.5]"),
    ({"max_missing_rate": -0.1}, ValueError, "max_missing_rate must be within [0, 1.0]"),
    ({"het_threshold": float("nan")}, ValueError, "het_threshold must be within [0, 0.5]"),
    ({"genetic_model": "additive"}, ValueError, "genetic_model must be one of: add, dom, rec, het"),
    ({"mmap_window_mb": 0}, ValueError, "mmap_window_mb must be > 0"),
    ({"x_rows": 9}, RuntimeError, "X.n_rows must equal len(y)"),
    ({"y_len": 3, "x_rows": 3}, RuntimeError, "n too small: require n > q0+1, got n=3, q0=2"),
    ({"ixx": np.eye(3)}, RuntimeError, "ixx must be (q0,q0)"),
    ({"y_len": 11, "x_rows": 11}, RuntimeError, "sample_ids length mismatch: selected n=10 but len(y)=11"),
])
def test_stream_checks(tmp_path, kw, exc, msg):
    prefix = write_plink(tmp_path / "d", random_geno(3, 10, 20))
    kw = dict(kw)
    n = kw.pop("y_len", 10)
    y, x = design(max(n, 12), 21)
    y, x = y[:n], x[:kw.pop("x_rows", n)]
    ixx = kw.pop("ixx", None)
    out = tmp_path / "o.tsv"
    out.write_text("keep")
    with pytest.raises(exc, match=exactly(msg)):
        tavrel.lm_stream_bed_to_tsv(prefix, y, x, ixx, str(out), **kw)
    assert out.read_text() == "keep"


def test_stream_output_errors_name_path_and_cause(tmp_path):
    n = 12
    prefix = write_plink(tmp_path / "d", random_geno(30, n, 22))
    y, x = design(n, 23)
    scan(prefix, y, x, tmp_path / "warm.tsv")
    before = task_count()
    missing = str(tmp_path / "no_dir" / "o.tsv")
    for chunk in (5, 1000):
        with pytest.raises(RuntimeError) as e:
            scan(prefix, y, x, missing, chunk_size=chunk)
        assert missing in str(e.value) and "No such file or directory" in str(e.value)
    if os.access("/dev/full", os.W_OK):
        with pytest.raises(RuntimeError, match=exactly("flush /dev/full: No space left on device (os error 28)")):
            scan(prefix, y, x, "/dev/full")
    # Whether the scan's block is refused by the ended writer or not depends on timing: either way the message
    # names the path and the cause.
    with pytest.raises(RuntimeError, match=f"create {re.escape(str(tmp_path))}: Is a directory"):
        scan(prefix, y, x, str(tmp_path))
    bed = open(prefix + ".bed", "rb").read()
    for suffix in (".bed", ".fam"):
        with pytest.raises(ValueError, match=exactly(f"output path is also an input: {prefix}{suffix}")):
            scan(prefix, y, x, prefix + suffix)
    os.link(prefix + ".bim", tmp_path / "hard.tsv")
    with pytest.raises(ValueError, match="output path is also an input"):
        scan(prefix, y, x, tmp_path / "hard.tsv")
    assert open(prefix + ".bed", "rb").read() == bed
    assert task_count() == before


# ---- glmf32_packed_assoc_to_tsv -------------------------------------------------------------------------------


def packed_args(packed_codec, m, n, seed):
    rng = np.random.default_rng(seed)
    codes = packed_codec.random_codes(m, n, seed)
    codes[1] = 0
    flip = rng.random(m) < 0.5
    maf = rng.uniform(0, 0.5, m).astype(np.float32)
    y, x = design(n, seed)
    return y, x, packed_codec.pack(codes), flip, maf


def meta(r, seed=0):
    return ([f"{1 + i % 3}" for i in range(r)], list(range(100, 100 + r)), ["A"] * r, ["G" if i % 2 else "CT" for i in
                                                                                       range(r)])


def test_packed_tsv_is_the_array_scan_formatted(tmp_path, packed_codec):
    m, n = 40, 27
    y, x, packed, flip, maf = packed_args(packed_codec, m, n, 24)
    ixx = tavrel.glm_ixx_from_x_qr(y, x)
    arr = tavrel.glmf32_packed_assoc(y, x, ixx, packed, n, flip, maf)
    chrom, pos, a0, a1 = meta(m)
    expect = ASSOC_HEADER + "".join(assoc_line(chrom[i], pos[i], a0[i], a1[i], maf[i], *arr[i]) for i in range(m))
    assert "NaN\tNaN\tNaN\tNaN\n" in expect
    for i, kw in enumerate([{}, {"step": 0, "threads": 3}, {"step": 7, "threads": 1}]):
        out = tmp_path / f"o{i}.tsv"
        ixx_arg = None if i == 1 else ixx
        assert tavrel.glmf32_packed_assoc_to_tsv(y, x, ixx_arg, packed, n, flip, maf, chrom, pos, a0, a1, str(out),
                                                 **kw) == m
        assert open(out).read() == expect


def test_packed_tsv_row_selection_and_progress(tmp_path, packed_codec):
    m, n = 8, 10
    y, x, packed, flip, maf = packed_args(packed_codec, m, n, 25)
    ixx = tavrel.glm_ixx_from_x_qr(y, x)
    rows = np.array([5, 5, 2], np.int64)
    chrom, pos, a0, a1 = meta(3)
    calls = []
    out = tmp_path / "o.tsv"
    assert tavrel.glmf32_packed_assoc_to_tsv(y, x, ixx, packed, n, flip[:3], maf[:3], chrom, pos, a0, a1, str(out),
                                             row_indices=rows, step=2,
                                             progress_callback=lambda d, t: calls.append((d, t))) == 3
    assert calls == [(2, 3), (3, 3)]
    arr = tavrel.glmf32_packed_assoc(y, x, ixx, packed[rows], n, flip[:3], maf[:3])
    assert open(out).read() == ASSOC_HEADER + "".join(
        assoc_line(chrom[i], pos[i], a0[i], a1[i], maf[i], *arr[i]) for i in range(3))


def test_packed_tsv_checks_and_output_errors(tmp_path, packed_codec):
    m, n = 4, 10
    y, x, packed, flip, maf = packed_args(packed_codec, m, n, 26)
    chrom, pos, a0, a1 = meta(m)
    out = tmp_path / "o.tsv"
    out.write_text("keep")

    def call(**kw):
        args = dict(chrom=chrom, pos=pos, allele0=a0, allele1=a1, flip=flip, maf=maf)
        args.update(kw)
        return tavrel.glmf32_packed_assoc_to_tsv(y, x, None, packed, n, args["flip"], args["maf"], args["chrom"],
                                                 args["pos"], args["allele0"], args["allele1"], str(out),
                                                 row_indices=kw.get("row_indices"))

    with pytest.raises(RuntimeError, match=exactly(
            "TSV metadata length mismatch: rows=4, chrom=4, pos=3, allele0=4, allele1=4")):
        call(pos=pos[:3])
    with pytest.raises(RuntimeError, match=exactly("row_flip length mismatch: got 4, expected 2")):
        call(row_indices=np.array([0, 1], np.int64))
    with pytest.raises(ValueError, match=re.escape("chrom[2] contains a tab, carriage return or line feed")):
        call(chrom=["1", "1", "1\t2", "1"])
    with pytest.raises(ValueError, match=re.escape("allele1[0] contains a tab, carriage return or line feed")):
        call(allele1=["G\n", "G", "G", "G"])
    assert out.read_text() == "keep"
    missing = str(tmp_path / "no" / "o.tsv")
    with pytest.raises(RuntimeError, match="^" + re.escape(f"create {missing}: No such file or directory")):
        tavrel.glmf32_packed_assoc_to_tsv(y, x, None, packed[:0], n, flip[:0], maf[:0], [], [], [], [], missing)
    assert tavrel.glmf32_packed_assoc_to_tsv(y, x, None, packed[:0], n, flip[:0], maf[:0], [], [], [], [],
                                             str(out)) == 0
    assert out.read_text() == ASSOC_HEADER


# ---- the table replaces an earlier one only when complete ---------------------------------------------------------


def test_packed_tsv_failures_keep_the_earlier_table(tmp_path, packed_codec):
    m, n = 30, 10
    y, x, packed, flip, maf = packed_args(packed_codec, m, n, 27)
    chrom, pos, a0, a1 = meta(m)
    out = tmp_path / "o.tsv"
    out.write_text("earlier")

    def call(**kw):
        return tavrel.glmf32_packed_assoc_to_tsv(y, x, None, packed, n, flip, maf, kw.get("chrom", chrom), pos, a0,
                                                 a1, str(out), step=10, **kw.get("extra", {}))

    def raises(done, total):
        if done >= 20:
            raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        call(extra=dict(progress_callback=raises))
    with pytest.raises(ValueError, match=re.escape('chrom[1] contains a tab, carriage return or line feed: "1\\r"')):
        call(chrom=["1", "1\r"] + chrom[2:])
    assert out.read_text() == "earlier" and staged_temporaries(tmp_path) == []
    assert call() == m
    assert read_assoc_table(out)[0] == ASSOC_HEADER and os.listdir(tmp_path) == ["o.tsv"]


def test_stream_on_a_full_disk_keeps_the_earlier_table(tmp_path):
    n = 40
    prefix = write_plink(tmp_path / "d", random_geno(300, n, 28))
    y, x = design(n, 29)
    out = tmp_path / "o.tsv"
    out.write_text("earlier")
    printed = run_with_file_size_limit(f"""
        import numpy as np, tavrel
        try:
            tavrel.lm_stream_bed_to_tsv({prefix!r}, np.array({y.tolist()}), np.array({x.tolist()}), None,
                                        {str(out)!r}, chunk_size=50)
        except RuntimeError as e:
            print(e)
        """, 8 * 1024)
    assert printed == f"flush {out}: File too large (os error 27)\n"
    assert out.read_text() == "earlier" and staged_temporaries(tmp_path) == []


def test_stream_table_through_a_link_and_into_a_fifo(tmp_path):
    n = 12
    prefix = write_plink(tmp_path / "d", random_geno(20, n, 30))
    y, x = design(n, 31)
    scan(prefix, y, x, tmp_path / "ref.tsv")
    ref = (tmp_path / "ref.tsv").read_text()
    (tmp_path / "real.tsv").write_text("earlier")
    os.symlink("real.tsv", tmp_path / "link.tsv")
    scan(prefix, y, x, tmp_path / "link.tsv")
    assert os.path.islink(tmp_path / "link.tsv") and (tmp_path / "real.tsv").read_text() == ref
    fifo = tmp_path / "o.fifo"
    os.mkfifo(fifo)
    got = {}
    reader = threading.Thread(target=lambda: got.update(data=open(fifo).read()), daemon=True)
    reader.start()
    try:
        scan(prefix, y, x, fifo)
    finally:
        reader.join(30)
    assert got["data"] == ref and stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert staged_temporaries(tmp_path) == []
