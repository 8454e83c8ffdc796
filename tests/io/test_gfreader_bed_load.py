"""Loading PLINK BED files: load_bed_2bit_packed, prepare_bed_2bit_packed, scan_bed_2bit_packed_stats and
load_bed_u8_matrix, against NumPy recomputations and PLINK."""
import json
import os
import shutil
import subprocess

import numpy as np
import pytest

import tavrel
from conftest import code_counts, pack_bed_rows, ref_row_filter, unpack_bed_codes, write_plink


# ---- NumPy references ---------------------------------------------------------------------------------------------

def ref_scan_stats(packed, n):
    """Per-row statistics in single precision from the code counts (missing, maf, sd, flip, het rate)."""
    missing, het, hom2 = code_counts(packed, n)
    f = np.float32
    nm = (n - missing).astype(f)
    with np.errstate(divide="ignore", invalid="ignore"):
        p = (2 * hom2 + het).astype(f) / (nm + nm)
        maf = np.minimum(p, f(1) - p)
        sd = np.sqrt((p + p) * (f(1) - p))
        het_rate = het.astype(f) / nm
    observed = missing < n
    sd = np.where(np.isfinite(sd), sd, f(0))
    return (missing.astype(f) / f(n), np.where(observed, maf, f(0)), np.where(observed, sd, f(0)),
            observed & (p > f(0.5)), np.where(observed, het_rate, f(0)))


def ref_u8(packed, n, fill_missing=False):
    """Every row folded to its minor allele; 3 for missing, or the rounded row mean with fill_missing."""
    codes = unpack_bed_codes(packed, n)
    dos = np.array([0, -9, 1, 2], dtype=np.float64)[codes]
    obs = dos >= 0
    s = np.where(obs, dos, 0).sum(1)
    nm = obs.sum(1)
    with np.errstate(divide="ignore", invalid="ignore"):
        flip = s / (2.0 * nm) > 0.5
    dos = np.where(obs & flip[:, None], 2 - dos, dos)
    out = np.where(obs, dos, 3).astype(np.uint8)
    if fill_missing:
        with np.errstate(divide="ignore", invalid="ignore"):
            mean = np.where(flip, 2 * nm - s, s) / nm
        fill = np.where(nm > 0, np.floor(mean.astype(np.float32) + 0.5), 0).astype(np.uint8)
        out = np.where(obs, out, fill[:, None]).astype(np.uint8)
    return out


def random_geno(rng, m, n, missing=0.05):
    g = rng.binomial(2, rng.uniform(0.02, 0.98, size=(m, 1)), size=(m, n))
    g[rng.random((m, n)) < missing] = -1
    return g


# ---- fixtures -----------------------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def dummy_fileset(tmp_path_factory):
    """A fileset written by plink1.9 --dummy (300 samples, 400 variants, 8% missing)."""
    if shutil.which("plink1.9") is None:
        pytest.skip("plink1.9 not installed")
    d = tmp_path_factory.mktemp("dummy")
    prefix = str(d / "dummy")
    subprocess.run(["plink1.9", "--dummy", "300", "400", "0.08", "acgt", "--seed", "7", "--make-bed",
                    "--out", prefix], check=True, capture_output=True)
    return prefix


def file_payload(prefix, n):
    raw = np.fromfile(prefix + ".bed", dtype=np.uint8)
    return raw[3:].reshape(-1, (n + 3) // 4)


# ---- results against references ----------------------------------------------------------------------------------

def test_dummy_fileset_against_numpy(dummy_fileset):
    packed, missing, maf, sd, n = tavrel.load_bed_2bit_packed(dummy_fileset)
    assert n == 300 and packed.dtype == np.uint8 and packed.flags.c_contiguous
    payload = file_payload(dummy_fileset, n)
    np.testing.assert_array_equal(packed, payload)
    ref = ref_scan_stats(payload, n)
    for got, want in zip((missing, maf, sd), ref[:3]):
        assert got.dtype == np.float32
        np.testing.assert_array_equal(got, want)

    scan = tavrel.scan_bed_2bit_packed_stats(dummy_fileset)
    assert scan[5] == 300 and scan[3].dtype == np.bool_
    for got, want in zip(scan[:5], ref):
        np.testing.assert_array_equal(got, want)

    np.testing.assert_array_equal(tavrel.load_bed_u8_matrix(dummy_fileset), ref_u8(payload, n))
    np.testing.assert_array_equal(tavrel.load_bed_u8_matrix(dummy_fileset, fill_missing=True),
                                  ref_u8(payload, n, fill_missing=True))


@pytest.mark.parametrize("n", [1, 5, 255, 256, 300])
def test_odd_sample_counts_and_pad_bits(tmp_path, n):
    """Garbage in the pairs after the last sample is copied as stored but never counted."""
    rng = np.random.default_rng(n)
    m = 40
    geno = random_geno(rng, m, n, missing=0.1)
    geno[0] = -1          # all missing
    geno[1] = 0           # monomorphic
    geno[2] = 2           # monomorphic in the counted allele: flipped
    pad = rng.integers(0, 4, size=(m, 4 * ((n + 3) // 4) - n))
    packed_in = pack_bed_rows(geno, pad_codes=pad)
    prefix = write_plink(tmp_path / "odd", packed=packed_in, n_samples=n)

    packed, missing, maf, sd, n_out = tavrel.load_bed_2bit_packed(prefix)
    assert n_out == n
    np.testing.assert_array_equal(packed, packed_in)
    ref = ref_scan_stats(packed_in, n)
    clean = ref_scan_stats(pack_bed_rows(geno), n)
    for got, want, want_clean in zip(tavrel.scan_bed_2bit_packed_stats(prefix)[:5], ref, clean):
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(got, want_clean)
    assert (missing[0], maf[0], sd[0]) == (1.0, 0.0, 0.0)

    out = tavrel.prepare_bed_2bit_packed(prefix, 0.0, 1.0)
    keep, flip = ref_row_filter(packed_in, n)
    np.testing.assert_array_equal(out[5], keep)
    np.testing.assert_array_equal(out[0], packed_in[keep])
    np.testing.assert_array_equal(out[4], flip[keep])
    assert out[4][list(np.flatnonzero(keep)).index(2)]
    np.testing.assert_array_equal(tavrel.load_bed_u8_matrix(prefix), ref_u8(packed_in, n))


def test_prepare_filters_against_numpy(tmp_path):
    rng = np.random.default_rng(3)
    n, m = 97, 600
    geno = random_geno(rng, m, n, missing=0.08)
    geno[:50][rng.random((50, n)) < 0.5] = 1  # heterozygote-rich rows for the het filter
    prefix = write_plink(tmp_path / "f", geno)
    packed_all = pack_bed_rows(geno)
    for maf, miss, het in [(0.05, 0.1, 0.0), (0.2, 0.05, 0.0), (0.0, 1.0, 0.1), (0.1, 0.2, 0.3)]:
        packed, missing, mafs, sd, flip, keep, n_out, m_out = tavrel.prepare_bed_2bit_packed(
            prefix, maf_threshold=maf, max_missing_rate=miss, het_threshold=het)
        ref_keep, ref_flip = ref_row_filter(packed_all, n, maf, miss, het)
        assert (n_out, m_out) == (n, m) and keep.dtype == np.bool_ and flip.dtype == np.bool_
        np.testing.assert_array_equal(keep, ref_keep)
        np.testing.assert_array_equal(packed, packed_all[ref_keep])
        np.testing.assert_array_equal(flip, ref_flip[ref_keep])
        # Statistics of the kept rows: p in double, rounded to float32.
        c_miss, c_het, c_hom2 = code_counts(packed, n)
        nm = n - c_miss
        p = (2 * c_hom2 + c_het) / (2.0 * nm)
        np.testing.assert_array_equal(missing, c_miss.astype(np.float32) / np.float32(n))
        np.testing.assert_array_equal(mafs, np.minimum(p, 1 - p).astype(np.float32))
        np.testing.assert_array_equal(sd, np.sqrt(2 * p * (1 - p)).astype(np.float32))


@pytest.mark.parametrize("rows, params, kept, flips", [
    # (dosage rows over 4 samples, thresholds, keep mask, flip of the kept rows)
    ([[-1] * 4], dict(max_missing_rate=1.0), [True], [False]),                 # all missing: kept at maf 0 only
    ([[-1] * 4], dict(max_missing_rate=0.99), [False], []),
    ([[0, 0, 2, 2]], {}, [True], [False]),                                     # p exactly 0.5 is not flipped
    ([[2, 2, 2, 1]], {}, [True], [True]),
    ([[0, 1, -1, -1]], dict(max_missing_rate=0.5, maf_threshold=0.25), [True], [False]),  # equality passes
    ([[1, 1, 1, 1], [0, 1, 2, 2]], dict(het_threshold=0.25), [False, True], [True]),     # het shares 1 and .25
])
def test_prepare_rule_edges(tmp_path, rows, params, kept, flips):
    prefix = write_plink(tmp_path / "e", np.array(rows))
    if not any(kept):
        with pytest.raises(RuntimeError, match="No SNPs left after packed BED filtering. Please relax thresholds."):
            tavrel.prepare_bed_2bit_packed(prefix, **params)
        return
    out = tavrel.prepare_bed_2bit_packed(prefix, **params)
    assert list(out[5]) == kept and list(out[4]) == flips


def test_het_threshold_is_widened_from_float32(tmp_path):
    """het_threshold 0.1 as float32 lies above one tenth: a share of exactly 1/10 fails, 0.25/0.75 pass at 0.25."""
    g = np.zeros((3, 20), int)
    g[0, :2] = 1           # share 0.1
    g[0, 10:] = 2
    g[1, :5] = 1           # share 0.25
    g[1, 5:10] = 2
    g[2, :15] = 1          # share 0.75
    prefix = write_plink(tmp_path / "h", g)
    assert list(tavrel.prepare_bed_2bit_packed(prefix, het_threshold=0.1)[5]) == [False, True, True]
    assert list(tavrel.prepare_bed_2bit_packed(prefix, het_threshold=0.25)[5]) == [False, True, True]


def test_snps_only(tmp_path):
    g = np.array([[0, 1, 2, 1]] * 6)
    sites = [("1", 1, "a", "g"), ("1", 2, "G", "c"), ("1", 3, "AT", "A"), ("1", 4, "-", "A"),
             ("1", 5, "N", "A"), ("1", 6, "1", "T")]
    prefix = write_plink(tmp_path / "s", g, sites=sites)
    assert list(tavrel.prepare_bed_2bit_packed(prefix, snps_only=True)[5]) == [True, True, False, False, False, False]
    assert tavrel.prepare_bed_2bit_packed(prefix)[5].all()


def test_u8_fill_missing_rounds_the_row_mean(tmp_path):
    rows = np.array([[0] * 50 + [1] * 50 + [-1],   # mean 0.5 -> 1
                     [1] * 49 + [0] * 51 + [-1],   # mean 0.49 -> 0
                     [2] * 60 + [1] * 40 + [-1],   # folded: mean 0.4 -> 0
                     [-1] * 101])                  # nothing observed -> all 0
    prefix = write_plink(tmp_path / "u", rows)
    u = tavrel.load_bed_u8_matrix(prefix, fill_missing=True)
    assert u.dtype == np.uint8 and u.shape == (4, 101)
    assert list(u[:, 100]) == [1, 0, 0, 0] and (u[3] == 0).all() and (u[2, :60] == 0).all()
    assert (tavrel.load_bed_u8_matrix(prefix)[:, 100] == 3).all()
    assert tavrel.load_bed_u8_matrix(prefix, maf_threshold=0.5).shape == (0, 101)
    assert tavrel.load_bed_u8_matrix(prefix, max_missing_rate=0.5).shape == (3, 101)


# ---- prefixes, errors ---------------------------------------------------------------------------------------------

def test_prefix_rule(tmp_path):
    geno = np.array([[0, 1, 2, 1, 0]])
    write_plink(tmp_path / "X", geno)
    base = str(tmp_path / "X")
    for p in (base, base + ".BED", base + ".Bim", base + ".fam"):
        assert tavrel.load_bed_2bit_packed(p)[4] == 5
        assert tavrel.prepare_bed_2bit_packed(p)[7] == 1
        assert tavrel.scan_bed_2bit_packed_stats(p)[5] == 5
        assert tavrel.load_bed_u8_matrix(p).shape == (1, 5)
    write_plink(tmp_path / "Y.bed", geno)
    assert tavrel.load_bed_2bit_packed(str(tmp_path / "Y.bed.bed"))[4] == 5  # one suffix only
    for fn in (tavrel.load_bed_2bit_packed, tavrel.scan_bed_2bit_packed_stats, tavrel.load_bed_u8_matrix):
        with pytest.raises(RuntimeError):  # no trimming: looks for "X.bed .fam"
            fn(base + ".bed ")


def test_structural_errors(tmp_path):
    geno = np.array([[0, 1, 2, 1, 0]] * 4)  # 5 samples: 2 bytes per row
    prefix = write_plink(tmp_path / "t", geno)
    bed = prefix + ".bed"
    data = open(bed, "rb").read()

    open(bed, "wb").write(data[:-1])  # truncated by one byte: payload 7
    for fn in (tavrel.load_bed_2bit_packed, tavrel.scan_bed_2bit_packed_stats, tavrel.prepare_bed_2bit_packed):
        with pytest.raises(RuntimeError, match=r"^invalid BED payload length: data_len=7, bytes_per_snp=2$"):
            fn(prefix)
    with pytest.raises(RuntimeError, match=r"^BED payload size mismatch: data_len=7 not divisible by bytes_per_snp=2$"):
        tavrel.load_bed_u8_matrix(prefix)

    open(bed, "wb").write(data)
    bim = open(prefix + ".bim").read().splitlines(True)
    open(prefix + ".bim", "w").write("".join(bim[:-1]))  # one line short
    for fn in (tavrel.prepare_bed_2bit_packed, tavrel.load_bed_u8_matrix):
        with pytest.raises(RuntimeError, match=r"^BED/BIM SNP count mismatch: bed=4, bim=3$"):
            fn(prefix)
    for fn in (tavrel.load_bed_2bit_packed, tavrel.scan_bed_2bit_packed_stats):  # the BIM is only counted
        with pytest.raises(RuntimeError, match=r"^BED/BIM SNP count mismatch: bed=4, bim=3$"):
            fn(prefix)
    os.remove(prefix + ".bim")
    assert tavrel.load_bed_2bit_packed(prefix)[0].shape == (4, 2)
    assert tavrel.scan_bed_2bit_packed_stats(prefix)[5] == 5
    with pytest.raises(RuntimeError, match="No such file or directory"):
        tavrel.prepare_bed_2bit_packed(prefix)
    open(prefix + ".bim", "w").write("")
    with pytest.raises(RuntimeError, match="^no SNP sites found in PLINK BIM input$"):
        tavrel.prepare_bed_2bit_packed(prefix)
    open(prefix + ".bim", "w").write("1 a 0 5 A\n")
    with pytest.raises(RuntimeError, match=r"^Malformed BIM line at .*t\.bim:1: 1 a 0 5 A$"):
        tavrel.prepare_bed_2bit_packed(prefix)

    for content, msg in [(b"\x6c\x1b", "BED too small"), (b"\x6c\x1b\x00", "Only SNP-major BED supported")]:
        open(bed, "wb").write(content)
        for fn in (tavrel.load_bed_2bit_packed, tavrel.scan_bed_2bit_packed_stats):
            with pytest.raises(RuntimeError, match=f"^{msg}$"):
                fn(prefix)
    os.remove(bed)
    with pytest.raises(RuntimeError, match=r"^failed to open .*t\.bed: No such file or directory \(os error 2\)$"):
        tavrel.load_bed_2bit_packed(prefix)

    open(prefix + ".fam", "w").write("")
    for fn in (tavrel.load_bed_2bit_packed, tavrel.scan_bed_2bit_packed_stats, tavrel.prepare_bed_2bit_packed):
        with pytest.raises(RuntimeError, match="^no samples found in PLINK input$"):
            fn(prefix)
    open(prefix + ".fam", "w").write("f1 s1\nonlyone\n")
    with pytest.raises(RuntimeError, match="^Malformed FAM line: onlyone$"):
        tavrel.load_bed_2bit_packed(prefix)


@pytest.mark.parametrize("rows, msg", [
    (5, "^BED/BIM SNP count mismatch: bed=5, bim=40$"),  # cut at a row boundary
    (41, "^BED/BIM SNP count mismatch: bed=41, bim=40$"),  # a row appended
])
def test_a_bed_file_cut_or_grown_at_a_row_boundary_is_refused(tmp_path, rows, msg):
    geno = np.random.default_rng(6).integers(0, 3, size=(41, 9))
    prefix = write_plink(tmp_path / "c", geno[:40])
    bed = pack_bed_rows(geno)[:rows]
    with open(prefix + ".bed", "wb") as f:
        f.write(bytes([0x6C, 0x1B, 0x01]) + bed.tobytes())
    for fn in (tavrel.load_bed_2bit_packed, tavrel.scan_bed_2bit_packed_stats, tavrel.prepare_bed_2bit_packed,
               tavrel.load_bed_u8_matrix):
        with pytest.raises(RuntimeError, match=msg):
            fn(prefix)
    # A last BIM line without its line end is a site like the others.
    open(prefix + ".bim", "w").write("\n".join(f"1\tsnp{i}\t0\t{i + 1}\tA\tG" for i in range(rows)))
    assert tavrel.load_bed_2bit_packed(prefix)[0].shape == (rows, 3)
    assert tavrel.scan_bed_2bit_packed_stats(prefix)[0].shape == (rows,)
    # Without a BIM file the BED file alone says how many rows there are.
    os.remove(prefix + ".bim")
    assert np.array_equal(tavrel.load_bed_2bit_packed(prefix)[0], bed)
    assert tavrel.scan_bed_2bit_packed_stats(prefix)[0].shape == (rows,)


def test_empty_payload(tmp_path):
    prefix = write_plink(tmp_path / "z", packed=np.zeros((0, 2), np.uint8), n_samples=6)
    packed, missing, maf, sd, n = tavrel.load_bed_2bit_packed(prefix)
    assert packed.shape == (0, 2) and missing.shape == maf.shape == sd.shape == (0,) and n == 6
    assert all(a.shape == (0,) for a in tavrel.scan_bed_2bit_packed_stats(prefix)[:5])
    assert tavrel.load_bed_u8_matrix(prefix).shape == (0, 6)
    with pytest.raises(RuntimeError, match="^no SNP sites found in PLINK BIM input$"):
        tavrel.prepare_bed_2bit_packed(prefix)


@pytest.mark.parametrize("kwargs, msg", [
    (dict(maf_threshold=0.6), "maf_threshold must be within \\[0, 0.5\\]"),
    (dict(maf_threshold=float("nan")), "maf_threshold must be within \\[0, 0.5\\]"),
    (dict(max_missing_rate=-0.1), "max_missing_rate must be within \\[0, 1.0\\]"),
    (dict(maf_threshold=0.7, max_missing_rate=2.0), "maf_threshold must be within"),
    (dict(het_threshold=0.51), "het_threshold must be within \\[0, 0.5\\]"),
])
def test_threshold_checks_come_first(kwargs, msg):
    with pytest.raises(ValueError, match=msg):
        tavrel.prepare_bed_2bit_packed("/nonexistent/prefix", **kwargs)


def test_binding():
    with pytest.raises(TypeError, match="maf_threshold"):
        tavrel.prepare_bed_2bit_packed("/nonexistent/prefix", maf_threshold=None)
    with pytest.raises(OverflowError):
        tavrel.prepare_bed_2bit_packed("/nonexistent/prefix", max_missing_rate=10**400)
    with pytest.raises(TypeError, match="prefix"):
        tavrel.load_bed_2bit_packed(b"x")
    assert tavrel.scan_bed_2bit_packed_stats.__text_signature__ == "(prefix)"
    assert tavrel.load_bed_u8_matrix.__text_signature__ == \
        "(prefix, maf_threshold=None, max_missing_rate=None, fill_missing=None)"


def test_debug_stage_lines(tmp_path, monkeypatch, capfd):
    prefix = write_plink(tmp_path / "d", np.array([[0, 1, 2, 1, 0], [2, 2, 2, 2, 2]]))
    for name in ("TQ_GFREADER_RSS_DEBUG", "TQ_PACKED_IO_DEBUG", "TQ_GS_DEBUG_STAGE"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("TQ_PACKED_IO_DEBUG", "y")
    tavrel.load_bed_2bit_packed(prefix)
    assert capfd.readouterr().err == ""
    monkeypatch.setenv("TQ_PACKED_IO_DEBUG", " On ")
    tavrel.prepare_bed_2bit_packed(prefix, maf_threshold=0.1)
    err = capfd.readouterr().err.splitlines()
    assert err == [
        f"[GFREADER-DEBUG] prepare_bed_2bit_packed/read_fam rss=NA rss_kind=unavailable prefix={prefix} n_samples=5",
        f"[GFREADER-DEBUG] prepare_bed_2bit_packed/read_bim rss=NA rss_kind=unavailable prefix={prefix} n_snps=2",
        f"[GFREADER-DEBUG] prepare_bed_2bit_packed/mmap_ready rss=NA rss_kind=unavailable prefix={prefix} "
        "n_samples=5 n_snps=2 bytes_per_snp=2 payload=4 B",
        "[GFREADER-DEBUG] prepare_bed_2bit_packed/row_scan_ready rss=NA rss_kind=unavailable n_snps=2 "
        "row_scan_bytes=24 B het_filter=false snps_only=false",
        "[GFREADER-DEBUG] prepare_bed_2bit_packed/site_keep_ready rss=NA rss_kind=unavailable n_snps=2 kept_n=1 "
        "dropped=1 keep_ratio=0.500000",
        "[GFREADER-DEBUG] prepare_bed_2bit_packed/subset_copy_done rss=NA rss_kind=unavailable kept_n=1 "
        "packed_bytes=2 B stats_bytes=12 B row_flip_bytes=1 B",
    ]
    tavrel.scan_bed_2bit_packed_stats(prefix)
    assert [l.split()[1] for l in capfd.readouterr().err.splitlines()] == [
        "scan_bed_2bit_packed_stats/read_fam", "scan_bed_2bit_packed_stats/mmap_ready",
        "scan_bed_2bit_packed_stats/row_stats_ready"]
    monkeypatch.delenv("TQ_PACKED_IO_DEBUG")
    monkeypatch.setenv("TQ_GS_DEBUG_STAGE", "TRUE")
    tavrel.load_bed_2bit_packed(prefix)
    assert capfd.readouterr().err.count("[GFREADER-DEBUG] load_bed_2bit_packed/") == 4


# ---- PLINK 2 as the reference filter -----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def low_maf_fileset(tmp_path_factory):
    """Our own fileset with frequencies around the 0.05 bound and missing rates around 0.1."""
    rng = np.random.default_rng(11)
    n, m = 331, 500
    geno = rng.binomial(2, rng.uniform(0.0, 0.15, size=(m, 1)), size=(m, n))
    flip = rng.random(m) < 0.5
    geno[flip] = 2 - geno[flip]  # the counted allele is the major one in about half of the rows
    geno[rng.random((m, n)) < rng.uniform(0, 0.2, size=(m, 1))] = -1
    return write_plink(tmp_path_factory.mktemp("lowmaf") / "lm", geno)


@pytest.mark.parametrize("which", ["dummy_fileset", "low_maf_fileset"])
def test_prepare_matches_plink2_snplist(which, request, tmp_path):
    if shutil.which("plink2") is None:
        pytest.skip("plink2 not installed")
    prefix = request.getfixturevalue(which)
    out = str(tmp_path / "p2")
    subprocess.run(["plink2", "--bfile", prefix, "--maf", "0.05", "--geno", "0.1", "--write-snplist",
                    "--out", out], check=True, capture_output=True)
    plink_kept = set(open(out + ".snplist").read().split())
    ids = [line.split()[1] for line in open(prefix + ".bim")]
    keep = tavrel.prepare_bed_2bit_packed(prefix, maf_threshold=0.05, max_missing_rate=0.1)[5]
    # Exact threshold ties may be decided differently; the minor-allele frequency does not depend on orientation.
    missing, maf = tavrel.scan_bed_2bit_packed_stats(prefix)[:2]
    tie = np.isclose(maf, 0.05, atol=1e-6) | np.isclose(missing, 0.1, atol=1e-6)
    ours = {ids[i] for i in np.flatnonzero(keep & ~tie)}
    theirs = {ids[i] for i in np.flatnonzero(~tie) if ids[i] in plink_kept}
    assert ours == theirs
    assert 0 < len(ours) < len(ids) - tie.sum()


@pytest.mark.parametrize("mode", [" Baseline ", "avx2", ""])
def test_counting_mode_switch_gives_the_same_statistics(tmp_path, python_subprocess, mode):
    """Rows of 256 samples or more are counted by an AVX2 kernel chosen once per process by TAVREL_BED_AVX2_MODE."""
    rng = np.random.default_rng(5)
    prefix = write_plink(tmp_path / "m", random_geno(rng, 30, 1301, missing=0.1))
    want = [a.tolist() for a in tavrel.scan_bed_2bit_packed_stats(prefix)[:5]]
    proc = python_subprocess(f"""
        import json, tavrel
        print(json.dumps([a.tolist() for a in tavrel.scan_bed_2bit_packed_stats({prefix!r})[:5]]))
        """, env={"TAVREL_BED_AVX2_MODE": mode})
    assert json.loads(proc.stdout) == want
