"""admx_rsvd_stream and admx_rsvd_stream_sample over PLINK (packed and stream back ends), VCF, HapMap and .npy
inputs: the kept rows, the eigenpairs against NumPy, PLINK references, argument errors and the checkpoint lines."""
import gzip
import os
import shutil
import subprocess

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

import tavrel
from conftest import run_python, write_plink

HAVE_PLINK2 = shutil.which("plink2") is not None
HAVE_PLINK19 = shutil.which("plink1.9") is not None
HMP_HEAD = "rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode"
VCF_HEAD = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT"


def balding_nichols(m, n, seed, missing=0.03, fst=0.1):
    """(m, n) dosages of three populations, -9 missing."""
    rng = np.random.default_rng(seed)
    anc = rng.uniform(0.1, 0.9, m)
    a = anc * (1 - fst) / fst
    f = rng.beta(a, (1 - anc) * (1 - fst) / fst, (3, m))
    g = rng.binomial(2, f[np.arange(n) % 3].T).astype(np.float64)
    g[rng.random((m, n)) < missing] = -9
    return g


def with_special_rows(g, seed):
    """Appends rows below the MAF, above the missing rate, monomorphic, at frequency 0.8; sites with one
    non-SNP allele pair among them."""
    rng = np.random.default_rng(seed)
    m, n = g.shape
    rare = np.zeros((4, n)); rare[:, :3] = 1                      # maf 0.005
    holes = rng.binomial(2, 0.4, (4, n)).astype(float); holes[:, : n // 10] = -9   # 10 % missing
    mono = np.full((4, n), 2.0)
    high = rng.binomial(2, 0.8, (4, n)).astype(float)            # folded rows
    g = np.vstack([g, rare, holes, mono, high])
    sites = [("1", i + 1, "A", "G") for i in range(g.shape[0])]
    for i in range(5, m, 997):
        sites[i] = ("1", i + 1, "AT", "G")
    sites[m + 13] = ("1", m + 14, "C", "-")
    return g, sites


def reference_filter(g, sites, maf=0.02, missing_rate=0.05, snps_only=True):
    obs = g >= 0
    cnt = obs.sum(1)
    p = np.where(cnt > 0, np.where(obs, g, 0).sum(1) / (2 * np.maximum(cnt, 1)), 0)
    minor = np.minimum(p, 1 - p)
    keep = (1 - cnt / g.shape[1] <= np.float32(missing_rate)) & (minor >= np.float32(maf)) & (cnt > 0)
    if snps_only:
        keep &= np.array([a in "ACGT" and len(a) == 1 and b in "ACGT" and len(b) == 1 for _, _, a, b in sites])
    x = np.where(p[:, None] > 0.5, 2 - g, g) - 2 * minor[:, None]
    x[~obs] = 0
    return keep, x[keep], (2 * minor * (1 - minor))[keep].sum()


@pytest.fixture(autouse=True, scope="module")
def one_blas_thread():
    # The NumPy references are small; BLAS threads on a shared machine only slow them down.
    with threadpool_limits(1):
        yield


def write_vcf(path, g, sites):
    calls = np.array(["./.", "0/0", "0/1", "1/1"])[np.where(g < 0, 0, g + 1).astype(int)]
    lines = ["##fileformat=VCFv4.2", VCF_HEAD + "\t" + "\t".join(f"s{k}" for k in range(g.shape[1]))]
    for (c, p, r, a), row in zip(sites, calls):
        lines.append(f"{c}\t{p}\t.\t{r}\t{a}\t.\t.\t.\tGT\t" + "\t".join(row))
    with gzip.open(path, "wt") as f:
        f.write("\n".join(lines) + "\n")


def write_hmp(path, g, sites):
    lines = [HMP_HEAD + "\t" + "\t".join(f"s{k}" for k in range(g.shape[1]))]
    for i, ((c, p, a0, a1), row) in enumerate(zip(sites, g)):
        if len(a0) != 1 or len(a1) != 1:   # HapMap calls are single letters: use a non-SNP pair of letters
            a0, a1 = "A", "N"
        calls = np.array(["NN", a0 + a0, a0 + a1, a1 + a1])[np.where(row < 0, 0, row + 1).astype(int)]
        lines.append(f"rs{i}\t{a0}/{a1}\t{c}\t{p}\t+\tNA\tNA\tNA\tNA\tNA\tNA\t" + "\t".join(calls))
    path.write_text("\n".join(lines) + "\n")


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    d = tmp_path_factory.mktemp("rsvd")
    g, sites = with_special_rows(balding_nichols(6000, 300, 11), 4)
    prefix = write_plink(d / "bn", np.where(g < 0, 3, g).astype(int), sites=sites)
    write_vcf(d / "bn.vcf.gz", g, sites)
    write_hmp(d / "bn.hmp", g, sites)
    (d / "npy").mkdir()
    np.save(d / "npy" / "bn.npy", g.astype(np.float32))
    (d / "npy" / "bn.id").write_text("".join(f"s{k}\n" for k in range(g.shape[1])))
    (d / "npy" / "bn.bim").write_text("".join(f"{c}\tv{i}\t0\t{p}\t{a}\t{b}\n" for i, (c, p, a, b) in enumerate(sites)))
    hmp_sites = [s if len(s[2]) == 1 and len(s[3]) == 1 else (s[0], s[1], "A", "N") for s in sites]
    return {"g": g, "sites": sites, "hmp_sites": hmp_sites, "plink": prefix, "vcf": str(d / "bn.vcf.gz"),
            "hmp": str(d / "bn.hmp"), "npy": str(d / "npy" / "bn.npy"), "dir": d}


def assert_pairs(vals, vecs, ref_vals, ref_vecs):
    np.testing.assert_allclose(vals, ref_vals, rtol=1e-3)
    for j in range(len(vals)):
        cos = abs(vecs[:, j] @ ref_vecs[:, j]) / (np.linalg.norm(vecs[:, j]) * np.linalg.norm(ref_vecs[:, j]))
        assert cos > 0.999


@pytest.mark.parametrize("kind, env", [
    ("plink", {}),
    ("plink", {"TAVREL_RSVD_BED_PACKED": " Off "}),
    ("plink", {"TAVREL_RSVD_BED_PACKED": "off", "mmap": 1}),
    ("plink", {"TAVREL_ADMX_RSVD_TILE": "7"}),
    ("vcf", {}),
    ("hmp", {}),
    ("npy", {}),
])
def test_both_entries_agree_with_numpy(inputs, monkeypatch, kind, env):
    env = dict(env)
    mmap = env.pop("mmap", 0)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    sites = inputs["hmp_sites"] if kind == "hmp" else inputs["sites"]
    keep, a, varsum = reference_filter(inputs["g"], sites)
    vals, vecs = tavrel.admx_rsvd_stream(inputs[kind], 2, power=10, tol=1e-6, mmap_window_mb=mmap)
    assert vecs.shape == (keep.sum(), 2) and vals.dtype == vecs.dtype == np.float32
    w, v = np.linalg.eigh(a.T @ a)
    assert_pairs(vals, vecs, w[::-1][:2], a @ v[:, ::-1][:, :2])
    svals, svecs = tavrel.admx_rsvd_stream_sample(inputs[kind], 2, power=10, tol=1e-6, mmap_window_mb=mmap)
    assert svecs.shape == (300, 2)
    w, v = np.linalg.eigh(a.T @ a / varsum)
    assert_pairs(svals, svecs, w[::-1][:2], v[:, ::-1][:, :2])


@pytest.mark.parametrize("maf, missing_rate, snps_only", [(0.0, 1.0, False), (0.3, 0.02, True), (0.45, 0.1, False)])
def test_filter_rules_agree_on_both_back_ends(inputs, monkeypatch, maf, missing_rate, snps_only):
    keep, a, _ = reference_filter(inputs["g"], inputs["sites"], maf, missing_rate, snps_only)
    args = dict(power=1, maf=maf, missing_rate=missing_rate, snps_only=snps_only)
    got = tavrel.admx_rsvd_stream(inputs["plink"], 2, **args)
    monkeypatch.setenv("TAVREL_RSVD_BED_PACKED", "0")
    streamed = tavrel.admx_rsvd_stream(inputs["plink"], 2, **args)
    assert got[1].shape[0] == streamed[1].shape[0] == keep.sum()
    np.testing.assert_allclose(got[0], streamed[0], rtol=1e-4)


def test_same_bits_for_any_pool_size(inputs):
    code = f"""
import hashlib, numpy as np, tavrel
tavrel.admx_set_threads({{t}})
r = tavrel.admx_rsvd_stream({inputs['plink']!r}, 3) + tavrel.admx_rsvd_stream_sample({inputs['plink']!r}, 3)
print(hashlib.sha256(b"".join(x.tobytes() for x in r)).hexdigest())
"""
    assert len({run_python(code.replace("{t}", str(t))).stdout for t in (1, 5)}) == 1


def test_component_counts(inputs, tmp_path):
    rng = np.random.default_rng(3)
    g = rng.binomial(2, 0.4, (8, 30)).astype(float)
    prefix = write_plink(tmp_path / "small", g.astype(int))
    keep, a, varsum = reference_filter(g, [("1", 1, "A", "G")] * 8, 0.0, 1.0)
    vals, vecs = tavrel.admx_rsvd_stream_sample(prefix, 20, maf=0.0, missing_rate=1.0)
    assert vals.shape == (8,) and vecs.shape == (30, 8)
    np.testing.assert_allclose(vals, np.linalg.eigvalsh(a.T @ a / varsum)[::-1][:8], rtol=1e-3, atol=1e-6)
    vals, vecs = tavrel.admx_rsvd_stream(prefix, 20, maf=0.0, missing_rate=1.0)
    assert vals.shape == (8,) and vecs.shape == (8, 8)
    # k is not lowered to the sample count.
    g5 = rng.binomial(2, 0.4, (40, 5))
    vals, _ = tavrel.admx_rsvd_stream(write_plink(tmp_path / "five", g5), 10, maf=0.0, missing_rate=1.0)
    assert vals.shape == (10,)


@pytest.mark.parametrize("kwargs, msg", [
    ({"k": 0}, "k must be > 0"),
    ({"maf": 0.51}, r"maf must be within \[0, 0.5\]"),
    ({"maf": float("nan")}, r"maf must be within \[0, 0.5\]"),
    ({"missing_rate": -0.1}, r"missing_rate must be within \[0, 1\]"),
    ({"tol": 0.0}, "tol must be positive and finite"),
    ({"tol": -1.0}, "tol must be positive and finite"),
    ({"tol": float("inf")}, "tol must be positive and finite"),
    ({"tol": float("nan")}, "tol must be positive and finite"),
    ({"tol": 1e300}, "tol must be positive and finite"),
    ({"tol": 1e-50}, "tol must be positive and finite"),
])
@pytest.mark.parametrize("entry", [tavrel.admx_rsvd_stream, tavrel.admx_rsvd_stream_sample])
def test_argument_errors(entry, kwargs, msg):
    kwargs = {"k": 2, **kwargs}
    with pytest.raises(RuntimeError, match=msg):
        entry("/no/such/file", **kwargs)


@pytest.mark.parametrize("entry", [tavrel.admx_rsvd_stream, tavrel.admx_rsvd_stream_sample])
def test_input_errors(entry, tmp_path, monkeypatch):
    mono = write_plink(tmp_path / "mono", np.full((5, 10), 2))
    with pytest.raises(RuntimeError, match="^no SNPs passed filtering in streaming RSVD$"):
        entry(mono, 2)
    g = np.zeros((5, 10), int); g[:, 0] = 1
    long = write_plink(tmp_path / "long", g)
    with open(long + ".bed", "ab") as f:
        f.write(b"\0")
    with pytest.raises(RuntimeError, match=r"^BED payload size mismatch: file=19, expected=18$"):
        entry(long, 2, maf=0.0)
    with pytest.raises(TypeError, match="genotype_path"):
        entry(tmp_path / "mono", 2)


def test_varsum_message(tmp_path, monkeypatch):
    mono = write_plink(tmp_path / "mono", np.full((5, 10), 2))
    for packed in ("1", "0"):
        monkeypatch.setenv("TAVREL_RSVD_BED_PACKED", packed)
        with pytest.raises(RuntimeError, match=r"^invalid scaling denominator in streaming RSVD \(varsum <= 0\)$"):
            tavrel.admx_rsvd_stream_sample(mono, 2, maf=0.0)
        assert tavrel.admx_rsvd_stream(mono, 2, maf=0.0)[0].shape == (2,)


def test_checkpoint_lines(inputs, monkeypatch, capfd):
    monkeypatch.delenv("TQ_PCA_RSS_DEBUG", raising=False)
    monkeypatch.setenv("TQ_RSVD_RSS_DEBUG", " YES ")
    capfd.readouterr()
    tavrel.admx_rsvd_stream(inputs["vcf"], 2, power=1)
    lines = capfd.readouterr().err.splitlines()
    assert len(lines) == 5
    assert lines[0].startswith("[RSVD-DEBUG] stream/backend_ready rss=NA rss_kind=unavailable mode=stream "
                               "n_samples=300 ")
    assert lines[3].endswith("q_shape=(300, 20) q=23.4 KiB")
    tavrel.admx_rsvd_stream(inputs["plink"], 2, power=1)
    lines = capfd.readouterr().err.splitlines()
    assert len(lines) == 7 and lines[0].startswith("[RSVD-DEBUG] packed_backend/mmap_ready ")
    assert lines[1].split()[1] == "packed_backend/filter_done" and "mode=packed_mmap" in lines[2]
    tavrel.admx_rsvd_stream_sample(inputs["vcf"], 2, power=1)
    lines = capfd.readouterr().err.splitlines()
    assert [l.split()[1] for l in lines] == [f"stream_sample/{s}" for s in
                                             ("backend_ready", "omega_ready", "y_ready", "q_ready", "g_small_ready",
                                              "final_ready")]
    monkeypatch.setenv("TQ_RSVD_RSS_DEBUG", "Off")
    tavrel.admx_rsvd_stream(inputs["vcf"], 2, power=1)
    assert capfd.readouterr().err == ""
    monkeypatch.setenv("TQ_PCA_RSS_DEBUG", "maybe")
    tavrel.admx_rsvd_stream(inputs["vcf"], 2, power=1)
    assert len(capfd.readouterr().err.splitlines()) == 5


def test_truncated_vcf_fails_the_pass(inputs, tmp_path):
    data = open(inputs["vcf"], "rb").read()
    cut = tmp_path / "cut.vcf.gz"
    cut.write_bytes(data[: len(data) * 2 // 3])
    with pytest.raises(RuntimeError, match="unexpected end of gzip stream"):
        tavrel.admx_rsvd_stream(str(cut), 2)


@pytest.mark.skipif(not (HAVE_PLINK19 and HAVE_PLINK2), reason="plink1.9 and plink2 needed")
def test_sample_eigenpairs_match_plink(tmp_path):
    g = balding_nichols(2000, 120, 21, missing=0.0)
    prefix = write_plink(tmp_path / "clean", g.astype(int))
    vals, vecs = tavrel.admx_rsvd_stream_sample(prefix, 3, power=10, tol=1e-6, maf=0.0, missing_rate=1.0)
    keep, a, varsum = reference_filter(g, [("1", 1, "A", "G")] * len(g), 0.0, 1.0)
    subprocess.run(["plink1.9", "--bfile", prefix, "--make-rel", "cov", "square", "--out", str(tmp_path / "rel")],
                   check=True, capture_output=True)
    rel = np.loadtxt(tmp_path / "rel.rel")
    w, v = np.linalg.eigh(rel * keep.sum() / varsum)
    assert_pairs(vals[:2], vecs[:, :2], w[::-1][:2], v[:, ::-1][:, :2])
    subprocess.run(["plink2", "--bfile", prefix, "--pca", "3", "--out", str(tmp_path / "pca")], check=True,
                   capture_output=True, env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    pc1 = np.loadtxt(tmp_path / "pca.eigenvec", skiprows=1, usecols=2)
    assert abs(np.corrcoef(pc1, vecs[:, 0])[0, 1]) > 0.98
