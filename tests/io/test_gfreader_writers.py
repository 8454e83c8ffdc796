"""Genotype stream writers (HapMap, VCF plain and gzip, PLINK) and dosage bit packing."""
import gzip
import mmap
import os
import re
import shutil
import stat
import subprocess
import threading

import numpy as np
import pytest

import tavrel
from conftest import (BGZF_EOF, BGZF_HEADER, bgzf_members, run_with_file_size_limit, staged_file, staged_temporaries,
                      unpack_bed_codes)

HAPMAP_COLUMNS = "rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode"
VCF_META = '##fileformat=VCFv4.2\n##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
VCF_COLUMNS = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT"


def site(chrom="1", pos=1000, ref="A", alt="G"):
    return tavrel.SiteInfo(chrom, pos, ref, alt)


def chunk(rows):
    return np.array(rows, dtype=np.int8).reshape(len(rows), -1)


def write_one(cls, path, ids, geno, sites, **kw):
    w = cls(str(path), ids, **kw) if cls is not tavrel.PlinkStreamWriter else cls(str(path), ids, kw.get("phenotype"))
    w.write_chunk(geno, sites)
    w.close()
    return w


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def text_lines(path):
    data = read_bytes(path)
    if str(path).endswith(".gz"):
        data = gzip.decompress(data)
    return data.decode().split("\n")


# ---- the worked example and row formats -----------------------------------------------------------------------

def test_worked_example_lines_and_byte(tmp_path):
    ids = ["a", "b", "c"]
    g = chunk([[0, 1, -9]])
    hmp = write_one(tavrel.HmpStreamWriter, tmp_path / "x.hmp", ids, g, [site()])
    assert read_bytes(tmp_path / "x.hmp").decode() == (
        HAPMAP_COLUMNS + "\ta\tb\tc\n" + "\t".join(["1_1000", "A/G", "1", "1000", "+"] + ["."] * 6 +
                                                    ["AA", "AG", "NN"]) + "\n")
    vcf = write_one(tavrel.VcfStreamWriter, tmp_path / "x.vcf", ids, g, [site()])
    assert read_bytes(tmp_path / "x.vcf").decode() == (
        VCF_META + VCF_COLUMNS + "\ta\tb\tc\n" + "1\t1000\t1_1000\tA\tG\t.\tPASS\t.\tGT\t0/0\t0/1\t./.\n")
    plink = write_one(tavrel.PlinkStreamWriter, tmp_path / "x", ids, g, [site()])
    assert read_bytes(tmp_path / "x.bim") == b"1\t1_1000\t0\t1000\tA\tG\n"
    assert read_bytes(tmp_path / "x.bed") == bytes([0x6C, 0x1B, 0x01, 0x58])
    assert read_bytes(tmp_path / "x.fam") == b"a\ta\t0\t0\t1\t-9\nb\tb\t0\t0\t1\t-9\nc\tc\t0\t0\t1\t-9\n"
    for w in (hmp, vcf, plink):
        assert (w.n_samples, w.written_snps) == (3, 1)


@pytest.mark.parametrize("ref, alt, alleles, het_call", [
    ("a", "g", "A/G", "AG"), ("A", "A", "A/C", "AC"), ("G", "G", "G/A", "GA"), ("", "", "N/A", "NA"),
    ("AT", "A", "A/C", "AC"), ("N", "T", "N/T", "NT"), ("é", "t", "N/T", "NT"),
])
def test_hapmap_bases(tmp_path, ref, alt, alleles, het_call):
    write_one(tavrel.HmpStreamWriter, tmp_path / "x.hmp", ["s"], chunk([[1]]), [site(ref=ref, alt=alt)])
    fields = text_lines(tmp_path / "x.hmp")[1].split("\t")
    assert (fields[1], fields[11]) == (alleles, het_call)


def test_vcf_keeps_full_and_empty_allele_texts(tmp_path):
    write_one(tavrel.VcfStreamWriter, tmp_path / "x.vcf", ["s"], chunk([[2], [0]]),
              [site(ref="AT", alt="A"), site(ref="", alt="CCG")])
    rows = [line.split("\t") for line in text_lines(tmp_path / "x.vcf")[3:5]]
    assert [r[3:5] + r[9:] for r in rows] == [["AT", "A", "1/1"], ["", "CCG", "0/0"]]


def test_out_of_range_values_are_missing_everywhere(tmp_path):
    g = chunk([[-9, -1, 3, 127, 2]])
    write_one(tavrel.HmpStreamWriter, tmp_path / "x.hmp", list("abcde"), g, [site()])
    write_one(tavrel.VcfStreamWriter, tmp_path / "x.vcf", list("abcde"), g, [site()])
    write_one(tavrel.PlinkStreamWriter, tmp_path / "x", list("abcde"), g, [site()])
    assert text_lines(tmp_path / "x.hmp")[1].split("\t")[11:] == ["NN"] * 4 + ["GG"]
    assert text_lines(tmp_path / "x.vcf")[3].split("\t")[9:] == ["./."] * 4 + ["1/1"]
    assert read_bytes(tmp_path / "x.bed")[3:] == bytes([0x55, 0x57])


@pytest.mark.parametrize("row, expect", [
    ([0, 1, 2, -9, 1], [0x78, 0x56]),   # three spare pairs of 01 after the fifth sample
    ([2, 2, 0, 1], [0x8F]),
    ([1], [0x56]),
])
def test_bed_row_packing(tmp_path, row, expect):
    write_one(tavrel.PlinkStreamWriter, tmp_path / "x", [f"s{i}" for i in range(len(row))], chunk([row]), [site()])
    assert read_bytes(tmp_path / "x.bed") == bytes([0x6C, 0x1B, 0x01] + expect)


@pytest.mark.parametrize("phenotype, column", [
    (None, ["-9", "-9"]), ([1.0, 2.5], ["1", "2.5"]), ([float("nan"), float("inf")], ["NaN", "inf"]),
    ([-0.1, 1e20], ["-0.1", "100000000000000000000"]),
])
def test_fam_phenotype_column(tmp_path, phenotype, column):
    tavrel.PlinkStreamWriter(str(tmp_path / "x"), ["a", "b"], phenotype)
    lines = read_bytes(tmp_path / "x.fam").decode().splitlines()
    assert [line.split("\t")[5] for line in lines] == column


def test_strided_chunks_and_zero_row_chunks(tmp_path):
    rng = np.random.default_rng(3)
    g = rng.integers(-1, 3, size=(7, 11)).astype(np.int8)
    sites = [site(pos=i + 1) for i in range(11)]
    for cls, name in [(tavrel.VcfStreamWriter, "v.vcf"), (tavrel.PlinkStreamWriter, "p")]:
        a = write_one(cls, tmp_path / ("c_" + name), [f"s{i}" for i in range(7)], np.ascontiguousarray(g.T), sites)
        b = write_one(cls, tmp_path / ("f_" + name), [f"s{i}" for i in range(7)], g.T, sites)
        assert a.written_snps == b.written_snps == 11
    assert read_bytes(tmp_path / "c_v.vcf") == read_bytes(tmp_path / "f_v.vcf")
    assert read_bytes(tmp_path / "c_p.bed") == read_bytes(tmp_path / "f_p.bed")
    w = tavrel.VcfStreamWriter(str(tmp_path / "z.vcf"), ["a", "b"])
    w.write_chunk(np.zeros((0, 2), np.int8), [])
    assert w.written_snps == 0
    with pytest.raises(ValueError, match=r"^n_samples mismatch: writer expects 2, got 3$"):
        w.write_chunk(np.zeros((0, 3), np.int8), [])


# ---- gzip ---------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("name, is_gzip", [("x.vcf.gz", True), ("x.gz", True), ("x.GZ", False),
                                           ("x.gz.txt", False), ("gz", False)])
def test_gzip_is_chosen_by_the_lower_case_suffix(tmp_path, monkeypatch, name, is_gzip):
    monkeypatch.chdir(tmp_path)
    write_one(tavrel.VcfStreamWriter, name, ["s"], chunk([[1]]), [site()])
    data = read_bytes(name)
    assert data.startswith(BGZF_HEADER) == is_gzip
    text = gzip.decompress(data) if is_gzip else data
    assert text.decode().endswith("0/1\n")


@pytest.mark.parametrize("cls, ext", [(tavrel.VcfStreamWriter, "vcf"), (tavrel.HmpStreamWriter, "hmp")])
@pytest.mark.parametrize("finish", ["close", "del"])
def test_gzip_output_is_bgzf_holding_the_plain_text(tmp_path, cls, ext, finish):
    """Several chunks, a flush between them and text for several full blocks: the members decompress to exactly the
    plain-text output of the same calls, whether the writer is closed or discarded."""
    rng = np.random.default_rng(1)
    ids = [f"s{i}" for i in range(700)]
    chunks = [rng.integers(-1, 3, size=(m, 700)).astype(np.int8) for m in (150, 1, 400)]
    for name in (f"x.{ext}", f"x.{ext}.gz"):
        w = cls(str(tmp_path / name), ids)
        for k, g in enumerate(chunks):
            w.write_chunk(g, [site(pos=1000 * k + i) for i in range(len(g))])
            if k == 0:
                w.flush()
        if finish == "close":
            w.close()
        else:
            del w
    plain = read_bytes(tmp_path / f"x.{ext}")
    texts = bgzf_members(read_bytes(tmp_path / f"x.{ext}.gz"))
    assert b"".join(texts) == plain and len(texts) > 4
    assert gzip.decompress(read_bytes(tmp_path / f"x.{ext}.gz")) == plain


def test_gzip_flush_writes_whole_members_and_close_adds_the_end_of_file_member(tmp_path):
    path = tmp_path / "x.vcf.gz"
    rng = np.random.default_rng(0)
    w = tavrel.VcfStreamWriter(str(path), [f"s{i}" for i in range(300)])
    g = rng.integers(-1, 3, size=(400, 300)).astype(np.int8)
    w.write_chunk(g, [site(pos=i) for i in range(400)])
    w.flush()
    flushed = read_bytes(staged_file(path))  # the output appears under its name only when complete
    assert not path.exists()
    # Every row so far is in complete members; the end-of-file member is missing, so our reader calls it cut.
    partial = gzip.decompress(flushed)
    assert partial.count(b"\n") == 403 and partial.endswith(b"\n") and not flushed.endswith(BGZF_EOF)
    cut = tmp_path / "cut.vcf.gz"
    cut.write_bytes(flushed)
    with pytest.raises(OSError, match=re.escape("BGZF file truncated (no end-of-file block): " + str(cut))):
        tavrel.count_vcf_snps(str(cut))
    w.close()
    full = read_bytes(path)
    assert full == flushed + BGZF_EOF and tavrel.count_vcf_snps(str(path)) == 400
    assert subprocess.run(["gzip", "-t", str(path)]).returncode == 0


@pytest.mark.skipif(not (shutil.which("bcftools") and shutil.which("plink2")), reason="needs bcftools and plink2")
def test_vcf_gz_is_read_by_bcftools_and_plink2(tmp_path):
    rng = np.random.default_rng(5)
    n, m = 9, 30
    g = rng.integers(-1, 3, size=(m, n)).astype(np.int8)
    ids = [f"s{i}" for i in range(n)]
    write_one(tavrel.VcfStreamWriter, tmp_path / "x.vcf.gz", ids, g, [site("2", 100 + i, "C", "T") for i in range(m)])
    out = subprocess.run(["bcftools", "view", "-H", str(tmp_path / "x.vcf.gz")], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert [line.split("\t")[9:] for line in out] == [
        [{0: "0/0", 1: "0/1", 2: "1/1"}.get(v, "./.") for v in row] for row in g.tolist()]
    # BGZF: bcftools indexes it, and a region query through the index finds its rows.
    subprocess.run(["bcftools", "index", str(tmp_path / "x.vcf.gz")], check=True, capture_output=True)
    region = subprocess.run(["bcftools", "view", "-H", "-r", "2:105-110", str(tmp_path / "x.vcf.gz")],
                            capture_output=True, text=True, check=True).stdout.splitlines()
    assert [line.split("\t")[1] for line in region] == [str(p) for p in range(105, 111)]
    subprocess.run(["plink2", "--vcf", str(tmp_path / "x.vcf.gz"), "--make-bed", "--out", str(tmp_path / "p2")],
                   check=True, capture_output=True)
    codes = unpack_bed_codes(np.frombuffer(read_bytes(tmp_path / "p2.bed")[3:], np.uint8).reshape(m, -1), n)
    # BED code 11 is two copies of the sixth BIM column's allele.
    alleles = [line.split("\t")[4:6] for line in read_bytes(tmp_path / "p2.bim").decode().splitlines()]
    alt_count = np.choose(codes, [0, -1, 1, 2])
    for i, (a0, a1) in enumerate(alleles):
        assert {a0, a1} == {"C", "T"}
        if a1 == "C":
            alt_count[i] = np.where(alt_count[i] < 0, -1, 2 - alt_count[i])
    assert np.array_equal(alt_count, np.where(g < 0, -1, g))


# ---- lifecycle ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("cls", [tavrel.HmpStreamWriter, tavrel.VcfStreamWriter])
def test_text_writer_closed_state(tmp_path, cls):
    w = cls(str(tmp_path / "x.txt"), ["a"])
    w.write_chunk(chunk([[0]]), [site()])
    w.close()
    w.close()
    for call in (lambda: w.flush(), lambda: w.write_chunk(chunk([[0]]), [site()])):
        with pytest.raises(RuntimeError, match="^writer is closed$"):
            call()
    assert w.written_snps == 1


def test_plink_writer_keeps_writing_after_close_and_flushes_when_discarded(tmp_path):
    w = tavrel.PlinkStreamWriter(str(tmp_path / "x"), ["a", "b", "c", "d"], None)
    w.write_chunk(chunk([[0, 1, 2, 0]]), [site(pos=1)])
    w.close()
    w.write_chunk(chunk([[2, 2, 2, 2]]), [site(pos=2)])
    w.flush()
    assert read_bytes(tmp_path / "x.bed") == bytes([0x6C, 0x1B, 0x01, 0x38, 0xFF])
    w.write_chunk(chunk([[0, 0, 0, 0]]), [site(pos=3)])
    assert w.written_snps == 3
    del w
    assert read_bytes(tmp_path / "x.bed")[-1] == 0 and read_bytes(tmp_path / "x.bim").count(b"\n") == 3


def test_plink_output_reads_back_and_plink_reads_it(tmp_path):
    rng = np.random.default_rng(11)
    n, m = 23, 60
    p = rng.uniform(0.05, 0.95, size=m)
    g = (rng.random((m, n)) < p[:, None]).astype(np.int8) + (rng.random((m, n)) < p[:, None]).astype(np.int8)
    g[rng.random((m, n)) < 0.1] = -9
    sites = [site(str(1 + 3 * i // m), 10 * i + 1, "C", "T") for i in range(m)]
    w = tavrel.PlinkStreamWriter(str(tmp_path / "x"), [f"s{i}" for i in range(n)], None)
    w.write_chunk(g[:25], sites[:25])
    w.write_chunk(g[25:], sites[25:])
    w.close()
    geno, back = tavrel.BedChunkReader(str(tmp_path / "x"), fill_missing=False).next_chunk(1000)
    # The reader folds rows whose counted allele is the major one: compare with the folded input.
    obs = np.where(g >= 0, g, 0).sum(1) / (2 * (g >= 0).sum(1))
    fold = obs > 0.5
    expect = np.where(g < 0, -9, np.where(fold[:, None], 2 - g, g)).astype(np.float32)
    assert np.array_equal(geno, expect)
    assert [(s.chrom, s.pos, s.ref_allele, s.alt_allele) for s in back] == [
        (s.chrom, s.pos, s.alt_allele, s.ref_allele) if f else (s.chrom, s.pos, s.ref_allele, s.alt_allele)
        for s, f in zip(sites, fold)]
    if shutil.which("plink1.9"):
        run = subprocess.run(["plink1.9", "--bfile", str(tmp_path / "x"), "--freq", "--out", str(tmp_path / "f")],
                             capture_output=True, text=True)
        assert run.returncode == 0 and "Warning" not in run.stdout, run.stdout
        frq = [line.split() for line in open(tmp_path / "f.frq").read().splitlines()[1:]]
        # MAF column is the frequency of the first allele (A1, here the minor one after PLINK's own choice).
        assert np.allclose([float(r[4]) for r in frq], np.minimum(obs, 1 - obs), atol=1e-4)


# ---- failures and checks ------------------------------------------------------------------------------------

@pytest.mark.parametrize("cls", [tavrel.HmpStreamWriter, tavrel.VcfStreamWriter, tavrel.PlinkStreamWriter])
def test_constructor_failures_create_no_file(tmp_path, cls):
    args = (None,) if cls is tavrel.PlinkStreamWriter else ()
    with pytest.raises(ValueError, match="^sample_ids is empty$"):
        cls(str(tmp_path / "x"), [], *args)
    with pytest.raises(TypeError):
        cls(str(tmp_path / "x"), "abc", *args)
    assert os.listdir(tmp_path) == []
    with pytest.raises(ValueError, match=r"^phenotype length mismatch: phenotype=1, n_samples=2$"):
        tavrel.PlinkStreamWriter(str(tmp_path / "x"), ["a", "b"], [1.0])
    with pytest.raises(TypeError):
        tavrel.PlinkStreamWriter(str(tmp_path / "x"), ["a", "b"], "12")
    assert os.listdir(tmp_path) == []
    with pytest.raises(OSError):
        cls(str(tmp_path / "missing_dir" / "x"), ["a"], *args)


@pytest.mark.parametrize("cls", [tavrel.HmpStreamWriter, tavrel.VcfStreamWriter, tavrel.PlinkStreamWriter])
def test_write_chunk_argument_failures(tmp_path, cls):
    args = (None,) if cls is tavrel.PlinkStreamWriter else ()
    w = cls(str(tmp_path / "x"), ["a", "b"], *args)
    with pytest.raises(ValueError, match=r"^sites length mismatch: sites=1, m_chunk=2$"):
        w.write_chunk(np.zeros((2, 2), np.int8), [site()])
    for bad_geno in (np.zeros((1, 2), np.float64), np.zeros(2, np.int8)):
        with pytest.raises(TypeError, match="geno_chunk"):
            w.write_chunk(bad_geno, [site()])
    with pytest.raises(TypeError, match="sites"):
        w.write_chunk(np.zeros((1, 2), np.int8), [("1", 2, "A", "G")])
    assert w.written_snps == 0


@pytest.mark.parametrize("cls", [tavrel.HmpStreamWriter, tavrel.VcfStreamWriter, tavrel.PlinkStreamWriter])
@pytest.mark.parametrize("method", ["flush", "close"])
def test_flush_and_close_refuse_arguments(tmp_path, cls, method):
    args = (None,) if cls is tavrel.PlinkStreamWriter else ()
    w = cls(str(tmp_path / "x"), ["a"], *args)
    name = f"{cls.__name__}.{method}()"
    with pytest.raises(TypeError, match=rf"^{re.escape(name)} takes 0 positional arguments but 1 was given$"):
        getattr(w, method)(1)
    with pytest.raises(TypeError, match=rf"^{re.escape(name)} got an unexpected keyword argument 'a'$"):
        getattr(w, method)(a=1)
    w.write_chunk(np.zeros((1, 1), np.int8), [site()])
    assert w.written_snps == 1
# Values that would corrupt the format they are written to: (writer, where, value).
BAD_TEXTS = [
    (tavrel.PlinkStreamWriter, "id", "a b"), (tavrel.PlinkStreamWriter, "id", ""),
    (tavrel.PlinkStreamWriter, "id", "a\u00a0b"), (tavrel.PlinkStreamWriter, "chrom", "1 2"),
    (tavrel.PlinkStreamWriter, "ref", ""), (tavrel.PlinkStreamWriter, "alt", "A\n"),
    (tavrel.VcfStreamWriter, "id", ""), (tavrel.VcfStreamWriter, "id", "a\tb"),
    (tavrel.VcfStreamWriter, "chrom", "1\r"), (tavrel.VcfStreamWriter, "alt", "A\tC"),
    (tavrel.HmpStreamWriter, "id", ""), (tavrel.HmpStreamWriter, "id", "x\n"),
    (tavrel.HmpStreamWriter, "chrom", "c\t1"),
    # A row line starting with '#' (HapMap: after leading blanks) is read back as a comment: the row would vanish.
    (tavrel.VcfStreamWriter, "chrom", "#1"), (tavrel.HmpStreamWriter, "chrom", " #1"),
]


@pytest.mark.parametrize("cls, where, value", BAD_TEXTS)
def test_texts_that_would_corrupt_the_format_are_refused(tmp_path, cls, where, value):
    args = (None,) if cls is tavrel.PlinkStreamWriter else ()
    path = str(tmp_path / "x")
    escaped = value.replace("\t", "\\t").replace("\r", "\\r").replace("\n", "\\n")
    if where == "id":
        with pytest.raises(ValueError, match=re.escape(f"'{escaped}'")):
            cls(path, ["ok", value], *args)
        assert os.listdir(tmp_path) == []
        return
    w = cls(path, ["ok"], *args)
    good = site(pos=1)
    bad = site(**{"chrom": "1", "pos": 2, "ref": "A", "alt": "G", where: value})
    w.flush()
    before = {f: read_bytes(tmp_path / f) for f in os.listdir(tmp_path)}
    with pytest.raises(ValueError, match=re.escape(f"'{escaped}'")):
        w.write_chunk(chunk([[0], [1]]), [good, bad])
    w.flush()
    assert w.written_snps == 0
    assert {f: read_bytes(tmp_path / f) for f in os.listdir(tmp_path)} == before


def test_duplicate_ids_and_blanks_where_the_format_allows_them(tmp_path):
    write_one(tavrel.PlinkStreamWriter, tmp_path / "x", ["a", "a"], chunk([[0, 1]]), [site()])
    write_one(tavrel.VcfStreamWriter, tmp_path / "x.vcf", ["a b", "a b"], chunk([[0, 1]]), [site(chrom="1 x")])
    assert text_lines(tmp_path / "x.vcf")[2].endswith("\ta b\ta b")


@pytest.mark.parametrize("cls, name", [(tavrel.VcfStreamWriter, "x.vcf"), (tavrel.PlinkStreamWriter, "x")])
def test_existing_output_is_replaced_not_truncated(tmp_path, cls, name):
    target = tmp_path / (name if name.endswith(".vcf") else name + ".bed")
    old = b"old content that a reader has mapped" * 200
    target.write_bytes(old)
    inode = os.stat(target).st_ino
    with open(target, "rb") as f:
        mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    write_one(cls, tmp_path / name, ["a"], chunk([[1]]), [site()])
    assert mapped[:] == old  # truncating the mapped file would make this read fault
    mapped.close()
    assert os.stat(target).st_ino != inode and read_bytes(target) != old


def test_symlinked_output_keeps_its_link_and_devices_are_written_in_place(tmp_path):
    real = tmp_path / "real.vcf"
    real.write_bytes(b"old" * 100)
    with open(real, "rb") as f:
        mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    os.symlink("real.vcf", tmp_path / "link.vcf")
    write_one(tavrel.VcfStreamWriter, tmp_path / "link.vcf", ["a"], chunk([[1]]), [site()])
    assert os.path.islink(tmp_path / "link.vcf") and mapped[:] == b"old" * 100
    assert text_lines(real)[3].endswith("0/1")
    mapped.close()
    # A character device like /dev/full: written in place, never unlinked; its write failure is an OSError.
    dev = tmp_path / "full"
    try:
        os.mknod(dev, 0o666 | stat.S_IFCHR, os.makedev(1, 7))
    except OSError:
        pytest.skip("cannot create a device node here")
    w = tavrel.VcfStreamWriter(str(dev), ["a"])
    with pytest.raises(OSError, match=r"\(os error 28\)$"):
        w.flush()
    w.close()
    assert stat.S_ISCHR(os.lstat(dev).st_mode)


# ---- outputs replaced only when complete ----------------------------------------------------------------------

# (class, output name, the files of its output)
OUTPUTS = [(tavrel.VcfStreamWriter, "x.vcf", ["x.vcf"]), (tavrel.VcfStreamWriter, "x.vcf.gz", ["x.vcf.gz"]),
           (tavrel.HmpStreamWriter, "x.hmp", ["x.hmp"]),
           (tavrel.PlinkStreamWriter, "x", ["x.bed", "x.bim", "x.fam"])]


def open_writer(cls, path, ids):
    return cls(str(path), ids, None) if cls is tavrel.PlinkStreamWriter else cls(str(path), ids)


@pytest.mark.parametrize("finish", ["close", "del"])
@pytest.mark.parametrize("cls, name, files", OUTPUTS)
def test_earlier_output_stays_until_the_new_one_is_complete(tmp_path, cls, name, files, finish):
    for f in files:
        (tmp_path / f).write_bytes(b"earlier")
    w = open_writer(cls, tmp_path / name, ["a", "b"])
    w.write_chunk(chunk([[0, 1], [2, -9]]), [site(pos=1), site(pos=2)])
    w.flush()
    assert all(read_bytes(tmp_path / f) == b"earlier" for f in files)
    assert len(staged_temporaries(tmp_path)) == len(files)
    # close() renames the output into place; a writer never closed does so when it is finished (its buffers are
    # written out then, as ever).
    if finish == "close":
        w.close()
    else:
        del w
    assert staged_temporaries(tmp_path) == []
    assert sorted(os.listdir(tmp_path)) == sorted(files)
    if cls is tavrel.PlinkStreamWriter:
        assert read_bytes(tmp_path / "x.bed") == bytes([0x6C, 0x1B, 0x01, 0x58, 0x57])
        assert text_lines(tmp_path / "x.fam")[:2] == ["a\ta\t0\t0\t1\t-9", "b\tb\t0\t0\t1\t-9"]
    else:
        assert len(text_lines(tmp_path / name)) == (6 if "vcf" in name else 4)


def test_plink_writing_after_close_reaches_the_published_files(tmp_path):
    w = tavrel.PlinkStreamWriter(str(tmp_path / "x"), ["a"], None)
    w.write_chunk(chunk([[1]]), [site(pos=1)])
    w.close()
    w.write_chunk(chunk([[2]]), [site(pos=2)])
    w.close()
    assert read_bytes(tmp_path / "x.bed") == bytes([0x6C, 0x1B, 0x01, 0x56, 0x57])
    del w
    assert len(text_lines(tmp_path / "x.bim")) == 3 and staged_temporaries(tmp_path) == []


@pytest.mark.parametrize("cls, name, files", OUTPUTS)
def test_a_full_disk_keeps_earlier_outputs_and_leaves_no_temporaries(tmp_path, cls, name, files):
    write_one(cls, tmp_path / name, ["a"], chunk([[1]]), [site()])
    before = {f: read_bytes(tmp_path / f) for f in files}
    out = run_with_file_size_limit(f"""
        import numpy as np, tavrel
        cls = tavrel.{cls.__name__}
        path = {str(tmp_path / name)!r}
        w = cls(path, ["a"] * 3000, None) if cls is tavrel.PlinkStreamWriter else cls(path, ["a"] * 3000)
        g = np.random.default_rng(0).integers(0, 3, size=(400, 3000)).astype(np.int8)
        for finish in ("write", "close", "again"):
            try:
                if finish == "write":
                    w.write_chunk(g, [tavrel.SiteInfo("1", i, "A", "G") for i in range(400)])
                    w.flush()
                else:
                    w.close()
                print(finish, "ok")
            except OSError as e:
                print(finish, "OSError", e)
        del w
        """, 64 * 1024)
    # The write fails, and closing the writer reports the failure without publishing what was written.
    assert "write OSError File too large (os error 27)" in out and "close OSError File too large" in out, out
    assert {f: read_bytes(tmp_path / f) for f in files} == before
    assert staged_temporaries(tmp_path) == []


def test_a_fifo_output_is_written_in_place(tmp_path):
    fifo = tmp_path / "x.vcf"
    os.mkfifo(fifo)
    got = {}
    reader = threading.Thread(target=lambda: got.update(data=read_bytes(fifo)), daemon=True)
    reader.start()
    try:
        write_one(tavrel.VcfStreamWriter, fifo, ["a"], chunk([[1]]), [site()])
    finally:
        reader.join(30)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode) and os.listdir(tmp_path) == ["x.vcf"]
    assert got["data"].decode().endswith("\t0/1\n")


# ---- dosage bit packing -------------------------------------------------------------------------------------

def ref_packbits(block):
    """NumPy reference: genotype classes, row modes, two planes packed little-endian."""
    x = np.asarray(block, dtype=np.float32)
    m, n = x.shape
    miss = ~np.isfinite(x) | (x < 0)
    g = np.where(miss, -1, (x >= 0.5).astype(int) + (x >= 1.5).astype(int))
    out = []
    for i in range(m):
        c = [np.sum(g[i] == k) for k in range(3)]
        mode = 0 if (c[0] >= c[1] and c[0] >= c[2]) else (2 if c[2] > c[1] else 1)
        row = np.where(g[i] < 0, mode, g[i])
        out.append(np.packbits(row >= 1, bitorder="little"))
        out.append(np.packbits(row <= 1, bitorder="little"))
    return np.array(out, dtype=np.uint8).reshape(2 * m, (n + 7) // 8)


def test_packbits_worked_example_and_classes():
    row = np.array([[0, 1, 2, np.nan, 2, 2, 0, 1, 1]], np.float32)
    assert tavrel.gfd_packbits_from_dosage_block(row).tolist() == [[0b10111110, 1], [0b11001011, 1]]
    # -0.0 is genotype 0, -0.25 missing; 0.49 -> 0, 0.5 and 1.49 -> 1, 1.5 and 7.2 -> 2.
    vals = np.array([[-0.0, -0.25, 0.49, 0.5, 1.49, 1.5, 7.2, np.inf, -np.inf]], np.float32)
    assert np.array_equal(tavrel.gfd_packbits_from_dosage_block(vals), ref_packbits(vals))
    first, second = tavrel.gfd_packbits_from_dosage_block(vals)
    assert [(first[k // 8] >> (k % 8)) & 1 for k in range(7)] == [0, 0, 0, 1, 1, 1, 1]
    assert [(second[k // 8] >> (k % 8)) & 1 for k in range(7)] == [1, 1, 1, 1, 1, 0, 0]


@pytest.mark.parametrize("counts, mode", [((2, 2, 2), 0), ((1, 2, 2), 1), ((1, 2, 3), 2), ((0, 0, 0), 0)])
def test_packbits_mode_ties(counts, mode):
    row = np.array([0.0] * counts[0] + [1.0] * counts[1] + [2.0] * counts[2] + [np.nan], np.float32)[None, :]
    first, second = tavrel.gfd_packbits_from_dosage_block(row)
    n = row.shape[1]
    assert ((first[(n - 1) // 8] >> ((n - 1) % 8)) & 1, (second[(n - 1) // 8] >> ((n - 1) % 8)) & 1) == \
        {0: (0, 1), 1: (1, 1), 2: (1, 0)}[mode]


@pytest.mark.parametrize("n", [1, 7, 8, 9, 64, 333])
def test_packbits_matches_numpy_on_random_blocks(n):
    rng = np.random.default_rng(n)
    x = rng.choice(np.array([0, 1, 2, -9, np.nan, 0.7, 1.6, -0.0], np.float32), size=(37, n))
    got = tavrel.gfd_packbits_from_dosage_block(x)
    assert got.dtype == np.uint8 and np.array_equal(got, ref_packbits(x))
    assert np.array_equal(tavrel.gfd_packbits_from_dosage_block(np.asfortranarray(x)), got)
    assert np.array_equal(tavrel.gfd_packbits_from_dosage_block(x[::-1]), ref_packbits(x[::-1]))


def test_packbits_shapes_and_types():
    assert tavrel.gfd_packbits_from_dosage_block(np.zeros((3, 0), np.float32)).shape == (0, 0)
    assert tavrel.gfd_packbits_from_dosage_block(np.zeros((0, 5), np.float32)).shape == (0, 1)
    for bad in (np.zeros((2, 2), np.float64), np.zeros(4, np.float32), [[0.0]]):
        with pytest.raises(TypeError, match="block"):
            tavrel.gfd_packbits_from_dosage_block(bad)


def test_method_docstrings():
    v, p = tavrel.VcfStreamWriter, tavrel.PlinkStreamWriter
    assert v.flush.__doc__ == ("Flush buffered bytes.\n"
                               "For gzip output, this flushes encoder buffers but does not finalize gzip trailer.")
    assert v.close.__doc__ == "Close writer. For gzip output, this finalizes the gzip stream (writes trailer)."
    assert p.flush.__doc__ == "Flush buffered bytes to disk."
    for cls, text in ((v, "geno_chunk: ndarray[int8] shape (m_chunk, n_samples), SNP-major, -9 missing"),
                      (p, "geno_chunk: ndarray[int8], shape (m_chunk, n_samples), SNP-major, -9 for missing")):
        doc = cls.write_chunk.__doc__.splitlines()
        assert doc[0] == "write_chunk(geno_chunk, sites)" and doc[1] == text
        assert cls.write_chunk.__text_signature__ == "($self, geno_chunk, sites)"
