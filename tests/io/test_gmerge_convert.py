"""convert_genotypes: outputs, the allele test, the row filter against a NumPy replay, sample selection, threads,
progress, the output rule and round trips through PLINK and bcftools."""
import gzip
import math
import os
import shutil
import subprocess

import numpy as np
import pytest

import tavrel
from conftest import BGZF_EOF, bgzf_members, pack_codes, run_with_file_size_limit, staged_temporaries, write_plink
from gmerge_files import allele_matrix, calls_of, read_plink, read_vcf, write_vcf

PLINK19 = shutil.which("plink1.9")
BCFTOOLS = shutil.which("bcftools")


def replay_row(values, a0, a1, maf=0.0, geno=1.0, impute=False, het_on=False, het=0.02):
    """NumPy replay of the row filter and the code rounding: (codes or None, a0, a1)."""
    v = np.array(values, dtype=np.float32)
    maf, geno, het = (float(np.float32(x)) for x in (maf, geno, het))
    n = len(v)
    if n == 0:
        return None, a0, a1
    present = v >= 0
    k = int(present.sum())
    if 1.0 - k / n > geno:
        return None, a0, a1
    if k == 0:
        if maf > 0:
            return None, a0, a1
        if impute:
            v[:] = 0
    else:
        if het_on:
            share = np.sum(np.abs(v[present] - 1) < 1e-6) / k
            if share < het or share > 1 - het:
                return None, a0, a1
        p = float(np.sum(v[present], dtype=np.float64)) / (2 * k)
        if p > 0.5:
            v[present] = np.float32(2) - v[present]
            a0, a1 = a1, a0
            p = 1 - p
        if min(p, 1 - p) < maf:
            return None, a0, a1
        if impute:
            v[~present] = np.float32(float(np.sum(v[present], dtype=np.float64)) / k)
    codes = np.where(v < 0, -9, np.clip(np.floor(v.astype(np.float64) + 0.5), 0, 2)).astype(np.int64)
    return codes, a0, a1


def random_panel(rng, m, n, miss=0.1):
    p = rng.uniform(0.05, 0.95, m)
    g = rng.binomial(2, p[:, None], (m, n)).astype(np.int64)
    g[rng.random((m, n)) < miss] = -9
    return g


# ---- output format and the argument checks --------------------------------------------------------------------

@pytest.mark.parametrize("fmt,out,expect", [
    ("VCF", "o.txt", "vcf"), ("Plink", "o", "plink"), ("BFILE", "o", "plink"), ("bed", "o", "plink"),
    (None, "o.VCF.GZ", "vcf"), (None, "o.vcf.gz", "vcf"), (None, "o.txt", "plink"), (None, "o.bed", "plink"),
])
def test_out_fmt_spellings_and_files(tmp_path, fmt, out, expect):
    src = write_plink(tmp_path / "in", np.array([[0, 1, 2]]))
    st = tavrel.convert_genotypes(src, str(tmp_path / out), out_fmt=fmt)
    assert st.out_fmt == expect and st.out == str(tmp_path / out)
    if expect == "plink":
        assert all((tmp_path / (out + ext)).exists() for ext in (".bed", ".bim", ".fam"))
    else:
        raw = (tmp_path / out).read_bytes()
        # gzip only on an exact, lower-case ".gz"
        assert raw[:2] == (b"\x1f\x8b" if out.endswith(".gz") else b"##")


@pytest.mark.parametrize("kw,msg", [
    (dict(maf=0.6), "maf must be within [0, 0.5]"), (dict(maf=math.nan), "maf must be within [0, 0.5]"),
    (dict(geno=-0.1), "geno must be within [0, 1]"), (dict(geno=1.5), "geno must be within [0, 1]"),
    (dict(het=0.51), "het must be within [0, 0.5]"), (dict(het=math.nan), "het must be within [0, 0.5]"),
    (dict(model="additive"), "model must be one of: add, dom, rec, het"),
    (dict(out_fmt=" vcf"), "out_fmt must be one of: auto, vcf, plink"),
    (dict(out_fmt=""), "out_fmt must be one of: auto, vcf, plink"),
])
def test_argument_errors_before_any_file(tmp_path, kw, msg):
    with pytest.raises(ValueError) as e:
        tavrel.convert_genotypes(str(tmp_path / "missing_input"), str(tmp_path / "o"), **kw)
    assert str(e.value) == msg
    assert os.listdir(tmp_path) == []


def test_input_and_selection_errors(tmp_path):
    with pytest.raises(RuntimeError, match=r"^PLINK prefix not found or missing \.bed/\.bim/\.fam: .*x\.txt$"):
        tavrel.convert_genotypes(str(tmp_path / "x.txt"), str(tmp_path / "o"))
    src = write_plink(tmp_path / "in", np.array([[0, 1, 2]]))
    for kw, msg in [(dict(sample_ids=["s0"], sample_indices=[0]), "Provide only one of sample_ids or sample_indices"),
                    (dict(sample_indices=[3]), "sample index out of range: 3"),
                    (dict(sample_ids=["zz"]), "sample id not found: zz")]:
        with pytest.raises(RuntimeError) as e:
            tavrel.convert_genotypes(src, str(tmp_path / "o"), **kw)
        assert str(e.value) == msg
    with pytest.raises(TypeError, match="argument 'sample_ids'"):
        tavrel.convert_genotypes(src, str(tmp_path / "o"), sample_ids="s0")
    assert not (tmp_path / "o.bed").exists()


# ---- rows: the allele test, the filter, the codes ---------------------------------------------------------------

def test_input_kinds_by_name(tmp_path):
    raw = "##x\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\n1\t5\t.\tA\tG\t.\t.\t.\tGT\t0/1\n"
    # the kind test ignores case, the gzip test does not: gzip bytes read as text
    with gzip.open(tmp_path / "x.VCF.GZ", "wt") as f:
        f.write(raw)
    with pytest.raises(RuntimeError, match="stream did not contain valid UTF-8|No #CHROM header found in VCF"):
        tavrel.convert_genotypes(str(tmp_path / "x.VCF.GZ"), str(tmp_path / "o.vcf"))
    (tmp_path / "short.vcf").write_text("##x\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\n")
    with pytest.raises(RuntimeError, match="^#CHROM header too short$"):
        tavrel.convert_genotypes(str(tmp_path / "short.vcf"), str(tmp_path / "o.vcf"))
    hmp = ("rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode\tS1\tS2\tS3\n"
           "snp1\tA/G\t1\t100\t+\tNA\tNA\tNA\tNA\tNA\tNA\tAA\tAG\tNN\n")
    with gzip.open(tmp_path / "x.HMP.gz", "wt") as f:
        f.write(hmp)
    st = tavrel.convert_genotypes(str(tmp_path / "x.HMP.gz"), str(tmp_path / "h.vcf"))
    _, samples, sites, geno = read_vcf(tmp_path / "h.vcf")
    assert samples == ["S1", "S2", "S3"] and st.n_sites_written == 1
    assert allele_matrix([sites[0][3]], [sites[0][4]], geno).tolist() == [["AA", "AG", ""]]


def test_allele_test_cases(tmp_path):
    rows = [("1", 1, "A", "A,T", ["0/1", "0/0"]), ("1", 2, "AT", "A", ["0/1", "0/0"]),
            ("1", 3, "a", "g", ["0/1", "0/0"]), ("1", 4, "A", "A", ["0/1", "0/0"]), ("1", 5, "A", ".", ["0/1", "0/0"]),
            ("1", 6, " c ", "T", ["0/0", "0/1"])]
    src = write_vcf(tmp_path / "in.vcf", ["x", "y"], rows)
    st = tavrel.convert_genotypes(src, str(tmp_path / "o.vcf"))
    assert (st.n_sites_seen, st.n_sites_written, st.n_sites_dropped_multiallelic, st.n_sites_dropped_non_snp) == \
        (6, 3, 1, 2)
    _, _, sites, _ = read_vcf(tmp_path / "o.vcf")
    assert [(s[1], s[3], s[4]) for s in sites] == [(3, "A", "G"), (4, "A", "A"), (6, "C", "T")]
    st = tavrel.convert_genotypes(src, str(tmp_path / "o2.vcf"), snps_only=False)
    assert (st.n_sites_written, st.n_sites_dropped_multiallelic, st.n_sites_dropped_non_snp) == (4, 1, 1)
    assert read_vcf(tmp_path / "o2.vcf")[2][0][3:] == ("AT", "A")


def test_vcf_data_lines_parsed_as_read(tmp_path):
    rows = ["1\t100\trs1\tA\tG\t.\t.\t.\tGT:DP\t0/1:3\t1|1\t./.\t0/2",
            "1\t101\trs2\tA\tG\t.\t.\t.\tDP:GQ\t0/1\t0/1\t0/1\t0/1",
            "1\t102\trs3\tA\tG\t.\t.\t.\tGT",
            "1\t103\trs5\tA\tG\t.\t.\t.\tGT\t0/1\t0/1\t\udcff\t0/1",  # not UTF-8: seen, dropped as non-SNP
            "1\tabc\trs4\tA\tG\t.\t.\t.\tGT\t0/0\t0/1\t0/0\t0/0"]
    src = write_vcf(tmp_path / "in.vcf", ["a", "b", "c", "d"], rows)
    st = tavrel.convert_genotypes(src, str(tmp_path / "o.vcf"))
    assert (st.n_sites_seen, st.n_sites_written, st.n_sites_dropped_non_snp) == (3, 2, 1)
    _, _, sites, geno = read_vcf(tmp_path / "o.vcf")
    # dosages 1, 2, -9, -9 of G fold to A counted: REF G, ALT A
    assert sites == [("1", 100, "1_100", "G", "A"), ("1", 0, "1_0", "A", "G")]
    assert geno.tolist() == [[1, 0, -9, -9], [0, 1, 0, 0]]


HMP_HEAD = "rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode"


def text_input_with_unreadable_lines(tmp_path, name, bad_lines):
    """Five rows at positions 1..5 with the lines bad_lines (bytes, not UTF-8) after rows 1 and 3; a comment that
    is not UTF-8 after row 4. Two samples, A/G, calls 0/1 and 1/1."""
    if name.endswith(".hmp"):
        head, comment = HMP_HEAD + "\ta\tb", b"#\xff"
        rows = [b"r%d\tA/G\t1\t%d\t+\tNA\tNA\tNA\tNA\tNA\tNA\tAG\tGG" % (p, p) for p in range(1, 6)]
    else:
        head = "\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT", "a", "b"])
        comment = b"##\xff"
        rows = [b"1\t%d\t.\tA\tG\t.\t.\t.\tGT\t0/1\t1/1" % p for p in range(1, 6)]
    lines = [head.encode(), rows[0], bad_lines[0], *rows[1:3], bad_lines[1], rows[3], comment, rows[4]]
    body = b"\n".join(lines) + b"\n"
    path = tmp_path / name
    path.write_bytes(gzip.compress(body) if name.endswith(".gz") else body)
    return str(path)


@pytest.mark.parametrize("name,bad_lines", [
    ("u.vcf", [b"1\t9\t.\tA\t\xff\t.\t.\t.\tGT\t0/1\t1/1", b"1\t9\t.\tA\tG\t.\t.\t.\tGT\t0/1\t\xc3\x28"]),
    ("u.vcf.gz", [b"1\t9\t.\tA\xe9\tG\t.\t.\tNOTE=caf\xe9\tGT\t0/1\t1/1", b"\xe2\x82"]),
    ("u.hmp", [b"r9\t\xff/G\t1\t9\t+\tNA\tNA\tNA\tNA\tNA\tNA\tAG\tGG",
               b"r9\tA/G\t1\t9\t+\tNA\tNA\tNA\tNA\tNA\tNA\tAG\t\xe2\x82"]),
], ids=["vcf", "vcf_gz", "hapmap"])
def test_lines_that_are_not_utf8_are_counted_and_later_rows_converted(tmp_path, name, bad_lines):
    src = text_input_with_unreadable_lines(tmp_path, name, bad_lines)
    calls = []
    st = tavrel.convert_genotypes(src, str(tmp_path / "o.vcf"), progress_every=1,
                                  progress_callback=lambda d, t: calls.append(d))
    # every line but the comment is a row seen; the two unreadable ones are dropped as non-SNP
    assert (st.n_sites_seen, st.n_sites_written, st.n_sites_dropped_non_snp) == (7, 5, 2)
    assert calls == [1, 2, 3, 4, 5, 6, 7, 7]
    _, _, sites, geno = read_vcf(tmp_path / "o.vcf")
    assert [s[1:5:2] for s in sites] == [(p, "G") for p in range(1, 6)] and geno.tolist() == [[1, 0]] * 5  # folded


@pytest.mark.parametrize("settings", [
    dict(), dict(maf=0.1), dict(geno=0.05), dict(impute=True), dict(impute=True, maf=0.2, geno=0.2),
    dict(model=" DOM ", het=0.3), dict(model="het"), dict(sample_indices=[2, 0, 5]),
    dict(sample_ids=["s6", "s1", "s3", "s0"], impute=True),
])
@pytest.mark.parametrize("fmt", ["vcf", "plink"])
def test_rows_match_numpy_replay(tmp_path, settings, fmt):
    rng = np.random.default_rng(7)
    g = random_panel(rng, 300, 8, miss=0.15)
    g[5] = -9                      # all missing
    g[6] = 1                       # all heterozygous
    g[7] = [2, 2, 2, 2, 2, 2, 0, -9]  # folds
    g[8] = [0, 0, 0, 1, 1, 0, -9, -9]  # present mean 0.4 -> missing imputed as 0
    g[9] = [0, 0, 1, 1, 0, 2, -9, -9]  # mean 0.667 -> 1
    ids = [f"s{k}" for k in range(8)]
    src = write_plink(tmp_path / "in", g, sample_ids=ids)
    out = str(tmp_path / ("o.vcf" if fmt == "vcf" else "o"))
    st = tavrel.convert_genotypes(src, out, **settings)
    if "sample_indices" in settings:
        cols = settings["sample_indices"]
    elif "sample_ids" in settings:
        cols = [ids.index(s) for s in settings["sample_ids"]]
    else:
        cols = list(range(8))
    model = settings.get("model", "add").strip().lower()
    kw = dict(maf=settings.get("maf", 0.0), geno=settings.get("geno", 1.0), impute=settings.get("impute", False),
              het_on=model != "add", het=settings.get("het", 0.02))
    expect_rows, expect_sites = [], []
    for i in range(g.shape[0]):
        codes, a0, a1 = replay_row(np.where(g[i, cols] < 0, -9, g[i, cols]), "A", "G", **kw)
        if codes is not None:
            expect_rows.append(codes)
            expect_sites.append((i + 1, a0, a1))
    if fmt == "vcf":
        _, samples, sites, geno = read_vcf(out)
        got_sites = [(s[1], s[3], s[4]) for s in sites]
    else:
        fam, bim, geno = read_plink(out)
        samples = [f[1] for f in fam]
        assert all(f[0] == f[1] and f[2:] == ["0", "0", "1", "-9"] for f in fam)
        got_sites = [(int(b[3]), b[4], b[5]) for b in bim]
    assert samples == [ids[c] for c in cols]
    assert got_sites == expect_sites
    assert geno.tolist() == [r.tolist() for r in expect_rows]
    assert (st.n_samples, st.n_sites_seen, st.n_sites_written) == (len(cols), 300, len(expect_rows))


def test_models_agree_and_inbred_panel_loses_every_row(tmp_path):
    g = np.array([[0, 2, 2, 0, 2], [2, 2, 0, 0, 0], [0, 1, 2, 1, 0]])
    src = write_plink(tmp_path / "in", g)
    outs = {}
    for model in ["add", "dom", "rec", "het"]:
        st = tavrel.convert_genotypes(src, str(tmp_path / f"{model}.vcf"), model=model)
        outs[model] = (st.n_sites_written, (tmp_path / f"{model}.vcf").read_bytes())
    assert outs["add"][0] == 3 and outs["dom"][0] == 1
    assert outs["dom"] == outs["rec"] == outs["het"]


def test_all_missing_row(tmp_path):
    src = write_plink(tmp_path / "in", np.array([[-9, -9, -9]]))
    cases = [(dict(), ["./."] * 3), (dict(impute=True), ["0/0"] * 3), (dict(maf=0.01), None), (dict(geno=0.9), None)]
    for k, (kw, expect) in enumerate(cases):
        out = tmp_path / f"o{k}.vcf"
        tavrel.convert_genotypes(src, str(out), **kw)
        lines = [l for l in out.read_text().splitlines() if not l.startswith("#")]
        assert (lines[0].split("\t")[9:] if lines else None) == expect


def test_sample_order_and_full_selection(tmp_path):
    src = write_plink(tmp_path / "in", np.array([[0, 1, 2], [2, 1, 0], [1, 1, -9]]), sample_ids=["a", "b", "c"])
    tavrel.convert_genotypes(src, str(tmp_path / "o"), sample_indices=[2, 0])
    fam, _, geno = read_plink(tmp_path / "o")
    assert [f[1] for f in fam] == ["c", "a"]
    assert geno.tolist() == [[2, 0], [0, 2], [-9, 1]]
    tavrel.convert_genotypes(src, str(tmp_path / "full.vcf"), sample_indices=[0, 1, 2])
    tavrel.convert_genotypes(src, str(tmp_path / "none.vcf"))
    assert (tmp_path / "full.vcf").read_bytes() == (tmp_path / "none.vcf").read_bytes()


def test_five_samples_packed_bytes(tmp_path):
    # codes 2, 1, 0, missing, 0: not folded (p = 3/8)
    src = write_plink(tmp_path / "in", np.array([[2, 1, 0, -9, 0]]))
    tavrel.convert_genotypes(src, str(tmp_path / "o"))
    raw = (tmp_path / "o.bed").read_bytes()
    assert raw[3:] == pack_codes([[3, 2, 0, 1, 0]], pad_codes=[[1, 1, 1]]).tobytes()
    assert (tmp_path / "o.bim").read_text() == "1\t1_1\t0\t1\tA\tG\n"


def test_vcf_row_shorter_than_header(tmp_path):
    src = write_vcf(tmp_path / "in.vcf", ["a", "b", "c"], [("1", 1, "A", "G", ["0/0", "0/1"])])
    with pytest.raises(RuntimeError, match="^Internal error: VCF row length mismatch$"):
        tavrel.convert_genotypes(src, str(tmp_path / "o.vcf"))
    with pytest.raises(RuntimeError, match="^sample index out of range while converting row$"):
        tavrel.convert_genotypes(src, str(tmp_path / "o.vcf"), sample_indices=[2])
    assert staged_temporaries(tmp_path) == [] and not (tmp_path / "o.vcf").exists()


# ---- threads, progress, failures ------------------------------------------------------------------------------

@pytest.mark.parametrize("out", ["o.vcf", "o.vcf.gz", "o"])
@pytest.mark.parametrize("kw", [dict(), dict(model="dom", het=0.1, maf=0.1, geno=0.05),
                                dict(sample_indices=[9, 3, 4, 0], impute=True, maf=0.05)])
def test_threads_give_identical_files(tmp_path, out, kw):
    rng = np.random.default_rng(3)
    # enough rows for several batches and, in VCF text, several 1 MiB gzip blocks
    g = random_panel(rng, 30000, 13)
    src = write_plink(tmp_path / "in", g)
    stats = []
    for t in (0, 8):
        d = tmp_path / f"t{t}"
        d.mkdir()
        stats.append(tavrel.convert_genotypes(src, str(d / out), threads=t, **kw).as_dict())
    files = [out] if out != "o" else ["o.bed", "o.bim", "o.fam"]
    for f in files:
        assert (tmp_path / "t0" / f).read_bytes() == (tmp_path / "t8" / f).read_bytes()
    assert {k: v for k, v in stats[0].items() if k != "out"} == {k: v for k, v in stats[1].items() if k != "out"}
    if out.endswith(".gz"):
        _, _, _, geno = read_vcf(tmp_path / "t8" / out)
        assert geno.shape[0] == stats[1]["n_sites_written"]


@pytest.mark.parametrize("kind", ["plink", "vcf"])
def test_vcf_gz_is_bgzf_of_the_plain_text_for_every_thread_count(tmp_path, kind):
    """The gzip output decompresses to the plain output of the same call, in BGZF members of at most 65280 bytes,
    with the same bytes for every thread count (a PLINK input is converted on the pool from 2 threads on; a VCF
    input is read sequentially and only its blocks are compressed in parallel)."""
    rng = np.random.default_rng(8)
    g = random_panel(rng, 3000, 13)
    src = write_plink(tmp_path / "in", g)
    if kind == "vcf":
        src = tavrel.convert_genotypes(src, str(tmp_path / "in.vcf"), maf=0).out
    plain = tmp_path / "plain.vcf"
    tavrel.convert_genotypes(src, str(plain), threads=1)
    files = []
    for t in (0, 1, 3):
        out = tmp_path / f"t{t}.vcf.gz"
        tavrel.convert_genotypes(src, str(out), threads=t)
        files.append(out.read_bytes())
    assert files[0] == files[1] == files[2]
    texts = bgzf_members(files[0])
    assert len(texts) > 3 and b"".join(texts) == plain.read_bytes() == gzip.decompress(files[0])


def test_cut_vcf_gz_output_is_an_error_for_our_readers(tmp_path):
    """A cut at a member boundary leaves a valid gzip text, shorter: our readers see the missing end-of-file member."""
    src = write_plink(tmp_path / "in", random_panel(np.random.default_rng(9), 3000, 13))
    out = tmp_path / "o.vcf.gz"
    tavrel.convert_genotypes(src, str(out), threads=4)
    raw = out.read_bytes()
    texts = bgzf_members(raw)
    cut_eof = raw[:-len(BGZF_EOF)]
    # The start of the last data member: walk the members from the front.
    at, starts = 0, []
    while at < len(raw):
        starts.append(at)
        at += int.from_bytes(raw[at + 16:at + 18], "little") + 1
    cut_block = raw[:starts[-2]]
    assert len(gzip.decompress(cut_block)) == sum(map(len, texts[:-2]))
    for k, data in enumerate((cut_eof, cut_block)):
        bad = tmp_path / f"cut{k}.vcf.gz"
        bad.write_bytes(data)
        with pytest.raises(OSError, match="^BGZF file truncated \\(no end-of-file block\\): "):
            tavrel.count_vcf_snps(str(bad))
        with pytest.raises(RuntimeError, match="BGZF file truncated"):
            tavrel.convert_genotypes(str(bad), str(tmp_path / f"back{k}"))
        assert not (tmp_path / f"back{k}.bed").exists()
    assert tavrel.count_vcf_snps(str(out)) == len(read_vcf(out)[2])


def test_a_full_disk_is_a_runtime_error_on_every_path(tmp_path):
    src = write_plink(tmp_path / "in", random_panel(np.random.default_rng(4), 20000, 40))
    out = run_with_file_size_limit(f"""
        import tavrel
        for name in ("o.vcf.gz", "o.vcf", "o"):
            for t in (1, 4):
                try:
                    tavrel.convert_genotypes({src!r}, {str(tmp_path)!r} + "/" + name, threads=t)
                    print(name, t, "ok")
                except Exception as e:
                    print(name, t, type(e).__name__, e)
        """, 256 * 1024)
    for name in ("o.vcf.gz", "o.vcf", "o"):
        for t in (1, 4):
            assert f"{name} {t} RuntimeError File too large (os error 27)" in out, out
    assert sorted(os.listdir(tmp_path)) == ["in.bed", "in.bim", "in.fam"]


@pytest.mark.parametrize("threads", [0, 4])
def test_progress_reports(tmp_path, threads):
    g = np.tile(np.array([[0, 1, 2, 1]]), (25000, 1))
    src = write_plink(tmp_path / "in", g)
    calls = []
    tavrel.convert_genotypes(src, str(tmp_path / "o"), progress_callback=lambda d, t: calls.append((d, t)),
                             threads=threads)
    assert calls == [(10000, 25000), (20000, 25000), (25000, 25000)]
    calls.clear()
    tavrel.convert_genotypes(src, str(tmp_path / "o2"), progress_callback=lambda d, t: calls.append((d, t)),
                             progress_every=0)
    assert calls == []


def test_progress_total_zero_for_vcf_input(tmp_path):
    src = write_vcf(tmp_path / "in.vcf", ["a", "b"], [("1", i + 1, "A", "G", ["0/1", "0/0"]) for i in range(5)])
    calls = []
    tavrel.convert_genotypes(src, str(tmp_path / "o"), progress_every=2, threads=8,
                             progress_callback=lambda d, t: calls.append((d, t)))
    assert calls == [(2, 0), (4, 0), (5, 0)]


@pytest.mark.parametrize("threads", [0, 8])
@pytest.mark.parametrize("out", ["o.vcf.gz", "o"])
def test_raising_callback_leaves_no_output(tmp_path, threads, out):
    g = np.tile(np.array([[0, 1, 2, 1]]), (12000, 1))
    src = write_plink(tmp_path / "in", g)
    (tmp_path / "o.fam").write_text("old\n")

    class Stop(Exception):
        pass

    def cb(done, total):
        raise Stop(done)

    with pytest.raises(Stop) as e:
        tavrel.convert_genotypes(src, str(tmp_path / out), progress_callback=cb, threads=threads)
    assert e.value.args == (10000,)
    assert sorted(os.listdir(tmp_path)) == ["in.bed", "in.bim", "in.fam", "o.fam"]
    assert (tmp_path / "o.fam").read_text() == "old\n"


# ---- outputs that would be corrupted, outputs naming inputs ------------------------------------------------------

def test_sample_name_with_space_refused_for_plink(tmp_path):
    src = write_vcf(tmp_path / "in.vcf", ["a b", "c"], [("1", 1, "A", "G", ["0/1", "0/0"])])
    with pytest.raises(ValueError, match="invalid sample id for PLINK output: 'a b'"):
        tavrel.convert_genotypes(src, str(tmp_path / "o"))
    assert sorted(os.listdir(tmp_path)) == ["in.vcf"]
    tavrel.convert_genotypes(src, str(tmp_path / "o.vcf"))  # fine in VCF


def test_chromosome_that_breaks_a_vcf_line_refused(tmp_path):
    src = write_plink(tmp_path / "in", np.array([[0, 1, 2]]), sites=[("#1", 5, "A", "G")])
    with pytest.raises(ValueError, match="invalid chromosome for VCF output"):
        tavrel.convert_genotypes(src, str(tmp_path / "o.vcf"))
    assert not (tmp_path / "o.vcf").exists() and staged_temporaries(tmp_path) == []


def test_output_naming_input_refused(tmp_path):
    src = write_plink(tmp_path / "in", np.array([[0, 1, 2], [1, 1, 0]]))
    before = {ext: (tmp_path / ("in" + ext)).read_bytes() for ext in (".bed", ".bim", ".fam")}
    os.symlink(tmp_path / "in.bim", tmp_path / "link.bim")
    for out in [src, src + ".bed", str(tmp_path / "link")]:
        with pytest.raises(ValueError, match="is the same file as input"):
            tavrel.convert_genotypes(src, out, out_fmt="vcf" if out.endswith(".bed") else None)
    vcf = write_vcf(tmp_path / "x.vcf", ["a"], [("1", 1, "A", "G", ["0/1"])])
    with pytest.raises(ValueError, match="is the same file as input"):
        tavrel.convert_genotypes(vcf, vcf)
    assert before == {ext: (tmp_path / ("in" + ext)).read_bytes() for ext in (".bed", ".bim", ".fam")}


def test_bed_one_row_short_fails_at_opening(tmp_path):
    src = write_plink(tmp_path / "in", np.array([[0, 1, 2], [1, 1, 0]]))
    raw = (tmp_path / "in.bed").read_bytes()
    (tmp_path / "in.bed").write_bytes(raw[:-1])
    with pytest.raises(RuntimeError, match="BED/BIM SNP count mismatch: bed=1, bim=2"):
        tavrel.convert_genotypes(src, str(tmp_path / "o"))
    assert not (tmp_path / "o.fam").exists()


def test_truncated_vcf_gz_raises(tmp_path):
    rows = [("1", i + 1, "A", "G", ["0/1", "1/1", "0/0"]) for i in range(3000)]
    src = write_vcf(tmp_path / "in.vcf.gz", ["a", "b", "c"], rows, gz=True)
    raw = (tmp_path / "in.vcf.gz").read_bytes()
    (tmp_path / "in.vcf.gz").write_bytes(raw[: len(raw) // 2])
    with pytest.raises(RuntimeError):
        tavrel.convert_genotypes(src, str(tmp_path / "o.vcf"))
    assert not (tmp_path / "o.vcf").exists()


def test_stats_object(tmp_path):
    src = write_plink(tmp_path / "in", np.array([[0, 1, 2]]))
    st = tavrel.convert_genotypes(src, str(tmp_path / "o"), out_fmt="BED")
    assert list(st.as_dict()) == ["input", "out_fmt", "out", "n_samples", "n_sites_seen", "n_sites_written",
                                  "n_sites_dropped_multiallelic", "n_sites_dropped_non_snp"]
    assert st.out_fmt == "plink" and st.input == src
    with pytest.raises(AttributeError):
        st.n_samples = 3
    with pytest.raises(TypeError):
        tavrel.PyConvertStats()
    assert tavrel.PyConvertStats.__doc__ is None
    with pytest.raises(TypeError):
        tavrel.PyConvertStats.as_dict(object())


# ---- round trips with PLINK and bcftools ----------------------------------------------------------------------

@pytest.mark.skipif(not PLINK19, reason="plink1.9 not installed")
def test_round_trip_through_vcf_and_plink(tmp_path):
    subprocess.run([PLINK19, "--dummy", "30", "200", "0.05", "acgt", "--make-bed", "--out", str(tmp_path / "d")],
                   check=True, capture_output=True)
    fam0, bim0, g0 = read_plink(tmp_path / "d")
    before = allele_matrix([b[4] for b in bim0], [b[5] for b in bim0], g0)
    tavrel.convert_genotypes(str(tmp_path / "d"), str(tmp_path / "o.vcf"), maf=0)
    tavrel.convert_genotypes(str(tmp_path / "o.vcf"), str(tmp_path / "back"), maf=0)
    fam1, bim1, g1 = read_plink(tmp_path / "back")
    assert [f[1] for f in fam1] == [f.split()[1] for f in (tmp_path / "d.fam").read_text().splitlines()]
    assert (allele_matrix([b[4] for b in bim1], [b[5] for b in bim1], g1) == before).all()
    # plink reads our VCF and our fileset to the same calls
    subprocess.run([PLINK19, "--vcf", str(tmp_path / "o.vcf"), "--double-id", "--keep-allele-order", "--make-bed",
                    "--out", str(tmp_path / "p")], check=True, capture_output=True)
    _, bim2, g2 = read_plink_any(tmp_path / "p")
    assert (allele_matrix([b[4] for b in bim2], [b[5] for b in bim2], g2) == before).all()
    subprocess.run([PLINK19, "--bfile", str(tmp_path / "back"), "--make-bed", "--out", str(tmp_path / "p2")],
                   check=True, capture_output=True)
    _, bim3, g3 = read_plink_any(tmp_path / "p2")
    assert (allele_matrix([b[4] for b in bim3], [b[5] for b in bim3], g3) == before).all()


def read_plink_any(prefix):
    """read_plink for filesets written by other tools (white-space separated)."""
    from pathlib import Path
    prefix = str(prefix)
    for ext in (".fam", ".bim"):
        text = Path(prefix + ext).read_text()
        Path(prefix + ext).write_text("\n".join("\t".join(l.split()) for l in text.splitlines()) + "\n")
    return read_plink(prefix)


@pytest.mark.skipif(not BCFTOOLS, reason="bcftools not installed")
def test_bcftools_reads_our_vcf_gz(tmp_path):
    rng = np.random.default_rng(11)
    g = random_panel(rng, 4000, 6)
    src = write_plink(tmp_path / "in", g)
    tavrel.convert_genotypes(src, str(tmp_path / "o.vcf.gz"), threads=4)
    r = subprocess.run([BCFTOOLS, "view", "-H", str(tmp_path / "o.vcf.gz")], check=True, capture_output=True,
                       text=True)
    lines = r.stdout.splitlines()
    _, _, sites, geno = read_vcf(tmp_path / "o.vcf.gz")
    assert len(lines) == len(sites) == 4000
    assert [l.split("\t")[9:] for l in lines[:50]] == [calls_of(row) for row in geno[:50]]
    with gzip.open(tmp_path / "o.vcf.gz", "rt") as f:
        assert f.read().count("\n") == 4004
    # BGZF: bcftools and tabix index it, and a region query through the index finds the rows of the region.
    subprocess.run([BCFTOOLS, "index", str(tmp_path / "o.vcf.gz")], check=True, capture_output=True)
    if shutil.which("tabix"):
        subprocess.run(["tabix", "-p", "vcf", str(tmp_path / "o.vcf.gz")], check=True, capture_output=True)
    region = subprocess.run([BCFTOOLS, "view", "-H", "-r", "1:2000-2100", str(tmp_path / "o.vcf.gz")], check=True,
                            capture_output=True, text=True).stdout.splitlines()
    assert region == [l for l in lines if 2000 <= int(l.split("\t")[1]) <= 2100] and len(region) > 50
