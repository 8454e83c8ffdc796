"""BED filters to PLINK: bed_filter_to_plink_rust, bed_mmap_filter_to_plink_rust, bed_filter_stream_to_plink_rust."""
import mmap
import os
import shutil
import subprocess

import numpy as np
import pytest

import tavrel
from conftest import PackedCodec, run_with_file_size_limit, staged_temporaries, write_plink

FILTERS = ["select", "mmap", "stream"]


def run_filter(kind, src, out, maf=0.0, miss=1.0, het=None, model=None, **kw):
    src, out = str(src), str(out)
    if kind == "select":
        return tavrel.bed_filter_to_plink_rust(src, out, maf, miss, model=model, het_threshold=het, **kw)
    if kind == "mmap":
        return tavrel.bed_mmap_filter_to_plink_rust(src, out, maf, miss, 0.0 if het is None else het, **kw)
    return tavrel.bed_filter_stream_to_plink_rust(src, out, maf, miss, model=model, het_threshold=het)


def read_fileset(prefix):
    prefix = str(prefix)
    fam = open(prefix + ".fam").read().splitlines()
    bim = open(prefix + ".bim").read().splitlines()
    with open(prefix + ".bed", "rb") as f:
        bed = f.read()
    return fam, bim, bed


def bed_rows(bed, n, m):
    assert bed[:3] == bytes([0x6C, 0x1B, 0x01]) and len(bed) == 3 + m * ((n + 3) // 4)
    return np.frombuffer(bed[3:], np.uint8).reshape(m, (n + 3) // 4)


def reference_filter(codes, sites, ids, positions=None, candidates=None, maf=0.0, miss=1.0, het=0.02,
                     het_filter=False):
    """NumPy model of the packed filters: (FAM lines, BIM lines, output codes)."""
    positions = list(range(codes.shape[1])) if positions is None else list(positions)
    candidates = range(codes.shape[0]) if candidates is None else candidates
    maf, miss, het = (float(np.float32(v)) for v in (maf, miss, het))
    sel = codes[:, positions]
    n = len(positions)
    fam = [f"{ids[p]}\t{ids[p]}\t0\t0\t1\t-9" for p in positions]
    bim, rows = [], []
    for i in candidates:
        c = sel[i]
        nm = n - int(np.sum(c == 1))
        if 1.0 - nm / n > miss:
            continue
        flip = False
        if nm == 0:
            if maf > 0:
                continue
        else:
            h, d = int(np.sum(c == 2)), int(np.sum(c == 3))
            if het_filter and (h / nm < het or h / nm > 1 - het):
                continue
            p = (2 * d + h) / (2 * nm)
            flip = p > 0.5
            if maf > min(p, 1 - p):
                continue
        chrom, pos, a0, a1 = sites[i]
        if flip:
            a0, a1 = a1, a0
        bim.append(f"{chrom}\t{chrom}_{pos}\t0\t{pos}\t{a0}\t{a1}")
        rows.append(np.where(c == 0, 3, np.where(c == 3, 0, c)) if flip else c)
    return fam, bim, np.array(rows, dtype=np.uint8).reshape(len(rows), n)


def random_fileset(tmp_path, m, n, seed, name="src", missing=None, sites=None):
    rng = np.random.default_rng(seed)
    p = rng.uniform(0.0, 1.0, size=m)
    codes = np.choose((rng.random((m, n)) < p[:, None]).astype(int) + (rng.random((m, n)) < p[:, None]),
                      [0, 2, 3]).astype(np.uint8)
    miss = rng.uniform(0, 0.3, size=m) if missing is None else np.full(m, missing)
    codes[rng.random((m, n)) < miss[:, None]] = 1
    if sites is None:
        sites = [(str(1 + 3 * i // m), 100 + 7 * i, "A", "C") for i in range(m)]
    ids = [f"s{k}" for k in range(n)]
    # Spare pairs filled with garbage: the filters must ignore them.
    prefix = write_plink(tmp_path / name, packed=PackedCodec.pack(codes, garbage_seed=seed), n_samples=n,
                         sites=sites, sample_ids=ids)
    return prefix, codes, sites, ids


def check_output(prefix, expect, spare_code):
    fam, bim, rows = expect
    got_fam, got_bim, bed = read_fileset(prefix)
    n = len(fam)
    packed = bed_rows(bed, n, len(bim))
    assert got_fam == fam and got_bim == bim
    assert len(bim) == 0 or np.array_equal(PackedCodec.unpack(packed, n), rows)
    if n % 4 and len(bim):
        spare = packed[:, -1] >> (2 * (n % 4))
        assert np.all(spare == {0: 0, 1: (0x55 >> (2 * (n % 4)))}[spare_code])


# ---- agreement with the NumPy reference -------------------------------------------------------------------

@pytest.mark.parametrize("n", [1, 6, 37, 300])
@pytest.mark.parametrize("kind", FILTERS)
def test_filters_match_the_numpy_reference(tmp_path, kind, n):
    m = 150
    src, codes, sites, ids = random_fileset(tmp_path, m, n, seed=n)
    # The heterozygosity test (model dom; het_threshold > 0 for the mmap filter) except for a single sample,
    # whose share is always 0 or 1.
    het_filter = n > 1
    settings = dict(maf=0.1, miss=0.2, het=0.05 if het_filter else 0.0)
    if kind != "mmap":
        settings["model"] = "dom" if het_filter else "add"
    got = run_filter(kind, src, tmp_path / "out", **settings)
    expect = reference_filter(codes, sites, ids, maf=0.1, miss=0.2, het=0.05, het_filter=het_filter)
    assert len(expect[1]) > 10
    assert got[:3] == (len(expect[1]), m, n)
    check_output(tmp_path / "out", expect, 1 if kind == "stream" else 0)
    if kind == "select":
        # Every strategy over the same (sorted) samples: prefix, ordered subset, reordered.
        rng = np.random.default_rng(n + 1)
        for positions in (list(range(max(1, n // 2))), sorted(rng.choice(n, size=max(1, n // 3), replace=False)),
                          list(rng.permutation(n))[: max(1, 2 * n // 3)]):
            r = tavrel.bed_filter_to_plink_rust(str(src), str(tmp_path / "sel"), 0.1, 0.2, model="dom",
                                                het_threshold=0.05, sample_ids=[ids[p] for p in positions])
            expect = reference_filter(codes, sites, ids, positions, maf=0.1, miss=0.2, het=0.05, het_filter=True)
            assert r == (len(expect[1]), m, len(positions))
            check_output(tmp_path / "sel", expect, 0)


def test_strategies_agree_on_order_only(tmp_path):
    src, codes, sites, ids = random_fileset(tmp_path, 200, 65, seed=9)
    outs = {}
    for name, positions in {"ordered": [1, 5, 40, 64], "reordered": [5, 1, 64, 40]}.items():
        tavrel.bed_filter_to_plink_rust(str(src), str(tmp_path / name), 0.05, 0.5,
                                        sample_ids=[ids[p] for p in positions])
        outs[name] = read_fileset(tmp_path / name)
    assert outs["ordered"][1] == outs["reordered"][1]
    a = PackedCodec.unpack(bed_rows(outs["ordered"][2], 4, len(outs["ordered"][1])), 4)
    b = PackedCodec.unpack(bed_rows(outs["reordered"][2], 4, len(outs["reordered"][1])), 4)
    assert np.array_equal(a[:, [1, 0, 3, 2]], b)


def test_site_and_region_selection(tmp_path):
    sites = [(c, pos, "A", "G") for c, pos in [("1", 100), ("chr1", 200), ("Chr1", 300), (" CHR1 ", 400),
                                                ("2", 100), ("2", 250), ("X", 50)]]
    src, codes, sites, ids = random_fileset(tmp_path, len(sites), 8, seed=2, sites=sites)

    def chosen(**kw):
        written, cands, n_sel = tavrel.bed_filter_to_plink_rust(str(src), str(tmp_path / "o"), **kw)
        assert written == cands and n_sel == 8
        return [line.split("\t")[3] for line in open(tmp_path / "o.bim").read().splitlines()]

    assert chosen(chr_keys=["chr1"]) == ["100", "200", "300", "400"]
    assert chosen(chr_keys=[" 1", ""], bp_min=200, bp_max=300) == ["200", "300"]
    assert chosen(snp_sites=[("CHR1", 300), ("2", 100)]) == ["300", "100"]
    assert chosen(ranges=[("2", 200, 300), ("x", 0, 60)]) == ["250", "50"]
    assert chosen(bim_range=("1", 150, 1000)) == ["200", "300", "400"]
    assert len(chosen(chr_keys=[], snp_sites=[], ranges=[])) == 7
    with pytest.raises(RuntimeError, match="^bp_min cannot be greater than bp_max$"):
        chosen(bp_min=200, bp_max=100)


@pytest.mark.skipif(shutil.which("plink1.9") is None, reason="needs plink1.9")
def test_filters_agree_with_plink(tmp_path):
    m, n = 400, 101
    src, codes, sites, ids = random_fileset(tmp_path, m, n, seed=21)
    keep = sorted(np.random.default_rng(3).choice(n, size=80, replace=False))
    (tmp_path / "keep.txt").write_text("".join(f"f{ids[k]} {ids[k]}\n" for k in keep))
    subprocess.run(["plink1.9", "--bfile", str(src), "--keep-allele-order", "--keep", str(tmp_path / "keep.txt"),
                    "--maf", "0.047", "--geno", "0.093", "--make-bed", "--out", str(tmp_path / "pl")],
                   check=True, capture_output=True)
    pl_fam, pl_bim, pl_bed = read_fileset(tmp_path / "pl")
    pl_codes = PackedCodec.unpack(bed_rows(pl_bed, 80, len(pl_bim)), 80)

    def as_source_orientation(prefix, n_out):
        fam, bim, bed = read_fileset(prefix)
        got = PackedCodec.unpack(bed_rows(bed, n_out, len(bim)), n_out).copy()
        src_alleles = {(s[0], str(s[1])): (s[2], s[3]) for s in sites}
        for i, line in enumerate(bim):
            f = line.split("\t")
            if (f[4], f[5]) != src_alleles[(f[0], f[3])]:
                got[i] = np.where(got[i] == 0, 3, np.where(got[i] == 3, 0, got[i]))
        return [(f.split("\t")[0], f.split("\t")[3]) for f in bim], got

    pl_sites = [(line.split()[0], line.split()[3]) for line in pl_bim]
    tavrel.bed_filter_to_plink_rust(str(src), str(tmp_path / "sel"), 0.047, 0.093, sample_ids=[ids[k] for k in keep])
    out_sites, got = as_source_orientation(tmp_path / "sel", 80)
    assert out_sites == pl_sites and np.array_equal(got, pl_codes)
    assert [line.split("\t")[1] for line in read_fileset(tmp_path / "sel")[0]] == [line.split()[1] for line in pl_fam]
    # All samples: the three filters against PLINK without --keep.
    subprocess.run(["plink1.9", "--bfile", str(src), "--keep-allele-order", "--maf", "0.047", "--geno", "0.093",
                    "--make-bed", "--out", str(tmp_path / "pla")], check=True, capture_output=True)
    _, pla_bim, pla_bed = read_fileset(tmp_path / "pla")
    pla_codes = PackedCodec.unpack(bed_rows(pla_bed, n, len(pla_bim)), n)
    for kind in FILTERS:
        run_filter(kind, src, tmp_path / kind, 0.047, 0.093)
        out_sites, got = as_source_orientation(tmp_path / kind, n)
        assert out_sites == [(line.split()[0], line.split()[3]) for line in pla_bim]
        assert np.array_equal(got, pla_codes), kind


# ---- the memory-mapped filter's blocks ----------------------------------------------------------------------

@pytest.mark.parametrize("n, block_rows", [(300, 8192), (301, 200), (7, 129)])
def test_mmap_filter_parallel_and_serial_are_byte_identical(tmp_path, monkeypatch, n, block_rows):
    src, codes, sites, ids = random_fileset(tmp_path, 700, n, seed=n)
    results = []
    for parallel, pretouch in [(False, "0"), (True, "0"), (True, " YES ")]:
        monkeypatch.setenv("TAVREL_BED_MMAP_PRETOUCH", pretouch)
        out = tmp_path / f"o{parallel}{pretouch.strip()}"
        r = tavrel.bed_mmap_filter_to_plink_rust(str(src), str(out), 0.02, 0.25, 0.1, block_rows, parallel)
        results.append((r, read_fileset(out)))
    assert results[0] == results[1] == results[2]
    expect = reference_filter(codes, sites, ids, maf=0.02, miss=0.25, het=0.1, het_filter=True)
    assert results[0][0] == (len(expect[1]), 700, n, -(-700 // block_rows))
    check_output(tmp_path / "oFalse0", expect, 0)


@pytest.mark.parametrize("block_rows, blocks", [(0, 10), (4, 3), (10, 1)])
def test_mmap_filter_block_count(tmp_path, block_rows, blocks):
    src, *_ = random_fileset(tmp_path, 10, 5, seed=1)
    assert tavrel.bed_mmap_filter_to_plink_rust(str(src), str(tmp_path / "o"), block_rows=block_rows)[1:] == \
        (10, 5, blocks)


# ---- outputs ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", FILTERS)
def test_flipped_row_spare_pairs_and_empty_output(tmp_path, kind):
    # Row 0: counted-allele frequency 0.8 (flipped); row 1: frequency 0.25.
    codes = np.array([[3, 3, 3, 3, 2, 0], [0, 0, 0, 2, 2, 2]], np.uint8)
    src = write_plink(tmp_path / "src", packed=PackedCodec.pack(codes), n_samples=6,
                      sites=[("1", 10, "A", "G"), ("1", 20, "C", "T")])
    assert run_filter(kind, src, tmp_path / "o")[0] == 2
    fam, bim, bed = read_fileset(tmp_path / "o")
    assert bim == ["1\t1_10\t0\t10\tG\tA", "1\t1_20\t0\t20\tC\tT"]
    rows = bed_rows(bed, 6, 2)
    assert PackedCodec.unpack(rows, 6).tolist() == [[0, 0, 0, 0, 2, 3], [0, 0, 0, 2, 2, 2]]
    assert [r[1] >> 4 for r in rows] == ([0b0101] * 2 if kind == "stream" else [0, 0])
    assert fam[0] == "s0\ts0\t0\t0\t1\t-9"
    # No variant passes: FAM, empty BIM and a 3-byte BED.
    assert run_filter(kind, src, tmp_path / "none", maf=0.3)[0] == 0
    fam, bim, bed = read_fileset(tmp_path / "none")
    assert len(fam) == 6 and bim == [] and bed == bytes([0x6C, 0x1B, 0x01])


@pytest.mark.parametrize("kind", FILTERS)
def test_output_prefix_is_normalised_and_its_directory_created(tmp_path, monkeypatch, kind):
    src, *_ = random_fileset(tmp_path, 5, 4, seed=4)
    monkeypatch.chdir(tmp_path)
    run_filter(kind, " src.BIM ", " results/deeper/out.BED ")
    assert sorted(os.listdir(tmp_path / "results" / "deeper")) == ["out.bed", "out.bim", "out.fam"]


@pytest.mark.parametrize("kind", FILTERS)
def test_heterozygosity_switch(tmp_path, kind):
    # Heterozygous shares 1/50 (kept at 0.02), 1/100 (dropped), 99/100 (dropped), 50/100.
    def row(het, hom2):
        return [2] * het + [3] * hom2 + [0] * (100 - het - hom2)
    codes = np.array([row(1, 0)[:50] + [1] * 50, row(1, 0), row(99, 1), row(50, 10)], np.uint8)
    src = write_plink(tmp_path / "src", packed=PackedCodec.pack(codes), n_samples=100)
    on = {"select": dict(model="DOM"), "mmap": dict(het=0.02), "stream": dict(model="het")}[kind]
    assert run_filter(kind, src, tmp_path / "on", **on)[0] == 2
    assert [line.split("\t")[3] for line in read_fileset(tmp_path / "on")[1]] == ["1", "4"]
    assert run_filter(kind, src, tmp_path / "off", model="add" if kind != "mmap" else None)[0] == 4


# ---- failures ---------------------------------------------------------------------------------------------

CHECKS = [
    (dict(src="  ", out="o"), "src_prefix/out_prefix must not be empty"),
    (dict(out=".bed"), "src_prefix/out_prefix must not be empty"),
    (dict(maf=0.6), r"maf_threshold must be within \[0, 0.5\]"),
    (dict(maf=float("nan")), r"maf_threshold must be within \[0, 0.5\]"),
    (dict(miss=-0.1), r"max_missing_rate must be within \[0, 1.0\]"),
    (dict(het=0.7), r"het_threshold must be within \[0, 0.5\]"),
    (dict(het=float("nan")), r"het_threshold must be within \[0, 0.5\]"),
    (dict(model=" add"), "model must be one of: add, dom, rec, het"),
    (dict(model="additive"), "model must be one of: add, dom, rec, het"),
]


@pytest.mark.parametrize("kind", FILTERS)
@pytest.mark.parametrize("args, msg", CHECKS)
def test_argument_checks_touch_no_file(tmp_path, kind, args, msg):
    if "model" in args and kind == "mmap":
        pytest.skip("no model argument")
    args = dict(args)
    src, out = args.pop("src", str(tmp_path / "missing")), args.pop("out", str(tmp_path / "o"))
    with pytest.raises(ValueError, match=f"^{msg}$"):
        run_filter(kind, src, out, **args)
    assert os.listdir(tmp_path) == []


def test_fill_missing_is_refused_first(tmp_path):
    with pytest.raises(ValueError, match="does not support fill_missing=true$"):
        tavrel.bed_filter_to_plink_rust(str(tmp_path / "missing"), str(tmp_path / "o"), fill_missing=True)
    with pytest.raises(TypeError):
        tavrel.bed_filter_to_plink_rust("a", "b", maf_threshold=None)
    with pytest.raises(TypeError):
        tavrel.bed_filter_to_plink_rust("a", "b", sample_ids="s0")
    with pytest.raises(OverflowError):
        tavrel.bed_mmap_filter_to_plink_rust("a", "b", block_rows=-1)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("kind", FILTERS)
def test_output_naming_a_source_file_is_refused(tmp_path, monkeypatch, kind):
    src, *_ = random_fileset(tmp_path, 20, 9, seed=5)
    before = {f: (tmp_path / f).read_bytes() for f in os.listdir(tmp_path)}
    monkeypatch.chdir(tmp_path)
    os.mkdir("sub")
    os.link("src.bim", "sub/hard.bim")
    os.symlink("../src.fam", "sub/link.fam")
    for out in ("src", " ./src.bed ", str(src), "sub/../src", "sub/hard", "sub/link"):
        with pytest.raises(ValueError, match="is the same file as input"):
            run_filter(kind, src, out)
    assert {f: (tmp_path / f).read_bytes() for f in before} == before
    assert sorted(os.listdir("sub")) == ["hard.bim", "link.fam"]


@pytest.mark.parametrize("kind", FILTERS)
def test_existing_outputs_are_replaced_under_a_live_map(tmp_path, kind):
    src, *_ = random_fileset(tmp_path, 300, 16, seed=6)
    tavrel.bed_mmap_filter_to_plink_rust(str(src), str(tmp_path / "o"))
    old = (tmp_path / "o.bed").read_bytes()
    reader = tavrel.BedMmapReader(str(tmp_path / "o"))
    with open(tmp_path / "o.bed", "rb") as f:
        mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    run_filter(kind, src, tmp_path / "o", maf=0.3)
    assert mapped[:] == old and reader.read_rows_packed(0, 300).tobytes() == old[3:]
    mapped.close()
    assert len((tmp_path / "o.bed").read_bytes()) < len(old)


@pytest.mark.parametrize("kind", FILTERS)
def test_a_full_disk_keeps_the_earlier_fileset(tmp_path, kind):
    src, *_ = random_fileset(tmp_path, 400, 400, seed=8)
    run_filter(kind, src, tmp_path / "o", maf=0.45)
    before = {f: (tmp_path / f).read_bytes() for f in ("o.bed", "o.bim", "o.fam")}
    entry = {"select": "bed_filter_to_plink_rust", "mmap": "bed_mmap_filter_to_plink_rust",
             "stream": "bed_filter_stream_to_plink_rust"}[kind]
    printed = run_with_file_size_limit(f"""
        import tavrel
        try:
            tavrel.{entry}({src!r}, {str(tmp_path / "o")!r})
        except RuntimeError as e:
            print(e)
        """, 16 * 1024)
    # The BED file outgrows the limit: no file of the fileset is published, none is left half-written.
    assert printed == f"{tmp_path / 'o.bed'}: File too large (os error 27)\n"
    assert {f: (tmp_path / f).read_bytes() for f in before} == before
    assert staged_temporaries(tmp_path) == []


@pytest.mark.parametrize("kind", FILTERS)
def test_outputs_are_replaced_through_links(tmp_path, kind):
    src, *_ = random_fileset(tmp_path, 30, 8, seed=9)
    run_filter(kind, src, tmp_path / "ref")
    os.mkdir(tmp_path / "elsewhere")
    for ext in (".bed", ".fam"):
        (tmp_path / "elsewhere" / ("real" + ext)).write_bytes(b"earlier")
        os.symlink(tmp_path / "elsewhere" / ("real" + ext), tmp_path / ("o" + ext))
    run_filter(kind, src, tmp_path / "o")
    for ext in (".bed", ".fam"):
        assert os.path.islink(tmp_path / ("o" + ext))
        assert (tmp_path / "elsewhere" / ("real" + ext)).read_bytes() == (tmp_path / ("ref" + ext)).read_bytes()
    assert staged_temporaries(tmp_path) == [] and staged_temporaries(tmp_path / "elsewhere") == []


def test_engine_failures(tmp_path):
    src, codes, sites, ids = random_fileset(tmp_path, 6, 10, seed=7)
    with pytest.raises(RuntimeError, match="^sample id not found: nobody$"):
        tavrel.bed_filter_to_plink_rust(str(src), str(tmp_path / "o"), sample_ids=["s1", "nobody"])
    with pytest.raises(RuntimeError, match="^sample_ids is empty$"):
        tavrel.bed_filter_to_plink_rust(str(src), str(tmp_path / "o"), sample_ids=[])
    # A BED one byte short fails when the source is opened, before any output exists.
    bed = (tmp_path / "src.bed").read_bytes()
    (tmp_path / "src.bed").write_bytes(bed[:-1])
    for kind in FILTERS:
        with pytest.raises(RuntimeError, match="payload"):
            run_filter(kind, src, tmp_path / "short")
    assert list(tmp_path.glob("short*")) == []
    (tmp_path / "src.bed").write_bytes(bytes([0x6C, 0x1B, 0x00]) + bed[3:])
    for kind in FILTERS:
        with pytest.raises(RuntimeError, match="(?i)only SNP-major BED"):
            run_filter(kind, src, tmp_path / "o")
    (tmp_path / "src.bed").write_bytes(bed)
    with open(tmp_path / "src.fam", "a") as f:
        f.write("fx x 0 0 1 -9\nfy y 0 0 1 -9\nfz z 0 0 1 -9\n")
    # 13 FAM lines: rows of 4 bytes no longer divide the 18-byte payload.
    with pytest.raises(RuntimeError, match="invalid BED payload length 18, bytes_per_snp=4$"):
        tavrel.bed_mmap_filter_to_plink_rust(str(src), str(tmp_path / "o"))
    with pytest.raises(RuntimeError):
        tavrel.bed_filter_stream_to_plink_rust(str(tmp_path / "absent"), str(tmp_path / "o"))
