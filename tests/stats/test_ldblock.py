"""bed_ldblock_r2_rust: r² of the variants in BIM ranges by the BLAS path (mean-imputed, single precision) and the
bitwise path (pairwise-complete), the key, range and selection rules, and plink1.9 --r2 square."""
import shutil
import subprocess

import numpy as np
import pytest
import tavrel

from conftest import pack_codes, write_plink
from stats.ld_numpy import pair_complete_r2, simulate_ld_codes


def mean_imputed_r2(codes):
    d = np.array([0.0, np.nan, 1.0, 2.0])[codes]
    called = ~np.isnan(d)
    mu = np.nan_to_num(d).sum(1, keepdims=True) / np.maximum(called.sum(1, keepdims=True), 1)
    z = np.nan_to_num(d - mu)
    g = z @ z.T
    s = np.sqrt(np.outer(np.diag(g), np.diag(g)))
    with np.errstate(invalid="ignore", divide="ignore"):
        r2 = np.where(s > 1e-20, (g / s) ** 2, 0.0)
    np.fill_diagonal(r2, 1.0)
    return np.minimum(r2, 1.0)


def complete_r2(codes):
    m = codes.shape[0]
    out = np.eye(m)
    for i in range(m):
        for j in range(i + 1, m):
            v = pair_complete_r2(codes[i], codes[j])
            out[i, j] = out[j, i] = 0.0 if v is None else min(max(v, 0.0), 1.0)
    return out


def block_fileset(tmp_path, codes, sites=None):
    return write_plink(tmp_path / "b", packed=pack_codes(codes), n_samples=codes.shape[1], sites=sites)


def whole(prefix, m, **kw):
    return tavrel.bed_ldblock_r2_rust(prefix, ["1"], [0], [10 ** 12], **kw)


def test_missing_free_matches_corrcoef(tmp_path):
    codes = simulate_ld_codes(40, 123, seed=2, missing=0.0)
    prefix = block_fileset(tmp_path, codes)
    r2, keys, pos = whole(prefix, 40)
    assert r2.dtype == np.float32 and r2.shape == (40, 40) and r2.flags.c_contiguous
    assert keys == ["1"] * 40 and pos == list(range(1, 41))
    want = np.corrcoef(np.array([0, 0, 1, 2])[codes]) ** 2
    np.testing.assert_allclose(r2, want, atol=5e-5)
    assert np.array_equal(r2, r2.T) and np.all(np.diag(r2) == 1.0)


def test_missing_calls_by_path(tmp_path, monkeypatch):
    codes = simulate_ld_codes(30, 97, seed=4, missing=0.05)
    codes[3] = 1  # every call missing
    codes[4] = 3  # monomorphic
    prefix = block_fileset(tmp_path, codes)
    blas = whole(prefix, 30)[0]
    np.testing.assert_allclose(blas, mean_imputed_r2(codes), atol=5e-5)
    assert np.all(blas[4, np.arange(30) != 4] == 0.0) and np.all(blas[3, np.arange(30) != 3] == 0.0)
    for value in ("bitwise", " Packed "):
        monkeypatch.setenv("TQ_LD_R2_KERNEL", value)
        bit = whole(prefix, 30, threads=3)[0]
        np.testing.assert_allclose(bit, complete_r2(codes), atol=1e-6)
        assert np.array_equal(bit, bit.T) and np.all(np.diag(bit) == 1.0)
        assert np.all((bit >= 0) & (bit <= 1))
    for value in ("bitplane", ""):
        monkeypatch.setenv("TQ_LD_R2_KERNEL", value)
        np.testing.assert_array_equal(whole(prefix, 30)[0], blas)


def test_four_sample_example(tmp_path, monkeypatch):
    codes = np.array([[0, 2, 3, 1], [0, 2, 3, 3]], np.uint8)
    prefix = block_fileset(tmp_path, codes)
    assert whole(prefix, 2)[0][0, 1] == pytest.approx(8 / 11, abs=1e-6)
    monkeypatch.setenv("TQ_LD_R2_KERNEL", "bitwise")
    assert whole(prefix, 2)[0][0, 1] == 1.0


def test_bitwise_pair_counts(tmp_path, monkeypatch):
    codes = simulate_ld_codes(25, 70, seed=8, missing=0.0)
    prefix = block_fileset(tmp_path, codes)
    tavrel.packed_prune_kernel_stats(reset=True)
    whole(prefix, 25)
    assert tavrel.packed_prune_kernel_stats()[4] == 0
    monkeypatch.setenv("TQ_LD_R2_KERNEL", "bitwise")
    whole(prefix, 25)
    assert tavrel.packed_prune_kernel_stats()[4] == 25 * 24 // 2


SITES = [("chr1", 100, "A", "G"), ("1", 200, "A", "G"), ("CHR1", 300, "A", "G"), ("01", 150, "A", "G"),
         ("1a", 150, "A", "G"), ("2", 50, "A", "G"), ("chrX", 10, "A", "G"), ("x", 10, "A", "G"),
         ("2", 2000, "A", "G"), ("1", 1000, "A", "G")]


@pytest.mark.parametrize("args, kw, keys, pos", [
    ((["chr1"], [0], [1000]), {}, ["1", "1", "1", "1"], [100, 200, 300, 1000]),
    ((["1"], [300], [100]), {}, ["1", "1", "1"], [100, 200, 300]),  # swapped ends, both included
    ((["1", " Chr1 "], [0, 150], [250, 400]), {}, ["1", "1", "1"], [100, 200, 300]),  # overlap: once
    ((["2", "1"], [0, 0], [5000, 150]), {}, ["1", "2", "2"], [100, 50, 2000]),  # BIM order
    ((["X"], [0], [100]), {}, ["X"], [10]),
    ((["x"], [0], [100]), {}, ["x"], [10]),
    ((["01"], [0], [1000]), {}, ["01"], [150]),
    ((["1"], [0], [1000]), dict(selected_chrom=["chr1", "1", "2"], selected_pos=[200, 1000, 50]), ["1", "1"],
     [200, 1000]),
    ((["1"], [0], [1000]), dict(selected_chrom=[], selected_pos=[]), [], []),
    ((["7"], [0], [1000]), {}, [], []),
])
def test_selection_rules(tmp_path, args, kw, keys, pos):
    codes = simulate_ld_codes(len(SITES), 20, seed=1)
    prefix = block_fileset(tmp_path, codes, SITES)
    r2, got_keys, got_pos = tavrel.bed_ldblock_r2_rust(prefix + ".BED", *args, **kw)
    assert (got_keys, got_pos) == (keys, pos)
    assert r2.shape == (len(keys), len(keys)) and r2.dtype == np.float32
    if len(keys) == 1:
        assert r2.tolist() == [[1.0]]


def test_unselected_rows_need_no_fam_or_bed(tmp_path):
    prefix = str(tmp_path / "only")
    open(prefix + ".bim", "w").write("1 a 0 5 A G\n")
    assert tavrel.bed_ldblock_r2_rust(prefix, ["2"], [0], [9])[1:] == ([], [])


@pytest.mark.parametrize("setup, args, kw, exc, msg", [
    (None, (" .bed ", ["1"], [0], [1]), {}, RuntimeError, "^bfile must not be empty$"),
    (None, ("P", ["1", "2"], [0], [1]), {}, RuntimeError,
     r"^bimrange length mismatch: chrom_ranges=2, start_bp=1, end_bp=1$"),
    (None, ("P", [], [], []), {}, RuntimeError, "^bimrange list must not be empty$"),
    (None, ("P", ["1", "2"], [0, -1], [5, 10]), {}, RuntimeError,
     r"^bimrange\[1\] start/end must be >= 0, got \(-1, 10\)$"),
    (None, ("P", ["1"], [0], [5]), dict(selected_chrom=["1"]), RuntimeError,
     "^selected_chrom and selected_pos must be provided together$"),
    (None, ("P", ["1"], [0], [5]), dict(selected_chrom=["1"], selected_pos=[1, 2]), RuntimeError,
     "^selected_chrom/selected_pos length mismatch: 1 vs 2$"),
    (None, ("P", "1", [0], [5]), {}, TypeError, "chrom_ranges"),
    (None, ("P", ["1"], [0], [2 ** 63]), {}, OverflowError, None),
    ("blank", ("P", ["1"], [0], [5]), {}, RuntimeError, r"b\.bim:2: empty BIM row$"),
    ("nobim", ("P", ["1"], [0], [5]), {}, RuntimeError, r"^no variant rows in .*b\.bim$"),
    ("emptyfam", ("P", ["1"], [0], [5]), {}, RuntimeError, r"^empty PLINK input \(no samples in \.fam\)$"),
    ("blankfam", ("P", ["1"], [0], [5]), {}, RuntimeError, "^Malformed FAM line: $"),
    ("header", ("P", ["1"], [0], [5]), {}, RuntimeError,
     r"b\.bed: unsupported BED header \(expect SNP-major 0x6C 0x1B 0x01\)$"),
    ("short", ("P", ["1"], [0], [5]), {}, RuntimeError,
     r"b\.bed: BED payload size mismatch: data_len=8 not divisible by bytes_per_snp=3$"),
])
def test_errors(tmp_path, setup, args, kw, exc, msg):
    codes = simulate_ld_codes(4, 9, seed=1)
    prefix = block_fileset(tmp_path, codes, [("1", p, "A", "G") for p in (1, 2, 3, 10)])
    if setup == "blank":
        open(prefix + ".bim", "w").write("1 a 0 1 A G\n\n")
    elif setup == "nobim":
        open(prefix + ".bim", "w").close()
    elif setup == "emptyfam":
        open(prefix + ".fam", "w").close()
    elif setup == "blankfam":
        open(prefix + ".fam", "a").write("\n")
    elif setup == "header":
        data = open(prefix + ".bed", "rb").read()
        open(prefix + ".bed", "wb").write(b"\x6c\x1b\x00" + data[3:])
    elif setup == "short":
        data = open(prefix + ".bed", "rb").read()
        open(prefix + ".bed", "wb").write(data[:3 + 3 * 3 - 1])
    args = (prefix if args[0] == "P" else args[0],) + args[1:]
    with pytest.raises(exc, match=msg):
        tavrel.bed_ldblock_r2_rust(*args, **kw)


@pytest.mark.parametrize("cut, msg", [
    ("fam", r"BED/BIM SNP count mismatch: bed=240, bim=40$"),        # 1 sample for 24: rows of 1 byte
    ("fam_long", r"BED/BIM SNP count mismatch: bed=30, bim=40$"),     # 32 samples for 24: rows of 8 bytes
    ("fam_odd", r"BED payload size mismatch: data_len=240 not divisible by bytes_per_snp=7$"),
    ("bim", r"BED/BIM SNP count mismatch: bed=40, bim=5$"),
    ("bed", r"BED/BIM SNP count mismatch: bed=39, bim=40$"),        # ends after the last selected row
])
def test_fileset_that_does_not_fit_the_bed_is_refused(tmp_path, cut, msg):
    codes = simulate_ld_codes(40, 24, seed=3)
    prefix = block_fileset(tmp_path, codes)
    fam = open(prefix + ".fam").read().splitlines(keepends=True)
    if cut == "fam":
        open(prefix + ".fam", "w").write(fam[0])
    elif cut in ("fam_long", "fam_odd"):
        open(prefix + ".fam", "w").write("".join(fam + fam[: 8 if cut == "fam_long" else 4]))
    elif cut == "bim":
        bim = open(prefix + ".bim").read().splitlines(keepends=True)
        open(prefix + ".bim", "w").write("".join(bim[:5]))
    else:
        data = open(prefix + ".bed", "rb").read()
        open(prefix + ".bed", "wb").write(data[:-6])
    with pytest.raises(RuntimeError, match=msg):
        tavrel.bed_ldblock_r2_rust(prefix, ["1"], [0], [20])


@pytest.mark.skipif(shutil.which("plink1.9") is None, reason="plink1.9 not installed")
def test_matches_plink19_r2_square(tmp_path):
    codes = simulate_ld_codes(60, 211, seed=12, missing=0.0)
    keep = np.array([len(set(r.tolist())) > 1 for r in codes])
    codes = codes[keep]
    prefix = block_fileset(tmp_path, codes)
    subprocess.run(["plink1.9", "--bfile", prefix, "--r2", "square", "--out", str(tmp_path / "p"),
                    "--allow-no-sex", "--threads", "1"], check=True, capture_output=True)
    peer = np.loadtxt(tmp_path / "p.ld")
    np.testing.assert_allclose(whole(prefix, len(codes))[0], peer, atol=5e-5)
