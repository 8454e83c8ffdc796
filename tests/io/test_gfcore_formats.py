"""Text and numeric genotype inputs: VcfChunkReader, HmpChunkReader, TxtChunkReader (text matrices through their
cache, .npy and bin files with sidecars), load_site_info and the variant counters."""
import gzip
import os
import shutil
import struct
import subprocess
import time

import numpy as np
import pytest

import tavrel
from conftest import BED_CODE_DOSAGE, unpack_bed_codes, write_plink

HAVE_PLINK2 = shutil.which("plink2") is not None
HAVE_BGZIP = shutil.which("bgzip") is not None
HMP_HEAD = "rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode"
VCF_HEAD = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT"


# ---- writers and references ---------------------------------------------------------------------------------------

def write_vcf(path, geno, sites=None, samples=None, meta=("##fileformat=VCFv4.2",)):
    """geno: (m, n) ALT dosages 0, 1, 2 (anything else missing); sites: (chrom, pos, ref, alt)."""
    geno = np.asarray(geno)
    m, n = geno.shape
    sites = sites or [("1", i + 1, "A", "G") for i in range(m)]
    samples = samples or [f"s{k}" for k in range(n)]
    call = {0: "0/0", 1: "0/1", 2: "1/1"}
    lines = list(meta) + [VCF_HEAD + "\t" + "\t".join(samples)]
    for (c, p, r, a), row in zip(sites, geno):
        lines.append(f"{c}\t{p}\t.\t{r}\t{a}\t.\t.\t.\tGT\t" + "\t".join(call.get(int(v), "./.") for v in row))
    text = "\n".join(lines) + "\n"
    opener = gzip.open if str(path).endswith(".gz") else open
    with opener(path, "wt") as f:
        f.write(text)
    return str(path)


def write_hmp(path, geno, sites=None, samples=None):
    """geno: (m, n) dosages of the second allele (A/G by default); anything else is NN."""
    geno = np.asarray(geno)
    m, n = geno.shape
    sites = sites or [("1", i + 1, "A", "G") for i in range(m)]
    samples = samples or [f"s{k}" for k in range(n)]
    lines = [HMP_HEAD + "\t" + "\t".join(samples)]
    for i, ((c, p, a0, a1), row) in enumerate(zip(sites, geno)):
        calls = {0: a0 + a0, 1: a0 + a1, 2: a1 + a1}
        lines.append(f"rs{i}\t{a0}/{a1}\t{c}\t{p}\t+\tNA\tNA\tNA\tNA\tNA\tNA\t" +
                     "\t".join(calls.get(int(v), "NN") for v in row))
    text = "\n".join(lines) + "\n"
    opener = gzip.open if str(path).endswith(".gz") else open
    with opener(path, "wt") as f:
        f.write(text)
    return str(path)


def read_all(reader, chunk_size=7):
    """All chunks of a reader: (values, [(chrom, pos, ref, alt)], chunk row counts)."""
    rows, sites, sizes = [], [], []
    while True:
        chunk = reader.next_chunk(chunk_size)
        if chunk is None:
            break
        geno, info = chunk
        assert geno.dtype == np.float32 and geno.flags.c_contiguous and geno.shape[0] == len(info)
        rows.append(geno)
        sizes.append(geno.shape[0])
        sites += [(s.chrom, s.pos, s.ref_allele, s.alt_allele) for s in info]
    assert reader.next_chunk(chunk_size) is None
    values = np.concatenate(rows) if rows else np.zeros((0, len(reader.sample_ids)), np.float32)
    return values, sites, sizes


def ref_qc(values, sites, maf=0.0, max_missing=1.0, fill_missing=True, het=None):
    """The row filter in NumPy: missing rate, heterozygosity (het given), folding to the minor allele, maf, mean
    imputation. Returns the kept rows and their sites."""
    out, kept = [], []
    for v, (c, p, a0, a1) in zip(np.asarray(values, np.float32), sites):
        v = v.copy()
        obs = v >= 0
        nm = obs.sum()
        if 1.0 - nm / v.size > np.float32(max_missing):
            continue
        if nm == 0:
            if np.float32(maf) > 0:
                continue
            out.append(np.zeros_like(v) if fill_missing else v)
            kept.append((c, p, a0, a1))
            continue
        if het is not None:
            h = np.sum(np.abs(v[obs] - 1) < 1e-6) / nm
            if h < np.float32(het) or h > 1 - np.float32(het):
                continue
        s = v[obs].astype(np.float64).sum()
        if s / (2.0 * nm) > 0.5:
            v[obs] = 2 - v[obs]
            a0, a1 = a1, a0
            s = 2.0 * nm - s
        if np.float32(maf) > min(s / (2.0 * nm), 1 - s / (2.0 * nm)):
            continue
        if fill_missing:
            v[~obs] = np.float32(s / nm)
        out.append(v)
        kept.append((c, p, a0, a1))
    return (np.array(out, np.float32).reshape(len(out), np.asarray(values).shape[1]), kept)


def random_geno(m, n, seed, missing=0.05):
    rng = np.random.default_rng(seed)
    g = rng.choice(3, size=(m, n), p=rng.dirichlet([1, 1, 1])).astype(np.int64)
    g[rng.random((m, n)) < missing] = -1
    return g


@pytest.fixture(params=["vcf", "hmp"])
def stream_format(request):
    """(format name, writer, reader class) of the two streaming readers, which share their behaviour."""
    if request.param == "vcf":
        return "vcf", write_vcf, tavrel.VcfChunkReader
    return "hmp", write_hmp, tavrel.HmpChunkReader


# ---- VCF against PLINK --------------------------------------------------------------------------------------------

@pytest.mark.skipif(not HAVE_PLINK2, reason="plink2 not installed")
def test_vcf_export_of_plink2_reads_back_as_the_bed(tmp_path):
    m, n = 300, 37
    g = random_geno(m, n, 5)
    sites = [(str(1 + i // 100), 1000 + 7 * i, "C", "T") for i in range(m)]
    prefix = write_plink(tmp_path / "p", g, sites=sites)
    subprocess.run(["plink2", "--bfile", prefix, "--export", "vcf", "bgz", "id-paste=iid", "--out",
                    str(tmp_path / "v"), "--threads", "1"], check=True, capture_output=True)
    vcf = str(tmp_path / "v.vcf.gz")
    assert tavrel.count_vcf_snps(vcf) == m
    # plink2 writes the BIM's second allele (the counted one here) as REF, so the VCF counts the other allele.
    alt = np.where(g < 0, -9, 2 - g).astype(np.float32)
    vcf_sites = [(c, p, "T", "C") for c, p, _, _ in sites]
    want, want_sites = ref_qc(alt, vcf_sites, fill_missing=False)
    reader = tavrel.VcfChunkReader(vcf, fill_missing=False)
    assert reader.sample_ids == [f"s{k}" for k in range(n)]
    got, got_sites, sizes = read_all(reader, 64)
    assert sizes == [64, 64, 64, 64, 44]
    np.testing.assert_array_equal(got, want)
    assert got_sites == want_sites
    # A truncated copy raises instead of ending early, in the reader and in the counter.
    data = open(vcf, "rb").read()
    bad = str(tmp_path / "cut.vcf.gz")
    open(bad, "wb").write(data[: len(data) * 2 // 3])
    reader = tavrel.VcfChunkReader(bad)
    with pytest.raises(RuntimeError, match="unexpected end of gzip stream"):
        while reader.next_chunk(50) is not None:
            pass
    with pytest.raises(OSError, match="unexpected end of gzip stream"):
        tavrel.count_vcf_snps(bad)
    corrupt = bytearray(data)
    corrupt[len(data) // 2] ^= 0xFF
    open(bad, "wb").write(bytes(corrupt))
    with pytest.raises(OSError):
        tavrel.count_vcf_snps(bad)


@pytest.mark.skipif(not HAVE_PLINK2, reason="plink2 not installed")
def test_vcf_of_ours_imports_into_plink2_identically(tmp_path):
    """The other direction: a VCF we write by hand, read by us and by plink2, gives the same rows."""
    g = random_geno(80, 21, 9, missing=0.1)
    vcf = write_vcf(tmp_path / "x.vcf", g, sites=[("2", 10 + i, "A", "C") for i in range(80)])
    subprocess.run(["plink2", "--vcf", vcf, "--make-bed", "--out", str(tmp_path / "b"), "--threads", "1"],
                   check=True, capture_output=True)
    # plink2's BED counts REF (its second BIM allele); ALT dosages are 2 minus those.
    packed = np.fromfile(tmp_path / "b.bed", np.uint8)[3:].reshape(80, -1)
    ref = BED_CODE_DOSAGE[unpack_bed_codes(packed, 21)]
    alt = np.where(ref < 0, -9, 2 - ref)
    want, want_sites = ref_qc(alt, [("2", 10 + i, "A", "C") for i in range(80)], fill_missing=False)
    got, sites, _ = read_all(tavrel.VcfChunkReader(vcf, fill_missing=False), 1000)
    np.testing.assert_array_equal(got, want)
    assert sites == want_sites


# ---- streaming readers: shared behaviour ----------------------------------------------------------------------------

def test_stream_readers_chunks_and_quality_control(tmp_path, stream_format):
    fmt, writer, cls = stream_format
    g = random_geno(10, 6, 2, missing=0.2)
    g[3] = [2, 2, 2, 1, 2, -1]  # folds
    path = writer(tmp_path / f"x.{fmt}", g)
    values = np.where(g < 0, -9, g).astype(np.float32)
    sites = [("1", i + 1, "A", "G") for i in range(10)]

    got, got_sites, sizes = read_all(cls(path), 4)
    want, want_sites = ref_qc(values, sites)  # fill_missing defaults to true
    assert sizes == [4, 4, 2]
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-6)
    assert got_sites == want_sites and got_sites[3][2:] == ("G", "A")

    got, got_sites, _ = read_all(cls(path, fill_missing=False, maf_threshold=0.1, max_missing_rate=0.34))
    want, want_sites = ref_qc(values, sites, maf=0.1, max_missing=0.34, fill_missing=False)
    assert 0 < len(want) < 10
    np.testing.assert_array_equal(got, want)
    assert got_sites == want_sites

    # DOM in capitals turns the heterozygosity test on; the rows stay additive dosages.
    got, got_sites, _ = read_all(cls(path, model="DOM", het_threshold=0.3, fill_missing=False))
    want, want_sites = ref_qc(values, sites, het=0.3, fill_missing=False)
    np.testing.assert_array_equal(got, want)
    assert got_sites == want_sites

    assert cls(path, maf_threshold=0.7).next_chunk(5) is None  # no minor-allele frequency exceeds 0.5
    # A huge chunk size reserves what is needed, not chunk_size x samples.
    assert cls(path).next_chunk(2**62)[0].shape == (10, 6)

    reader = cls(path, sample_indices=[2, 0], fill_missing=False)
    assert reader.sample_ids == ["s2", "s0"]
    got, _, _ = read_all(reader)
    want, _ = ref_qc(values[:, [2, 0]], sites, fill_missing=False)
    np.testing.assert_array_equal(got, want)
    got, _, _ = read_all(cls(path, sample_ids=["s5", "s1"], fill_missing=False))
    np.testing.assert_array_equal(got, ref_qc(values[:, [5, 1]], sites, fill_missing=False)[0])


@pytest.mark.parametrize("kwargs, exc, msg", [
    (dict(model="additive"), ValueError, "model must be one of: add, dom, rec, het"),
    (dict(model=" add"), ValueError, "model must be one of: add, dom, rec, het"),
    (dict(het_threshold=0.51), ValueError, r"het_threshold must be within \[0, 0.5\]"),
    (dict(het_threshold=-0.01), ValueError, r"het_threshold must be within \[0, 0.5\]"),
    (dict(het_threshold=float("nan")), ValueError, r"het_threshold must be within \[0, 0.5\]"),
    (dict(sample_ids=["s0"], sample_indices=[0]), RuntimeError, "Provide only one of sample_ids or sample_indices"),
    (dict(sample_ids=["zz"]), RuntimeError, "sample id not found: zz"),
    (dict(bp_min=6, bp_max=5), ValueError, "bp_min cannot be greater than bp_max"),
    (dict(ranges=[("1", 10, 9)]), ValueError, "One range has start > end"),
    (dict(sample_ids="s0"), TypeError, "sample_ids"),
])
def test_stream_reader_argument_errors(tmp_path, stream_format, kwargs, exc, msg):
    fmt, writer, cls = stream_format
    path = writer(tmp_path / f"x.{fmt}", np.zeros((2, 3), int))
    with pytest.raises(exc, match=msg):
        cls(path, **kwargs)
    cls(path, het_threshold=0.5, model="add")
    reader = cls(path)
    with pytest.raises(ValueError, match="chunk_size must be > 0"):
        reader.next_chunk(0)
    assert reader.next_chunk(5)[0].shape == (2, 3)  # the failed call read nothing


def test_stream_readers_region_filter(tmp_path, stream_format):
    fmt, writer, cls = stream_format
    sites = [("chr1", 100, "A", "G"), ("1", 200, "A", "G"), ("Chr2", 150, "A", "G"), ("2", 500, "A", "G"),
             ("X", 5, "A", "G")]
    g = np.array([[0, 1, 1], [0, 1, 0], [1, 1, 0], [0, 0, 1], [1, 0, 0]])
    path = writer(tmp_path / f"r.{fmt}", g, sites=sites)

    def positions(**kw):
        return [s[1] for s in read_all(cls(path, **kw))[1]]

    assert positions(chr_keys=["1"]) == [100, 200]
    assert positions(chr_keys=["chr", " "]) == [100, 200, 150, 500, 5]
    assert positions(chr_keys=["CHR2", "x"]) == [150, 500, 5]
    assert positions(bp_min=150, bp_max=200) == [200, 150]
    assert positions(bim_range=("1", 100, 200)) == [100, 200]
    assert positions(snp_sites=[("chr2", 500), ("x", 5)]) == [500, 5]
    assert positions(ranges=[("2", 100, 200), ("1", 150, 250)]) == [200, 150]
    assert positions(ranges=[], chr_keys=["2"], bp_min=200) == [500]
    assert positions(chr_keys=["3"]) == []


# ---- HapMap ---------------------------------------------------------------------------------------------------------

def test_hapmap_call_table_and_header_errors(tmp_path):
    calls = ["AA", "AG", "GA", "GG", "A", "G", "R", "A/G", "A|G", "AC", "NN", "--", "./.", "0/1", "ag"]
    want = [0, 1, 1, 2, 0, 2, 1, 1, 1, -9, -9, -9, -9, -9, 1]
    samples = [f"c{k}" for k in range(len(calls))]
    path = tmp_path / "calls.hmp.txt.gz"
    with gzip.open(path, "wt") as f:
        f.write("# comment\n" + HMP_HEAD + "\t" + "\t".join(samples) + "\n")
        f.write("rs1\tA/G\t1\t10\t+\tNA\tNA\tNA\tNA\tNA\tNA\t" + "\t".join(calls) + "\n")
        f.write("rs2\tG/A\t1\t11\t+\tNA\tNA\tNA\tNA\tNA\tNA\t" + "\t".join(calls) + "\n")
    got, sites, _ = read_all(tavrel.HmpChunkReader(str(path), fill_missing=False))
    want = np.array(want, np.float32)
    np.testing.assert_array_equal(got[0], want)
    # G/A counts the other allele (p is exactly 0.5: no folding).
    np.testing.assert_array_equal(got[1], np.where(want < 0, -9, 2 - want))
    assert sites == [("1", 10, "A", "G"), ("1", 11, "G", "A")]
    assert tavrel.count_hmp_snps(str(path)) == 2

    comments = tmp_path / "c.hmp.txt"
    comments.write_text("# one\n#two\n\n")
    with pytest.raises(RuntimeError, match="^No HapMap header found$"):
        tavrel.HmpChunkReader(str(comments))
    with pytest.raises(RuntimeError, match="^No HapMap header found in file$"):
        tavrel.count_hmp_snps(str(comments))
    short = tmp_path / "s.hmp.txt"
    short.write_text(HMP_HEAD + "\n")
    with pytest.raises(RuntimeError, match="Malformed HapMap header: expected >=12 columns"):
        tavrel.HmpChunkReader(str(short))
    header_only = tmp_path / "h.hmp.txt"
    header_only.write_text(HMP_HEAD + "\ta\n")
    assert tavrel.count_hmp_snps(str(header_only)) == 0


# ---- BGZF -----------------------------------------------------------------------------------------------------------

def bgzf_block_ends(data):
    """The end offset of every block of a BGZF file, from the block size in each header's BC subfield."""
    ends, at = [], 0
    while at < len(data):
        sub = at + 12
        while data[sub:sub + 2] != b"BC":
            sub += 4 + struct.unpack_from("<H", data, sub + 2)[0]
        at += struct.unpack_from("<H", data, sub + 4)[0] + 1
        ends.append(at)
    return ends


@pytest.mark.skipif(not HAVE_BGZIP, reason="bgzip not installed")
def test_bgzf_cut_at_a_block_boundary_is_truncated(tmp_path, stream_format):
    """bgzip ends its output with an empty end-of-file block; a copy cut at any block boundary before it raises,
    in the counter and in the reader, instead of reading as a shorter file."""
    fmt, writer, cls = stream_format
    count = tavrel.count_vcf_snps if fmt == "vcf" else tavrel.count_hmp_snps
    m = 1500
    text = writer(tmp_path / f"x.{fmt}", random_geno(m, 40, 3))
    bgz = tmp_path / f"x.{fmt}.gz"
    bgz.write_bytes(subprocess.run(["bgzip", "-c", text], check=True, capture_output=True).stdout)
    data = bgz.read_bytes()
    ends = bgzf_block_ends(data)
    assert len(ends) > 3 and ends[-1] == len(data) and ends[-1] - ends[-2] == 28
    assert count(str(bgz)) == m
    assert read_all(cls(str(bgz)), 100)[0].shape[0] == m

    cut = tmp_path / f"cut.{fmt}.gz"
    message = f"BGZF file truncated (no end-of-file block): {cut}"
    for end in ends[:-1]:
        cut.write_bytes(data[:end])
        with pytest.raises(OSError) as e:
            count(str(cut))
        assert str(e.value) == message
        with pytest.raises(RuntimeError) as e:
            read_all(cls(str(cut)), 100)
        assert str(e.value) == message

    # Plain gzip members (no BC field) cut between two members still read as the shorter text they hold.
    lines = open(text, "rb").read().splitlines(keepends=True)
    cut.write_bytes(gzip.compress(b"".join(lines[:600])) + gzip.compress(b"".join(lines[600:900])))
    header_lines = 2 if fmt == "vcf" else 1
    assert count(str(cut)) == 900 - header_lines
    assert read_all(cls(str(cut)), 100)[0].shape[0] == 900 - header_lines


# ---- counters and openers -------------------------------------------------------------------------------------------

def test_counters(tmp_path):
    body = "".join(f"##meta{i}\n" for i in range(30)) + VCF_HEAD + "\ta\n"
    body += "1\t1\t.\tA\tG\t.\t.\t.\tGT\t0/1\n" * 3 + "\n  \n" + "1\t2\t.\tA\tG\t.\t.\t.\tGT\t0/1\r\n" * 2
    plain = tmp_path / "x.vcf"
    plain.write_text(body)
    assert tavrel.count_vcf_snps(str(plain)) == 5
    gz = tmp_path / "x.vcf.gz"
    gz.write_bytes(gzip.compress(body.encode()))
    assert tavrel.count_vcf_snps(str(gz)) == 5
    # Many members (as bgzip writes) are one text.
    members = b"".join(gzip.compress(body[i:i + 50].encode()) for i in range(0, len(body), 50))
    gz.write_bytes(members)
    assert tavrel.count_vcf_snps(str(gz)) == 5
    # Compressed bytes under a plain name are read as text and are not UTF-8.
    plain.write_bytes(members)
    with pytest.raises(OSError, match="stream did not contain valid UTF-8"):
        tavrel.count_vcf_snps(str(plain))
    with pytest.raises(RuntimeError, match=r"No such file or directory \(os error 2\)"):
        tavrel.count_vcf_snps(str(tmp_path / "missing.vcf"))
    (tmp_path / "n.vcf").write_text("##a\n")
    with pytest.raises(RuntimeError, match="No #CHROM header found in VCF"):
        tavrel.VcfChunkReader(str(tmp_path / "n.vcf"))
    hmp = tmp_path / "x.hmp.txt"
    hmp.write_text("#c\n" + HMP_HEAD + "\ta\n" + "r\tA/G\t1\t1\t+\tNA\tNA\tNA\tNA\tNA\tNA\tAA\n" * 3)
    assert tavrel.count_hmp_snps(str(hmp)) == 3


def test_vcf_line_that_is_not_utf8_is_skipped_not_taken_for_the_end(tmp_path):
    path = tmp_path / "u.vcf"
    rows = [b"1\t%d\t.\tA\tG\t.\t.\t.\tGT\t0/1\t1/1" % p for p in (1, 2, 3)]
    rows[1] = rows[1].replace(b"A\tG", b"A\t\xff")
    path.write_bytes(("\n".join([VCF_HEAD + "\ta\tb"]) + "\n").encode() + b"\n".join(rows) + b"\n")
    _, sites, _ = read_all(tavrel.VcfChunkReader(str(path)), 1)
    assert [s[1] for s in sites] == [1, 3]


@pytest.mark.parametrize("bad_line", [
    b"1\t2\t.\tA\t\xff\t.\t.\t.\tGT\t0/1\t1/1",      # in a site field
    b"1\t2\t.\tA\tG\t.\t.\t.\tGT\t0/1\t\xc3\x28",    # in a call
    b"#\xff a comment after the header",
    b"\xe2\x82",                                   # an incomplete sequence alone
])
@pytest.mark.parametrize("name", ["u.vcf", "u.vcf.gz"])
def test_vcf_counter_skips_a_line_that_is_not_utf8_as_the_reader_does(tmp_path, bad_line, name):
    rows = [b"1\t%d\t.\tA\tG\t.\t.\t.\tGT\t0/1\t1/1" % p for p in (1, 3, 4)]
    body = b"\n".join([b"##fileformat=VCFv4.2", (VCF_HEAD + "\ta\tb").encode(), rows[0], bad_line, *rows[1:]])
    path = tmp_path / name
    path.write_bytes(gzip.compress(body + b"\n") if name.endswith(".gz") else body + b"\n")
    _, sites, _ = read_all(tavrel.VcfChunkReader(str(path)), 1)
    assert [s[1] for s in sites] == [1, 3, 4]
    assert tavrel.count_vcf_snps(str(path)) == 3


def test_vcf_line_that_is_not_utf8_before_the_header_is_refused_by_both(tmp_path):
    path = tmp_path / "u.vcf"
    path.write_bytes(b"##\xff\n" + (VCF_HEAD + "\ta\n").encode() + b"1\t1\t.\tA\tG\t.\t.\t.\tGT\t0/1\n")
    with pytest.raises(RuntimeError, match="^stream did not contain valid UTF-8$"):
        tavrel.VcfChunkReader(str(path))
    with pytest.raises(OSError, match="^stream did not contain valid UTF-8$"):
        tavrel.count_vcf_snps(str(path))


@pytest.mark.parametrize("bad_line", [b"r\t\xff/G\t1\t2\t+\tNA\tNA\tNA\tNA\tNA\tNA\tAG",
                                      b"r\tA/G\t1\t2\t+\tNA\tNA\tNA\tNA\tNA\tNA\t\xe2\x82"])
def test_hmp_counter_skips_a_line_that_is_not_utf8_after_the_header_as_the_reader_does(tmp_path, bad_line):
    rows = [b"r\tA/G\t1\t%d\t+\tNA\tNA\tNA\tNA\tNA\tNA\tAA" % p for p in (1, 3)]
    path = tmp_path / "u.hmp.txt"
    path.write_bytes(b"\n".join([(HMP_HEAD + "\ta").encode(), rows[0], bad_line, rows[1]]) + b"\n")
    _, sites, _ = read_all(tavrel.HmpChunkReader(str(path)), 1)
    assert [s[1] for s in sites] == [1, 3]
    assert tavrel.count_hmp_snps(str(path)) == 2
    # before the header both refuse it
    path.write_bytes(b"#\xff\n" + (HMP_HEAD + "\ta\n").encode() + rows[0] + b"\n")
    with pytest.raises(RuntimeError, match="^stream did not contain valid UTF-8$"):
        tavrel.HmpChunkReader(str(path))
    with pytest.raises(OSError, match="^stream did not contain valid UTF-8$"):
        tavrel.count_hmp_snps(str(path))


# ---- bytes that are not UTF-8 in a data line ------------------------------------------------------------------------
#
# Each case puts one byte pattern into one field of the middle of three rows and runs every reader of text genotype
# lines on the file. A field no reader uses must leave every result exactly as the same line with the bytes replaced
# by ASCII letters gives it; a field a reader uses makes every reader skip the line (the counters do not count it,
# conversion and merging count it as a row seen and dropped as non-SNP).

NOT_UTF8 = {"latin1": b"\xe9", "ff": b"\xff", "cut": b"\xe2\x82"}


def vcf_with_marked_field(field, pattern):
    """Two samples, rows 1:100, 1:200, 1:300 (FORMAT GT:DP); `field` of the middle row carries `pattern`."""
    rows = [[b"1", b"%d" % p, b"rs%d" % p, b"A", b"G", b"50", b"PASS", b"DP=9", b"GT:DP", c1, c2]
            for p, c1, c2 in [(100, b"0/1:3", b"1/1:4"), (200, b"1/1:5", b"0/1:6"), (300, b"0/0:7", b"0/1:8")]]
    mid = rows[1]
    at = {"ID": 2, "QUAL": 5, "FILTER": 6, "INFO": 7, "FORMAT": 8, "subfield": 9,
          "CHROM": 0, "POS": 1, "REF": 3, "ALT": 4, "GT": 10}[field]
    mid[at] = {"INFO": b"GENE=caf", "FORMAT": b"GT:D", "subfield": b"1/1:5", "GT": b"0/",
               "POS": b"20"}.get(field, mid[at]) + pattern
    return rows


def hmp_with_marked_field(field, pattern):
    """Two samples, rows 1:100, 1:200, 1:300 (A/G); column `field` (1-based) of the middle row carries `pattern`."""
    rows = [[b"rs%d" % p, b"A/G", b"1", b"%d" % p, b"+", b"NCBI36", b"lab", b"urn:1", b"urn:2", b"urn:3", b"QC+",
             c1, c2] for p, c1, c2 in [(100, b"AG", b"GG"), (200, b"GG", b"AA"), (300, b"AA", b"AG")]]
    rows[1][field - 1] += pattern
    return rows


def write_marked(path, fmt, rows, drop_middle=False):
    head = (VCF_HEAD if fmt == "vcf" else HMP_HEAD) + "\ta\tb"
    lines = [b"##fileformat=VCFv4.2"] if fmt == "vcf" else []
    lines += [head.encode()] + [b"\t".join(r) for k, r in enumerate(rows) if not (drop_middle and k == 1)]
    body = b"\n".join(lines) + b"\n"
    path.write_bytes(gzip.compress(body) if path.name.endswith(".gz") else body)
    return str(path)


def read_everywhere(path, fmt, work):
    """What each reader makes of the file: {reader: result}."""
    work.mkdir()
    chunk_reader = tavrel.VcfChunkReader if fmt == "vcf" else tavrel.HmpChunkReader
    values, sites, _ = read_all(chunk_reader(path, fill_missing=False), 2)
    got = {"chunk reader": (values.tolist(), sites),
           "counter": (tavrel.count_vcf_snps if fmt == "vcf" else tavrel.count_hmp_snps)(path)}
    st = tavrel.convert_genotypes(path, str(work / "c.vcf"))
    got["convert"] = ((st.n_sites_seen, st.n_sites_written, st.n_sites_dropped_non_snp),
                      (work / "c.vcf").read_bytes())
    other = write_vcf(work / "o.vcf", [[1], [2], [0]], sites=[("1", p, "A", "G") for p in (100, 200, 300)],
                      samples=["c"])
    st = tavrel.merge_genotypes([path, other], str(work / "m.vcf"))
    got["merge"] = ((st.n_sites_union_seen, st.n_sites_written, st.n_sites_dropped_non_snp,
                     st.per_input_present_sites), (work / "m.vcf").read_bytes())
    counts = tavrel.rivuredo_prepare_input_bin(path, str(work / "r.bin"), het=1.0)
    got["bin preparation"] = (counts, (work / "r.bin").read_bytes(), (work / "r.bin.site").read_bytes())
    return got


VCF_FIELDS_UNUSED = ["ID", "QUAL", "FILTER", "INFO", "FORMAT", "subfield"]
VCF_FIELDS_USED = ["CHROM", "POS", "REF", "ALT", "GT"]
# HapMap columns: the variant name and 5 to 11 are read by no reader; alleles, chromosome, position and calls are.
HMP_COLUMNS_UNUSED = [1, 5, 6, 7, 8, 9, 10, 11]
HMP_COLUMNS_USED = [2, 3, 4, 12, 13]


@pytest.mark.parametrize("pattern", NOT_UTF8.values(), ids=NOT_UTF8.keys())
@pytest.mark.parametrize("fmt,field", [("vcf", f) for f in VCF_FIELDS_UNUSED + VCF_FIELDS_USED] +
                         [("hmp", c) for c in HMP_COLUMNS_UNUSED + HMP_COLUMNS_USED])
@pytest.mark.parametrize("gz", [False, True], ids=["plain", "gz"])
def test_bytes_that_are_not_utf8_cost_a_row_only_in_a_used_field(tmp_path, fmt, field, pattern, gz):
    mark = vcf_with_marked_field if fmt == "vcf" else hmp_with_marked_field
    name = ("x.vcf" if fmt == "vcf" else "x.hmp") + (".gz" if gz else "")
    (tmp_path / "bad").mkdir()
    (tmp_path / "ref").mkdir()
    bad = write_marked(tmp_path / "bad" / name, fmt, mark(field, pattern))
    got = read_everywhere(bad, fmt, tmp_path / "bad" / "out")
    if field in VCF_FIELDS_UNUSED + HMP_COLUMNS_UNUSED:
        ref = write_marked(tmp_path / "ref" / name, fmt, mark(field, b"x" * len(pattern)))
        expected = read_everywhere(ref, fmt, tmp_path / "ref" / "out")
        assert len(got["chunk reader"][1]) == 3
    else:
        ref = write_marked(tmp_path / "ref" / name, fmt, mark(field, pattern), drop_middle=True)
        expected = read_everywhere(ref, fmt, tmp_path / "ref" / "out")
        # the skipped line is still a row seen by conversion and merging, dropped as not a SNP
        (seen, written, non_snp), text = expected["convert"]
        expected["convert"] = ((seen + 1, written, non_snp + 1), text)
        (union, written, non_snp, present), text = expected["merge"]
        expected["merge"] = ((union + 1, written, non_snp + 1, present), text)
    for reader in got:
        assert got[reader] == expected[reader], reader


# ---- numeric matrices -----------------------------------------------------------------------------------------------

def write_ids(path, ids):
    path.write_text("".join(f"{i}\n" for i in ids))


def write_matrix_text(path, values, sep="\t"):
    path.write_text("".join(sep.join(repr(float(v)) if v >= 0 else "NA" for v in row) + "\n" for row in values))


def set_mtime(path, t):
    os.utime(path, (t, t))


def test_text_matrix_cache_lifecycle(tmp_path, capfd):
    d = tmp_path / "data"
    d.mkdir()
    vals = np.array([[0, 1, 2, -9], [2, 2, 1, 0], [0.5, 1.5, -9, 2]], np.float32)
    write_matrix_text(d / "geno.txt", vals)
    write_ids(d / "geno.id", ["a", "b", "c", "d"])
    old = time.time() - 100
    for f in ("geno.txt", "geno.id"):
        set_mtime(d / f, old)

    reader = tavrel.TxtChunkReader(str(d / "geno.txt"), fill_missing=False)
    assert (reader.n_samples, reader.n_snps, reader.sample_ids) == (4, 3, ["a", "b", "c", "d"])
    got, sites, _ = read_all(reader)
    np.testing.assert_array_equal(got, vals)  # raw mode: no folding
    assert sites == [("N", i + 1, "N", "N") for i in range(3)]
    assert sorted(os.listdir(d)) == ["geno.id", "geno.txt", "~geno.bim", "~geno.npy"]
    np.testing.assert_array_equal(np.load(d / "~geno.npy"), vals)
    assert open(d / "~geno.bim").read().splitlines()[1] == "N\tN_2\t0\t2\tN\tN"
    assert capfd.readouterr().err == ""

    # A second open reuses the cache: the text is not parsed again (its new content is ignored while it is older).
    cache_time = os.stat(d / "~geno.npy").st_mtime_ns
    vals2 = np.where(vals < 0, vals, vals + 1)
    write_matrix_text(d / "geno.txt", vals2)
    set_mtime(d / "geno.txt", old)
    got, _, _ = read_all(tavrel.TxtChunkReader(str(d / "geno"), fill_missing=False))
    np.testing.assert_array_equal(got, vals)
    assert os.stat(d / "~geno.npy").st_mtime_ns == cache_time
    assert capfd.readouterr().err == ""

    # A newer identifier file makes the cache stale: warning, both cache files rebuilt (the cached BIM too, which
    # the site step then reads), from the current text.
    os.utime(d / "geno.id")
    got, sites, _ = read_all(tavrel.TxtChunkReader(str(d / "geno.txt"), fill_missing=False))
    np.testing.assert_array_equal(got, vals2)
    assert len(sites) == 3
    err = capfd.readouterr().err
    assert err == (f"warning: detected stale TXT cache for {d / 'geno'} (cache older than genotype files); "
                   "removing and rebuilding.\n")
    assert sorted(os.listdir(d)) == ["geno.id", "geno.txt", "~geno.bim", "~geno.npy"]

    # Opening the cache itself behaves as opening the text; a damaged cache newer than its text is rebuilt quietly.
    (d / "~geno.npy").write_bytes(b"\x93NUMPY damaged")
    got, _, _ = read_all(tavrel.TxtChunkReader(str(d / "~geno.npy"), fill_missing=False))
    np.testing.assert_array_equal(got, vals2)
    assert capfd.readouterr().err == ""


def test_named_npy_beside_text_is_never_overwritten(tmp_path, capfd):
    vals = np.array([[0, 1, 2], [2, 1, 1]], np.float32)
    write_matrix_text(tmp_path / "x.txt", vals)
    write_ids(tmp_path / "x.id", ["a", "b", "c"])
    user = np.arange(9, dtype=np.float32).reshape(3, 3)
    np.save(tmp_path / "x.npy", user)
    set_mtime(tmp_path / "x.npy", time.time() - 1000)  # older than the text: stale as a cache
    before = (tmp_path / "x.npy").read_bytes()
    got, _, _ = read_all(tavrel.TxtChunkReader(str(tmp_path / "x.npy"), fill_missing=False))
    np.testing.assert_array_equal(got, vals)  # the text's data, through its own cache
    assert (tmp_path / "x.npy").read_bytes() == before
    np.testing.assert_array_equal(np.load(tmp_path / "~x.npy"), vals)

    (tmp_path / "x.npy").write_bytes(b"not an npy file at all")
    got, _, _ = read_all(tavrel.TxtChunkReader(str(tmp_path / "x.npy"), fill_missing=False))
    np.testing.assert_array_equal(got, vals)
    assert (tmp_path / "x.npy").read_bytes() == b"not an npy file at all"

    # A fresh, valid x.npy is the text's cache and is read as it is.
    np.save(tmp_path / "x.npy", vals[::-1].copy())
    got, _, _ = read_all(tavrel.TxtChunkReader(str(tmp_path / "x.npy"), fill_missing=False))
    np.testing.assert_array_equal(got, vals[::-1])
    # Caches are renamed into place: no temporary file is left beside them.
    assert sorted(os.listdir(tmp_path)) == ["x.id", "x.npy", "x.txt", "~x.bim", "~x.npy"]


def test_text_matrix_parsing(tmp_path):
    write_ids(tmp_path / "m.id", [f"s{k}" for k in range(5)])
    (tmp_path / "m.txt").write_text("1 2\t3,NA;.\n\n   \n1e-3 +.5 inf nan NULL\n")
    got, _, _ = read_all(tavrel.TxtChunkReader(str(tmp_path / "m.txt"), fill_missing=False))
    np.testing.assert_array_equal(got, np.array([[1, 2, 3, -9, -9], [1e-3, 0.5, np.inf, -9, -9]], np.float32))

    rng = np.random.default_rng(0)
    vals = rng.normal(size=(6, 5)) * 10.0 ** rng.integers(-30, 30, size=(6, 5))
    (tmp_path / "r.txt").write_text("\n".join(",".join(repr(float(v)) for v in row) for row in vals) + "\n")
    write_ids(tmp_path / "r.id", [f"s{k}" for k in range(5)])
    got, _, _ = read_all(tavrel.TxtChunkReader(str(tmp_path / "r.txt"), delimiter=",", fill_missing=False))
    np.testing.assert_array_equal(got, vals.astype(np.float32))  # NumPy's correctly rounded float32

    cases = [
        ("1 2 3 4 5\n1,,2,3,4\n", None, r"column count mismatch at .*e\.txt:2: expected 5, got 4"),
        ("a b c d e\n", None, r"invalid float at .*e\.txt:1 -> a"),
        ("1,2,3,4,NA;.\n", ",", r"invalid float at .*e\.txt:1 -> NA;\."),
        ("\n \n", None, r"no numeric matrix rows found in .*e\.txt"),
        ("1 2 3 4 5\n", ";;", r'delimiter must be a single character or "\\\\t", got: ;;'),
    ]
    write_ids(tmp_path / "e.id", [f"s{k}" for k in range(5)])
    for text, delim, msg in cases:
        (tmp_path / "e.txt").write_text(text)
        with pytest.raises(RuntimeError, match=msg):
            tavrel.TxtChunkReader(str(tmp_path / "e.txt"), delimiter=delim)
    assert not [f for f in os.listdir(tmp_path) if f.startswith("~e.npy")]  # no temporary file left
    (tmp_path / "e.txt").write_text("1\t2\t3\t4\t5\n")
    assert tavrel.TxtChunkReader(str(tmp_path / "e.txt"), delimiter="\\t").n_snps == 1


@pytest.mark.parametrize("ids_text, name, msg", [
    ("FID IID\nA B\n", "m.id", r"m\.id:1: expected 1 sample ID per line"),
    ("a\nb\na\n", "m.id", r"duplicate sample ID in .*m\.id: a"),
    ("\n\n", "m.id", r"no sample IDs found in .*m\.id"),
    ("f1 a 0 0 1 -9\nf2\n", "m.fam", r"m\.fam:2: expected PLINK FAM line with >=2 columns \(FID IID \.\.\.\)"),
])
def test_sample_id_sidecar_errors(tmp_path, ids_text, name, msg):
    (tmp_path / "m.txt").write_text("1 2\n")
    (tmp_path / name).write_text(ids_text)
    with pytest.raises(RuntimeError, match=msg):
        tavrel.TxtChunkReader(str(tmp_path / "m.txt"))


def test_matrix_path_resolution(tmp_path):
    with pytest.raises(RuntimeError, match="^text matrix not found: .*none$"):
        tavrel.TxtChunkReader(str(tmp_path / "none"))
    for ext, msg in (("txt", "text matrix file not found"), ("npy", "NPY file not found"),
                     ("bin", "BIN file not found")):
        with pytest.raises(RuntimeError, match=msg):
            tavrel.TxtChunkReader(str(tmp_path / f"none.{ext}"))
    # The stem finds a bin file before a text file; ids from a FAM sidecar.
    write_bin(tmp_path / "g.bin", np.eye(3, 2, dtype=np.uint8))
    (tmp_path / "g.txt").write_text("5 5\n")
    (tmp_path / "g.fam").write_text("f a 0 0 1 -9\nf b 0 0 1 -9\n")
    got, _, _ = read_all(tavrel.TxtChunkReader(str(tmp_path / "g")))
    np.testing.assert_array_equal(got, np.eye(3, 2))
    # A file of any other extension is a text matrix named whole: its sidecars and cache keep the extension.
    (tmp_path / "m.dat").write_text("1 0\n0 1\n")
    write_ids(tmp_path / "m.dat.id", ["a", "b"])
    got, _, _ = read_all(tavrel.TxtChunkReader(str(tmp_path / "m.dat")))
    np.testing.assert_array_equal(got, np.eye(2))
    assert (tmp_path / "~m.dat.npy").exists() and (tmp_path / "~m.dat.bim").exists()


def write_bin(path, bits, ids=None, site_lines=None):
    bits = np.asarray(bits, np.uint8)
    m, n = bits.shape
    packed = np.packbits(bits, axis=1, bitorder="little")
    with open(path, "wb") as f:
        f.write(b"TQBIN001" + struct.pack("<QQQ", m, n, 0) + packed.tobytes())
    stem = str(path)[:-4]
    if ids is not None:
        open(stem + ".bin.id", "w").write("".join(f"{i}\n" for i in ids))
    if site_lines is not None:
        open(stem + ".bin.site", "w").write("".join(site_lines))


def test_bin_and_npy_inputs_with_sidecars(tmp_path):
    rng = np.random.default_rng(3)
    bits = (rng.random((13, 9)) < 0.4).astype(np.uint8)
    ids = [f"b{k}" for k in range(9)]
    write_bin(tmp_path / "x.bin", bits, ids, [f"2\t{100 + i}\tA\tT\n" for i in range(13)])
    reader = tavrel.TxtChunkReader(str(tmp_path / "x.bin"), snp_indices=[12, 0, 5], sample_indices=[8, 1])
    assert (reader.n_snps, reader.n_samples, reader.sample_ids) == (3, 2, ["b8", "b1"])
    got, sites, _ = read_all(reader, 2)
    np.testing.assert_array_equal(got, bits[[12, 0, 5]][:, [8, 1]].astype(np.float32))
    assert (tmp_path / "~x.bim").read_text().splitlines()[0] == "2\t2_100\t0\t100\tA\tT"
    assert tavrel.TxtChunkReader(str(tmp_path / "x.bin")).next_chunk(2**62)[0].shape == (13, 9)
    # Without a site sidecar the cached BIM is the site source; a BIM sidecar comes first. Counts must match.
    os.remove(tmp_path / "x.bin.site")
    assert len(read_all(tavrel.TxtChunkReader(str(tmp_path / "x.bin")))[1]) == 13
    (tmp_path / "~x.bim").write_text("1\ta\t0\t5\tA\tC\n")
    with pytest.raises(RuntimeError, match=r"^cached bim row count mismatch: .*~x\.bim has 1 rows, expected 13$"):
        tavrel.TxtChunkReader(str(tmp_path / "x.bin"))
    (tmp_path / "x.bim").write_text("1\ta\t0\t5\tA\tC\n" * 12)
    with pytest.raises(RuntimeError, match=r"^bim row count mismatch: .*x\.bim has 12 rows, expected 13$"):
        tavrel.TxtChunkReader(str(tmp_path / "x.bin"))
    assert sites == [("2", 112, "A", "T"), ("2", 100, "A", "T"), ("2", 105, "A", "T")]

    vals = np.where(rng.random((8, 4)) < 0.2, -9, rng.integers(0, 3, (8, 4))).astype(np.float32)
    np.save(tmp_path / "y.npy", vals)
    write_ids(tmp_path / "y.id", list("abcd"))
    write_plink(tmp_path / "y", np.zeros((8, 4), int), sites=[("3", 10 * i, "C", "G") for i in range(8)])
    sites_want = [("3", 10 * i, "C", "G") for i in range(8)]
    got, sites, _ = read_all(tavrel.TxtChunkReader(str(tmp_path / "y.npy"), fill_missing=False, max_missing_rate=0.9))
    want, want_sites = ref_qc(vals, sites_want, max_missing=0.9, fill_missing=False)
    np.testing.assert_array_equal(got, want)
    assert sites == want_sites
    # Raw mode imputes with the mean of the observed values and never folds.
    got, sites, _ = read_all(tavrel.TxtChunkReader(str(tmp_path / "y.npy"), bim_range=("3", 20, 50)))
    raw = vals[2:6].copy()
    for row in raw:
        row[row < 0] = row[row >= 0].mean() if (row >= 0).any() else 0
    np.testing.assert_allclose(got, raw, rtol=1e-6)
    assert sites == sites_want[2:6]
    with pytest.raises(RuntimeError, match=r"invalid snp_range: \(5, 5\)"):
        tavrel.TxtChunkReader(str(tmp_path / "y.npy"), snp_range=(5, 5))
    with pytest.raises(ValueError, match="One range has start > end"):
        tavrel.TxtChunkReader(str(tmp_path / "y.npy"), ranges=[("3", 5, 4)])
    with pytest.raises(RuntimeError, match="delimiter must be a single character"):
        tavrel.TxtChunkReader(str(tmp_path / "y.npy"), delimiter=";;")  # checked even where it is not used
    with pytest.raises(RuntimeError, match=r"sample ID count mismatch: ids=3, matrix columns=4"):
        write_ids(tmp_path / "y.id", list("abc"))
        tavrel.TxtChunkReader(str(tmp_path / "y.npy"))


# ---- site tables and load_site_info -------------------------------------------------------------------------------

def sit02_bytes(records, chroms):
    """records: (chrom code, kind, pos, allele0 codes, allele1 codes); alleles packed two bases per byte."""
    def allele(codes):
        padded = list(codes) + [0] * (len(codes) % 2)
        return struct.pack("<H", len(codes)) + bytes(padded[i] | (padded[i + 1] << 4) for i in range(0, len(padded), 2))
    body = b"".join(struct.pack("<IBIi", c, k, 0, p) + allele(a0) + allele(a1) for c, k, p, a0, a1 in records)
    head = b"TQBSIT02" + struct.pack("<HHQIQI", 1, 0, len(records), len(chroms), 36 + len(body), 0)
    return head + body + b"".join(struct.pack("<H", len(c)) + c.encode() for c in chroms)


def site1_bytes(kmers):
    code = {"A": 0, "T": 1, "C": 2, "G": 3}
    out = b"TQBSITE1" + struct.pack("<QQ", len(kmers), 0)
    for k in kmers:
        c = [code[b] for b in k] + [0] * (-len(k) % 4)
        out += struct.pack("<H", len(k)) + bytes(c[i] | c[i + 1] << 2 | c[i + 2] << 4 | c[i + 3] << 6
                                                  for i in range(0, len(c), 4))
    return out


def test_load_site_info(tmp_path):
    write_plink(tmp_path / "Data", np.zeros((2, 3), int), sites=[("1", 5, "A", "C"), ("X", 9, "G", "T")])
    os.remove(tmp_path / "Data.bed")
    got = tavrel.load_site_info(f"  {tmp_path / 'Data.BIM'} ", delimiter="ignored")
    assert [(s.chrom, s.pos, s.ref_allele, s.alt_allele) for s in got] == [("1", 5, "A", "C"), ("X", 9, "G", "T")]
    write_plink(tmp_path / "full", np.zeros((3, 2), int))
    assert [s.pos for s in tavrel.load_site_info(str(tmp_path / "full"))] == [1, 2, 3]
    with pytest.raises(ValueError, match="path_or_prefix must not be empty"):
        tavrel.load_site_info("  \t")
    # Without the .bed the stem is not a PLINK set: it opens as a (missing) numeric matrix.
    with pytest.raises(RuntimeError, match="text matrix not found"):
        tavrel.load_site_info(str(tmp_path / "Data"))

    np.save(tmp_path / "m.npy", np.zeros((3, 2), np.float32))
    write_ids(tmp_path / "m.id", ["a", "b"])

    def sites_of(path):
        return [(s.chrom, s.pos, s.ref_allele, s.alt_allele) for s in tavrel.load_site_info(str(path))]

    assert sites_of(tmp_path / "m.npy") == [("N", 1, "N", "N"), ("N", 2, "N", "N"), ("N", 3, "N", "N")]
    (tmp_path / "m.site.tsv").write_text("CHROM\tPOS\tREF\tALT\n1\t10\tA\tG\n1\t20\tC\tT\n2\t5\tG\tA\n")
    assert sites_of(tmp_path / "m.npy") == [("1", 10, "A", "G"), ("1", 20, "C", "T"), ("2", 5, "G", "A")]
    # The site table before all others: .bsite holding TQBSIT02, then TQBSITE1.
    (tmp_path / "m.bsite").write_bytes(sit02_bytes(
        [(0, 0, 100, [0, 1, 2], [3]), (1, 1, -7, [], [7, 0]), (1, 2, 5, [2], [1])], ["chr1", "c2"]))
    assert sites_of(tmp_path / "m.npy") == [("chr1_1", 100, "ATC", "G"), ("c2_2", -7, "N", "NA"), ("c2", 5, "C", "T")]
    (tmp_path / "m.bsite").write_bytes(site1_bytes(["ATCGT", "G", "CC"]))
    assert sites_of(tmp_path / "m.npy") == [("KMER", 1, "N", "ATCGT"), ("KMER", 2, "N", "G"), ("KMER", 3, "N", "CC")]
    (tmp_path / "m.bsite").write_bytes(site1_bytes(["A", "C"]))
    with pytest.raises(RuntimeError, match=r"site row count mismatch: .*m\.bsite has 2 rows, expected 3"):
        tavrel.load_site_info(str(tmp_path / "m.npy"))
