"""Bin preparation: bits against a NumPy reference from the .bed dosages, the sidecars, the four input kinds, thread
counts, the argument checks in their order, outputs that name an input, and the output rule on failure."""
import gzip
import os
import shutil
import subprocess

import numpy as np
import pytest

import tavrel
from binset import bed_dosages, encode_reference, read_bin, write_bin_set

N, M = 200, 500


@pytest.fixture(scope="module")
def dummy(tmp_path_factory):
    """plink1.9 --dummy 200 500 0.05 acgt as a fileset, a VCF, a .vcf.gz and a HapMap file of the same calls."""
    if shutil.which("plink1.9") is None:
        pytest.skip("plink1.9 not installed")
    d = tmp_path_factory.mktemp("dummy")
    subprocess.run(["plink1.9", "--dummy", str(N), str(M), "0.05", "acgt", "--seed", "3", "--make-bed",
                    "--out", "d"], cwd=d, check=True, capture_output=True)
    subprocess.run(["plink1.9", "--bfile", "d", "--recode", "vcf", "--out", "d"], cwd=d, check=True,
                   capture_output=True)
    with open(d / "d.vcf", "rb") as f, gzip.open(d / "d.vcf.gz", "wb") as g:
        g.write(f.read())
    dos = bed_dosages(d / "d", N)
    bim = [line.split() for line in open(d / "d.bim")]
    with open(d / "d.hmp.txt", "w") as f:
        f.write("\t".join(["rs#", "alleles", "chrom", "pos", "strand", "assembly#", "center", "protLSID",
                           "assayLSID", "panelLSID", "QCcode"] + [f"s{i}" for i in range(N)]) + "\n")
        for (chrom, rs, _, pos, a0, a1), row in zip(bim, dos):
            calls = [{0.0: a0 + a0, 1.0: a0 + a1, 2.0: a1 + a1}.get(float(v), "NN") for v in row]
            f.write("\t".join([rs, f"{a0}/{a1}", chrom, pos, "+", "NA", "NA", "NA", "NA", "NA", "NA"] + calls)
                    + "\n")
    iids = [line.split()[1] for line in open(d / "d.fam")]
    return d, dos, bim, iids


def reference(dos, bim, **kw):
    """(kept sites, rows, site lines) of the NumPy reference over every row of the dosages."""
    rows, lines = [], []
    kept = 0
    suffixes = ["|DOM", "|REC", "|HET"] if kw.get("mode") == "mbin" else ["|BIN"]
    for (chrom, _, _, pos, a0, a1), v in zip(bim, dos):
        r = encode_reference(v, **kw)
        if r is None:
            continue
        folded, bits = r
        kept += 1
        if folded:
            a0, a1 = a1, a0
        rows.extend(bits)
        lines.extend(f"{chrom}\t{pos}\t{a0}\t{a1}{s}\n" for s in suffixes)
    return kept, np.array(rows, np.uint8).reshape(len(rows), dos.shape[1]), "".join(lines)


@pytest.mark.parametrize("kw", [dict(het=1.0), dict(het=1.0, maf=0.3), dict(het=1.0, geno=0.04),
                                dict(het=1.0, impute=True), dict(), dict(het=0.1, impute=True, maf=0.05),
                                dict(mode="mbin"), dict(mode="mbin", impute=True, geno=0.06)])
def test_bits_equal_numpy_reference(dummy, tmp_path, kw):
    d, dos, bim, iids = dummy
    out = tmp_path / "o" / "x.bin"
    got = tavrel.rivuredo_prepare_input_bin(str(d / "d"), str(out), threads=2, **kw)
    kept, rows, lines = reference(dos, bim, **kw)
    assert got == (M, kept, rows.shape[0], N)
    n_rows, n, dense, _ = read_bin(out)
    assert (n_rows, n) == (rows.shape[0], N)
    np.testing.assert_array_equal(dense, rows)
    assert open(tmp_path / "o" / "x.bin.site").read() == lines
    assert open(tmp_path / "o" / "x.bin.id").read() == "".join(i + "\n" for i in iids)
    if kw == dict(het=1.0):
        assert kept == M
    if kw == dict():
        assert kept < M // 10  # the default het drops nearly every site of random genotypes


def test_sample_indices_order(dummy, tmp_path):
    d, dos, bim, iids = dummy
    out = tmp_path / "s.bin"
    got = tavrel.rivuredo_prepare_input_bin(str(d / "d.bed"), str(out), input_kind=" PLINK ", het=1.0,
                                           sample_indices=[2, 0], threads=1)
    kept, rows, lines = reference(dos[:, [2, 0]], bim, het=1.0)
    assert got == (M, kept, kept, 2)
    _, n, dense, payload = read_bin(out)
    np.testing.assert_array_equal(dense, rows)
    assert all(b < 4 for b in payload)
    assert open(tmp_path / "s.bin.id").read() == f"{iids[2]}\n{iids[0]}\n"
    assert open(tmp_path / "s.bin.site").read() == lines


def test_input_kinds_and_threads_agree(dummy, tmp_path):
    d, dos, bim, _ = dummy
    p = dos.astype(np.float64)
    freq = np.array([r[r >= 0].sum() / (2 * (r >= 0).sum()) for r in p])
    keep = freq != 0.5
    payloads = {}
    for name, src, kind in [("bfile", "d", "auto"), ("vcf", "d.vcf", "auto"), ("vcfgz", "d.vcf.gz", "vcf"),
                            ("hmp", "d.hmp.txt", "HapMap")]:
        files = []
        for threads in (1, 8):
            out = tmp_path / f"{name}{threads}.bin"
            got = tavrel.rivuredo_prepare_input_bin(str(d / src), str(out), input_kind=kind, het=1.0,
                                                   threads=threads)
            assert got == (M, M, M, N)
            files.append(out.read_bytes())
        assert files[0] == files[1], name
        payloads[name] = read_bin(tmp_path / f"{name}1.bin")[2][keep]
    assert keep.sum() > M // 2
    for name in ("vcf", "vcfgz", "hmp"):
        np.testing.assert_array_equal(payloads[name], payloads["bfile"], err_msg=name)


def test_no_variants_and_numeric_source(tmp_path):
    vcf = tmp_path / "e.vcf"
    vcf.write_text("##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\tb\tc\n")
    out = tmp_path / "e.bin"
    assert tavrel.rivuredo_prepare_input_bin(str(vcf), str(out)) == (0, 0, 0, 3)
    assert out.stat().st_size == 32
    assert (tmp_path / "e.bin.site").read_bytes() == b""
    assert (tmp_path / "e.bin.id").read_text() == "a\nb\nc\n"
    # A bin file is a numeric source: its bits are dosages 0/1, so in mbin DOM = HET = the row, REC = 0.
    rng = np.random.default_rng(1)
    dense = (rng.random((6, 11)) < 0.3).astype(np.uint8)
    src = write_bin_set(tmp_path / "src", dense, ids=[f"i{k}" for k in range(11)],
                        sites=[("1", 10 * k, "A", "C") for k in range(6)])
    got = tavrel.rivuredo_prepare_input_bin(src, str(tmp_path / "m.BIN"), input_kind="bin", mode="MBIN")
    assert got[1:] == (6, 18, 11)
    _, _, bits, _ = read_bin(tmp_path / "m.BIN")
    for k in range(6):
        ref = encode_reference(dense[k].astype(np.float32), mode="mbin")[1]
        np.testing.assert_array_equal(bits[3 * k:3 * k + 3], np.array(ref))
    assert (tmp_path / "m.bin.site").exists() and (tmp_path / "m.bin.id").exists()


def test_argument_checks_in_order(tmp_path):
    f = tavrel.rivuredo_prepare_input_bin
    cases = [
        (dict(maf=0.6), ValueError, "maf must be within [0, 0.5]"),
        (dict(maf=float("nan")), ValueError, "maf must be within [0, 0.5]"),
        (dict(geno=1.5), ValueError, "geno must be within [0, 1]"),
        (dict(het=-0.1), ValueError, "het must be within [0, 1]"),
        (dict(input_kind="plinkx"), ValueError, "input_kind must be one of: auto, bfile, vcf, hmp, file"),
        (dict(mode=""), ValueError, "mode must be one of: bin, mbin"),
        (dict(mode="BIN03"), ValueError, "mode must be one of: bin, mbin"),
        (dict(), RuntimeError, "input_path must not be empty"),
    ]
    for kw, exc, msg in cases:
        with pytest.raises(exc) as e:
            f("  \t ", str(tmp_path / "x.bin"), **kw)
        assert str(e.value) == msg
    assert list(tmp_path.iterdir()) == []


def test_selection_and_sidecar_text_refused(dummy, tmp_path):
    d, *_ = dummy
    with pytest.raises(RuntimeError, match="sample index out of range: 200"):
        tavrel.rivuredo_prepare_input_bin(str(d / "d"), str(tmp_path / "x.bin"), sample_indices=[200])
    with pytest.raises(RuntimeError, match="Provide only one of sample_ids or sample_indices"):
        tavrel.rivuredo_prepare_input_bin(str(d / "d"), str(tmp_path / "x.bin"), sample_ids=["a"],
                                          sample_indices=[0])
    vcf = tmp_path / "t.vcf"
    head = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\t"
    line = "\t5\t.\tA\tC\t.\t.\t.\tGT\t0/1\t1/1\n"
    for text, msg in [(head + "b\rx\n1" + line, "sample ID contains a tab or line break: 'b\\\\rx'"),
                      (head + "b\nchr\r1" + line, "site chromosome contains a tab or line break: 'chr\\\\r1'")]:
        vcf.write_text(text)
        with pytest.raises(ValueError, match=msg):
            tavrel.rivuredo_prepare_input_bin(str(vcf), str(tmp_path / "t.bin"), het=1.0)
        assert sorted(p.name for p in tmp_path.iterdir()) == ["t.vcf"]


def test_outputs_naming_an_input_are_refused(dummy, tmp_path):
    d, *_ = dummy
    work = tmp_path / "w"
    shutil.copytree(d, work)
    before = {p.name: p.read_bytes() for p in work.iterdir()}
    for src, out, kind in [("d", "d.bed", "auto"), ("d.vcf", "d.vcf", "auto"), ("d.hmp.txt", "d.hmp.txt", "hmp"),
                           ("d.vcf.gz", "./sub/../d.vcf.gz", "vcf")]:
        with pytest.raises(ValueError, match="is the same file as input"):
            tavrel.rivuredo_prepare_input_bin(str(work / src), str(work / out), input_kind=kind)
    rng = np.random.default_rng(2)
    src = write_bin_set(work / "b", rng.integers(0, 2, (4, 9)), ids=[f"i{k}" for k in range(9)],
                        sites=[("1", k, "A", "C") for k in range(4)])
    before["b.bin"] = (work / "b.bin").read_bytes()
    before["b.bin.id"] = (work / "b.bin.id").read_bytes()
    before["b.bin.site"] = (work / "b.bin.site").read_bytes()
    with pytest.raises(ValueError, match="is the same file as input"):
        tavrel.rivuredo_prepare_input_bin(src, src, input_kind="file")
    after = {p.name: p.read_bytes() for p in work.iterdir() if p.name in before}
    assert after == before
    # the numeric source's own site cache (~b.bim) is the only new file
    assert [p.name for p in work.iterdir() if p.name not in before] == ["~b.bim"]


def test_failed_preparation_leaves_earlier_outputs(dummy, tmp_path):
    d, *_ = dummy
    out = tmp_path / "x.bin"
    tavrel.rivuredo_prepare_input_bin(str(d / "d"), str(out), het=1.0)
    earlier = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    gz = (d / "d.vcf.gz").read_bytes()
    cut = tmp_path / "cut.vcf.gz"
    cut.write_bytes(gz[: len(gz) * 2 // 3])
    with pytest.raises(RuntimeError):
        tavrel.rivuredo_prepare_input_bin(str(cut), str(out), het=1.0, threads=3)
    after = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.name != "cut.vcf.gz"}
    assert after == earlier
