"""The reader classes BedChunkReader, BedMmapReader and NpyMmapReader against NumPy recomputations of the same
files."""
import os
import re
import shutil
import signal
import struct

import numpy as np
import pytest

import tavrel
from conftest import (error_after_shrinking, pack_bed_rows, ref_row_filter, run_python, unpack_bed_codes,
                      write_plink)

F32 = np.float32


# ---- NumPy references -------------------------------------------------------------------------------------------

def ref_qc_row(values, a0, a1, maf=0.0, max_missing=1.0, fill=True, het_enabled=False, het=0.02):
    """The row filter on float32 dosages (negative = missing), thresholds taken as float32. Returns the kept row
    with its alleles, or None."""
    v = np.array(values, dtype=F32)
    maf, max_missing, het = (float(F32(x)) for x in (maf, max_missing, het))
    n = v.size
    obs = v >= 0
    nm = int(obs.sum())
    s = float(v[obs].astype(np.float64).sum())
    if n == 0 or 1.0 - nm / n > max_missing:
        return None
    if nm == 0:
        if maf > 0:
            return None
        return (np.zeros_like(v) if fill else v), a0, a1
    if het_enabled:
        r = int((obs & (np.abs(v - F32(1)) < F32(1e-6))).sum()) / nm
        if het > r or r > 1.0 - het:
            return None
    p = s / (2.0 * nm)
    if p > 0.5:
        v[obs] = F32(2) - v[obs]
        a0, a1 = a1, a0
        s = 2.0 * nm - s
        p = s / (2.0 * nm)
    if maf > min(p, 1.0 - p):
        return None
    if fill:
        v[v < 0] = F32(s / nm)
    return v, a0, a1


def ref_code(v, coding):
    one = np.abs(v - F32(1)) <= F32(1e-6)
    two = np.abs(v - F32(2)) <= F32(1e-6)
    return {"add": v, "dom": (one | two).astype(F32), "rec": two.astype(F32), "het": one.astype(F32)}[coding]


def ref_prepare(v, coding):
    """Coded and centred values and the maf value of a kept row (test rows are small: the double sum is exact)."""
    c = ref_code(v, coding)
    mu = float(c.astype(np.float64).sum()) / c.size
    return (c - F32(mu)).astype(F32), F32(mu * 0.5 if coding == "add" else mu)


def ref_chunks_rows(geno, sites, samples, rows=None, prepared=None, snps_only=False, **qc):
    """The rows (values, site) a chunk reader returns, in order. geno: dosages with -9 for missing."""
    rows = range(geno.shape[0]) if rows is None else rows
    out = []
    for r in rows:
        chrom, pos, a0, a1 = sites[r]
        kept = ref_qc_row(geno[r, samples], a0, a1, **qc)
        if kept is None:
            continue
        v, a0, a1 = kept
        if prepared is None:
            out.append((v, (chrom, pos, a0, a1)))
            continue
        if snps_only and not all(a.strip().upper() in ("A", "C", "G", "T") for a in (a0, a1)):
            continue
        c, maf = ref_prepare(v, prepared)
        out.append((c, (chrom, pos, a0, a1), maf))
    return out


def site_tuple(s):
    return (s.chrom, s.pos, s.ref_allele, s.alt_allele)


def read_all(reader, chunk_size, prepared=None, snps_only=False):
    """Every chunk (geno, site tuples[, maf]) until None; checks the None repeats."""
    chunks = []
    while True:
        got = (reader.next_chunk(chunk_size) if prepared is None
               else reader.next_chunk_prepared(chunk_size, prepared, snps_only))
        if got is None:
            break
        geno = got[0]
        assert geno.dtype == F32 and geno.flags.c_contiguous and geno.shape == (len(got[1]), reader.n_samples)
        chunks.append((geno, [site_tuple(s) for s in got[1]]) + tuple(got[2:]))
    assert reader.next_chunk(chunk_size) is None
    return chunks


def assert_chunks_equal_rows(chunks, rows, chunk_size):
    """Every chunk but the last is full, and the chunks hold exactly the reference rows bit for bit."""
    assert all(len(c[1]) == chunk_size for c in chunks[:-1])
    assert sum(len(c[1]) for c in chunks) == len(rows)
    if not rows:
        return
    geno = np.concatenate([c[0] for c in chunks])
    np.testing.assert_array_equal(geno, np.stack([r[0] for r in rows]))
    assert [s for c in chunks for s in c[1]] == [r[1] for r in rows]
    if len(rows[0]) == 3:
        np.testing.assert_array_equal(np.concatenate([c[2] for c in chunks]), np.array([r[2] for r in rows], F32))


def random_fileset(tmp_path, m, n, seed=0, missing=0.1, name="g", sites=None):
    rng = np.random.default_rng(seed)
    p = rng.uniform(0.02, 0.98, size=(m, 1))
    geno = rng.binomial(2, p, size=(m, n)).astype(F32)
    geno[rng.random((m, n)) < missing] = -9
    if sites is None:
        alleles = [("A", "G"), ("C", "T"), ("a", "g"), ("AT", "G"), ("-", "A"), ("N", "A")]
        sites = [(str(1 + i % 3), 100 + 10 * i, *alleles[i % len(alleles)]) for i in range(m)]
    prefix = write_plink(tmp_path / name, geno, sites=sites, sample_ids=[f"id{k}" for k in range(n)])
    return prefix, geno, sites


# ---- BedChunkReader ---------------------------------------------------------------------------------------------

def test_sample_indices_give_columns_in_selection_order(tmp_path):
    geno = np.array([[0, 1, 2], [2, 2, 1], [1, -9, 0]], dtype=F32)
    prefix = write_plink(tmp_path / "s3", geno, sample_ids=["a", "b", "c"])
    r = tavrel.BedChunkReader(prefix, sample_indices=[2, 0], fill_missing=False)
    assert (r.n_samples, r.sample_ids, r.n_snps) == (2, ["c", "a"], 3)
    geno_chunk, sites = r.next_chunk(2)
    # row 1 has allele frequency 5/6 and is folded; row 2 is kept as read.
    np.testing.assert_array_equal(geno_chunk, [[2, 0], [1, 0]])
    assert [site_tuple(s) for s in sites] == [("1", 1, "A", "G"), ("1", 2, "G", "A")]
    geno_chunk, sites = r.next_chunk(2)
    np.testing.assert_array_equal(geno_chunk, [[0, 1]])
    assert r.next_chunk(2) is None and r.next_chunk(2) is None
    rev = tavrel.BedChunkReader(prefix, sample_indices=[2, 1, 0])
    assert rev.sample_ids == ["c", "b", "a"]
    np.testing.assert_array_equal(rev.next_chunk(1)[0], [[2, 1, 0]])


@pytest.mark.parametrize("kw, chunk", [
    ({}, 7),
    ({"maf_threshold": 0.2, "fill_missing": False}, 5),
    ({"max_missing_rate": 0.08, "sample_indices": [5, 0, 3, 11, 7]}, 4),
    ({"model": "dom", "het_threshold": 0.1, "sample_ids": ["id3", "id1", "id2", "id0"]}, 3),
    ({"model": "REC"}, 1000),
])
def test_chunks_match_the_row_filter_reference(tmp_path, kw, chunk):
    prefix, geno, sites = random_fileset(tmp_path, 60, 13)
    r = tavrel.BedChunkReader(prefix, **kw)
    samples = list(range(13))
    if "sample_indices" in kw:
        samples = kw["sample_indices"]
    if "sample_ids" in kw:
        samples = [int(s[2:]) for s in kw["sample_ids"]]
    qc = {"maf": kw.get("maf_threshold", 0.0), "max_missing": kw.get("max_missing_rate", 1.0),
          "fill": kw.get("fill_missing", True), "het_enabled": kw.get("model", "add").lower() != "add",
          "het": kw.get("het_threshold", 0.02)}
    rows = ref_chunks_rows(geno, sites, samples, **qc)
    assert 0 < len(rows)
    assert_chunks_equal_rows(read_all(r, chunk), rows, chunk)


@pytest.mark.parametrize("coding, snps_only, kw", [
    ("add", False, {}),
    (" Dom ", False, {"fill_missing": False}),
    ("rec", True, {"sample_indices": [4, 2, 9, 1]}),
    ("HET", False, {"model": "het", "maf_threshold": 0.05}),
])
def test_prepared_chunks_match_the_reference(tmp_path, coding, snps_only, kw):
    prefix, geno, sites = random_fileset(tmp_path, 48, 10, seed=3)
    samples = kw.get("sample_indices", list(range(10)))
    # Prepared rows are always imputed before coding, whatever fill_missing says: -9 never enters a mean.
    qc = {"maf": kw.get("maf_threshold", 0.0), "fill": True, "het_enabled": "model" in kw}
    rows = ref_chunks_rows(geno, sites, samples, prepared=coding.strip().lower(), snps_only=snps_only, **qc)
    assert rows
    chunks = read_all(tavrel.BedChunkReader(prefix, **kw), 6, prepared=coding, snps_only=snps_only)
    assert_chunks_equal_rows(chunks, rows, 6)
    assert all(c[2].dtype == F32 for c in chunks)


@pytest.mark.parametrize("coding, centred, maf", [
    ("rec", [-0.25, -0.25, -0.25, 0.75], 0.25),
    ("add", [-0.75, -0.75, 0.25, 1.25], 0.375),
])
def test_prepared_row_example(tmp_path, coding, centred, maf):
    prefix = write_plink(tmp_path / "one", np.array([[0, 0, 1, 2]]))
    geno, sites, mafs = tavrel.BedChunkReader(prefix).next_chunk_prepared(5, coding)
    np.testing.assert_array_equal(geno, [centred])
    assert mafs.tolist() == [maf]


def test_both_read_methods_share_one_position(tmp_path):
    prefix, geno, sites = random_fileset(tmp_path, 9, 6, missing=0.0)
    r = tavrel.BedChunkReader(prefix)
    a = r.next_chunk(4)
    b = r.next_chunk_prepared(4)
    c = r.next_chunk(4)
    assert [s.pos for s in a[1] + b[1] + c[1]] == [site[1] for site in sites]


def test_windowed_reader_gives_the_whole_file_chunk_sequence(tmp_path):
    # 4000 samples: 1000 bytes per row, windows of 1048 rows under mmap_window_mb=1 and a file of about 2.6 MiB.
    prefix, geno, _ = random_fileset(tmp_path, 2600, 4000, seed=5, missing=0.02)
    for kw, chunk in (({"maf_threshold": 0.1}, 700), ({"sample_indices": list(range(3999, -1, -3))}, 1049)):
        whole = read_all(tavrel.BedChunkReader(prefix, **kw), chunk)
        windowed = read_all(tavrel.BedChunkReader(prefix, mmap_window_mb=1, **kw), chunk)
        assert len(whole) == len(windowed) > 2
        for a, b in zip(whole, windowed):
            np.testing.assert_array_equal(a[0], b[0])
            assert a[1] == b[1]


def test_variant_selections_and_regions(tmp_path):
    sites = [("1", 100, "A", "G"), ("chr1", 200, "A", "G"), ("1", 300, "A", "G"), ("2", 100, "A", "G"),
             ("Chr2", 500, "A", "G"), ("2", 600, "A", "G"), ("1", 100, "C", "T")]
    prefix, geno, _ = random_fileset(tmp_path, len(sites), 8, missing=0.0, sites=sites)

    def positions(**kw):
        r = tavrel.BedChunkReader(prefix, **kw)
        got = read_all(r, 2)
        return r.n_snps, [(s[0], s[1]) for c in got for s in c[1]]

    assert positions(snp_indices=[5, 1, 3]) == (3, [("2", 600), ("chr1", 200), ("2", 100)])
    assert positions(snp_range=(2, 4)) == (2, [("1", 300), ("2", 100)])
    # bim_range compares chromosome names byte for byte; the region arguments compare normalised keys.
    assert positions(bim_range=("1", 100, 300)) == (3, [("1", 100), ("1", 300), ("1", 100)])
    assert positions(chr_keys=[" chr1"]) == (4, [("1", 100), ("chr1", 200), ("1", 300), ("1", 100)])
    assert positions(snp_sites=[("1", 100), ("2", 600), ("1", 100)])[0] == 5
    # a selection keeps its order and loses the indices outside the region
    assert positions(snp_indices=[5, 4, 0, 1], chr_keys=["2"], bp_min=550) == (1, [("2", 600)])
    assert positions(ranges=[("2", 100, 500), ("1", 250, 300)]) == (3, [("1", 300), ("2", 100), ("Chr2", 500)])
    assert positions(bp_min=500, bp_max=500) == (1, [("Chr2", 500)])
    assert positions(bim_range=("3", 0, 10)) == (0, [])
    assert positions(chr_keys=["chr", " "]) == (7, [(s[0], s[1]) for s in sites])


@pytest.mark.parametrize("kw, exc, msg", [
    ({"model": " dom"}, ValueError, "model must be one of: add, dom, rec, het"),
    ({"het_threshold": 0.51}, ValueError, "het_threshold must be within [0, 0.5]"),
    ({"het_threshold": -0.01}, ValueError, "het_threshold must be within [0, 0.5]"),
    ({"het_threshold": float("nan")}, ValueError, "het_threshold must be within [0, 0.5]"),
    ({"mmap_window_mb": 4, "snp_range": (0, 2)}, ValueError,
     "mmap_window_mb does not support snp_range/snp_indices/bim_range"),
    ({"mmap_window_mb": 0}, RuntimeError, "mmap_window_mb must be > 0"),
    ({"sample_ids": ["id1"], "sample_indices": [1]}, RuntimeError, "Provide only one of sample_ids or sample_indices"),
    ({"sample_indices": []}, RuntimeError, "sample_indices is empty"),
    ({"sample_indices": [0, 4]}, RuntimeError, "sample index out of range: 4"),
    ({"sample_indices": [1, 1]}, RuntimeError, "duplicate sample index: 1"),
    ({"sample_ids": []}, RuntimeError, "sample_ids is empty"),
    ({"sample_ids": ["nope"]}, RuntimeError, "sample id not found: nope"),
    ({"sample_ids": ["id2", "id2"]}, RuntimeError, "duplicate sample id: id2"),
    ({"snp_range": (0, 2), "snp_indices": [1]}, RuntimeError,
     "Provide only one of snp_range, snp_indices, bim_range, or snp_sites"),
    ({"snp_range": (5, 5)}, RuntimeError, "invalid snp_range: (5, 5)"),
    ({"snp_range": (0, 11)}, RuntimeError, "invalid snp_range: (0, 11)"),
    ({"snp_indices": []}, RuntimeError, "snp_indices is empty"),
    ({"snp_indices": [10]}, RuntimeError, "snp index out of range: 10"),
    ({"snp_indices": [3, 3]}, RuntimeError, "duplicate snp index: 3"),
    ({"bim_range": ("1", 5, 4)}, RuntimeError, "bim_range start > end"),
    ({"snp_sites": []}, RuntimeError, "snp_sites is empty"),
    ({"snp_sites": [("1", 100), ("1", 7)]}, RuntimeError, "snp site not found: (1, 7)"),
    ({"bp_min": 6, "bp_max": 5, "ranges": [("1", 10, 9)]}, RuntimeError, "bp_min cannot be greater than bp_max"),
    ({"ranges": [("1", 10, 9)]}, RuntimeError, "One range has start > end"),
])
def test_constructor_failures(tmp_path, kw, exc, msg):
    prefix, _, _ = random_fileset(tmp_path, 10, 4)
    with pytest.raises(exc) as ei:
        tavrel.BedChunkReader(prefix, **kw)
    assert str(ei.value) == msg
    if exc is ValueError:  # argument checks come before the fileset is opened
        with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
            tavrel.BedChunkReader(str(tmp_path / "missing"), **kw)


def test_constructor_accepts_and_refuses_argument_forms(tmp_path):
    prefix, _, _ = random_fileset(tmp_path, 10, 4)
    assert tavrel.BedChunkReader(prefix, model="DOM", het_threshold=0.5).n_snps == 10
    with pytest.raises(TypeError):
        tavrel.BedChunkReader(prefix, sample_ids="id1")
    with pytest.raises(TypeError):
        tavrel.BedChunkReader(prefix, snp_range=[0, 2])
    with pytest.raises(OverflowError):
        tavrel.BedChunkReader(prefix, sample_indices=[-1])
    with pytest.raises(RuntimeError, match="No such file"):
        tavrel.BedChunkReader(str(tmp_path / "missing"))
    with open(prefix + ".bim", "a") as f:
        f.write("1\tx\t0\t5\tA\tG\n")
    with pytest.raises(RuntimeError, match=r"^BED/BIM SNP count mismatch: bed=10, bim=11$"):
        tavrel.BedChunkReader(prefix)


def test_read_failures_leave_the_reader_usable(tmp_path):
    prefix, _, _ = random_fileset(tmp_path, 10, 4, missing=0.0)
    r = tavrel.BedChunkReader(prefix)
    with pytest.raises(ValueError, match=r"^chunk_size must be > 0$"):
        r.next_chunk(0)
    with pytest.raises(ValueError, match=r"^chunk_size must be > 0$"):
        r.next_chunk_prepared(0, "bad")
    with pytest.raises(ValueError, match=r"^coding must be one of: add, dom, rec, het$"):
        r.next_chunk_prepared(3, "additive")
    assert len(r.next_chunk(100)[1]) == 10
    w = tavrel.BedChunkReader(prefix, mmap_window_mb=1, snp_sites=[("1", 100)])
    for call in (lambda: w.next_chunk(5), lambda: w.next_chunk_prepared(5)):
        with pytest.raises(RuntimeError, match=r"^windowed mmap mode does not support explicit snp index selection$"):
            call()
    # a huge chunk size reserves room only for the rows that are left
    assert tavrel.BedChunkReader(prefix).next_chunk(2**60)[0].shape == (10, 4)


def test_methods_refuse_reentrant_use_of_the_object(tmp_path):
    """Argument conversion runs while the method holds its borrow of the object: a conversion that calls back into
    the same object meets the borrow."""
    prefix, _, _ = random_fileset(tmp_path, 10, 4)
    chunk_reader = tavrel.BedChunkReader(prefix)
    mmap_reader = tavrel.BedMmapReader(prefix)

    class Calls:
        def __init__(self, fn):
            self.fn = fn

        def __index__(self):
            self.fn()
            return 1

    with pytest.raises(RuntimeError, match=r"^Already mutably borrowed$"):
        chunk_reader.next_chunk(Calls(lambda: chunk_reader.n_snps))
    with pytest.raises(RuntimeError, match=r"^Already mutably borrowed$"):
        mmap_reader.seek(Calls(lambda: mmap_reader.cursor))
    with pytest.raises(RuntimeError, match=r"^Already borrowed$"):
        mmap_reader.random_rows_checksum([Calls(lambda: mmap_reader.reset())])
    # shared methods overlap
    assert mmap_reader.random_rows_checksum([Calls(lambda: mmap_reader.get_row_packed(0))]) >= 0
    assert chunk_reader.next_chunk(3) is not None and mmap_reader.cursor == 0


# ---- BedMmapReader ----------------------------------------------------------------------------------------------

def code_totals(packed, n):
    codes = unpack_bed_codes(packed, n)
    return int((codes == 1).sum()), int((codes == 2).sum()), int((codes == 3).sum())


def word_checksum(block):
    """The wrapping sum of a byte block read as little-endian 64-bit words, the last short group zero-padded."""
    b = np.frombuffer(block, dtype=np.uint8)
    b = np.concatenate([b, np.zeros(-len(b) % 8, np.uint8)])
    return int(b.view("<u8").sum(dtype=np.uint64)) if len(b) else 0


def ref_keep(packed, n, maf, max_missing, het):
    """Number of rows that pass the site rule."""
    return int(ref_row_filter(packed, n, maf, max_missing, het)[0].sum())


@pytest.fixture
def mmap_fileset(tmp_path):
    """1500 rows of 5 samples with random codes, the unused pairs of each last byte set to noise."""
    rng = np.random.default_rng(11)
    m, n = 1500, 5
    geno = rng.choice([0, 1, 2, -9], size=(m, n), p=[0.4, 0.3, 0.2, 0.1])
    packed = pack_bed_rows(geno, pad_codes=rng.integers(0, 4, size=(m, 3)))
    prefix = write_plink(tmp_path / "mm", packed=packed, n_samples=n)
    return prefix, packed, n


def test_packed_rows_equal_the_file_bytes(mmap_fileset):
    prefix, packed, n = mmap_fileset
    raw = np.fromfile(prefix + ".bed", dtype=np.uint8)[3:].reshape(-1, 2)
    np.testing.assert_array_equal(raw, packed)
    r = tavrel.BedMmapReader(prefix)
    assert (r.n_samples, r.n_snps, r.bytes_per_snp, r.cursor) == (5, 1500, 2, 0)
    row = r.get_row_packed(1499)
    assert row.dtype == np.uint8 and row.shape == (2,)
    np.testing.assert_array_equal(row, raw[1499])
    np.testing.assert_array_equal(r.read_rows_packed(2, 10**9), raw[2:])
    got = [r.next_rows_packed(600) for _ in range(4)]
    assert [g.shape for g in got] == [(600, 2), (600, 2), (300, 2), (0, 2)] and r.cursor == 1500
    np.testing.assert_array_equal(np.concatenate(got), raw)
    r.seek(1500)
    assert r.next_rows_packed(5).shape == (0, 2)
    r.reset()
    assert r.next_rows_packed(0).shape == (0, 2) and r.cursor == 0
    assert r.read_rows_packed(1500, 7).shape == (0, 2)


@pytest.mark.parametrize("block_rows", [1, 100, 8192, 0])
def test_scan_counts_equal_numpy_totals_serial_and_parallel(mmap_fileset, block_rows):
    prefix, packed, n = mmap_fileset
    r = tavrel.BedMmapReader(prefix)
    start, stop = 37, 1400
    expected = code_totals(packed[start:stop], n)
    blocks = -(-(stop - start) // max(block_rows, 1))
    for parallel in (False, True):
        r.seek(start)
        assert r.scan_rows_qc_counts(stop - start, block_rows, parallel) == expected + (stop - start, blocks)
        assert r.cursor == stop
    for parallel in (False, True):
        r.reset()
        assert r.scan_rows_filter_counts(0.1, 0.15, 0.2, 0, block_rows, parallel) == (
            ref_keep(packed, n, 0.1, 0.15, 0.2), 1500, -(-1500 // max(block_rows, 1)))
        assert r.scan_rows_filter_counts() == (0, 0, 0)
    r.reset()
    assert r.scan_rows_filter_counts(0.0, 1.0, 0.0, 0, block_rows) == (ref_keep(packed, n, 0, 1, 0), 1500,
                                                                       -(-1500 // max(block_rows, 1)))


def test_random_row_counts_and_checksums(mmap_fileset):
    prefix, packed, n = mmap_fileset
    r = tavrel.BedMmapReader(prefix)
    rng = np.random.default_rng(2)
    idx = rng.integers(0, 1500, size=700).tolist() + [3, 3]
    expected = code_totals(packed[idx], n) + (len(idx),)
    assert r.random_rows_qc_counts(idx, True) == expected == r.random_rows_qc_counts(idx, False)
    assert r.random_rows_qc_counts([]) == (0, 0, 0, 0)
    rows_sum = sum(word_checksum(packed[i].tobytes()) for i in idx) % 2**64
    assert r.random_rows_checksum(idx) == rows_sum
    assert r.scan_rows_checksum(0, 1) == (r.random_rows_checksum(range(1500)), 1500, 1500)
    r.seek(4)
    # blocks of 7 rows of 2 bytes: each block's words start at the block's first byte
    block_sums = sum(word_checksum(packed[a:a + 7].tobytes()) for a in range(4, 1500, 7)) % 2**64
    assert r.scan_rows_checksum(0, 7) == (block_sums, 1496, 214)
    assert r.cursor == 1500 and r.scan_rows_checksum() == (0, 0, 0) and r.cursor == 1500
    assert r.cursor == 1500


def test_mmap_reader_failures(mmap_fileset, tmp_path):
    prefix, packed, n = mmap_fileset
    r = tavrel.BedMmapReader(prefix)
    r.seek(10)
    cases = [
        (lambda: r.seek(1501), IndexError, "snp_index out of range: 1501 > n_snps=1500"),
        (lambda: r.get_row_packed(1500), IndexError, "snp_index out of range: 1500 >= n_snps=1500"),
        (lambda: r.random_rows_checksum([0, 1500]), IndexError, "snp_index out of range: 1500 >= n_snps=1500"),
        (lambda: r.random_rows_qc_counts([1] * 300 + [1500]), IndexError,
         "snp_index out of range: 1500 >= n_snps=1500"),
        (lambda: r.read_rows_packed(1501, 1), RuntimeError, "start_snp out of range: 1501 > n_snps=1500"),
        (lambda: r.scan_rows_filter_counts(maf_threshold=0.6), RuntimeError, "maf_threshold must be within [0, 0.5]"),
        (lambda: r.scan_rows_filter_counts(max_missing_rate=float("nan")), RuntimeError,
         "max_missing_rate must be within [0, 1.0]"),
        (lambda: r.scan_rows_filter_counts(het_threshold=-0.1), RuntimeError, "het_threshold must be within [0, 0.5]"),
    ]
    for call, exc, msg in cases:
        with pytest.raises(exc) as ei:
            call()
        assert str(ei.value) == msg
    assert r.cursor == 10


def test_mmap_reader_opening(tmp_path):
    geno = np.array([[0, 1, 2, -9, 2], [1, 1, 0, 0, 2]])
    d = tmp_path / "data"
    d.mkdir()
    prefix = write_plink(d / "x", geno)
    r = tavrel.BedMmapReader(f"  {prefix}.BED ")
    assert r.prefix == prefix and r.n_snps == 2
    bed = prefix + ".bed"

    def fails(data, msg, exc=RuntimeError):
        with open(bed, "wb") as f:
            f.write(bytes(data))
        with pytest.raises(exc) as ei:
            tavrel.BedMmapReader(prefix)
        assert str(ei.value) == msg

    fails([0x6C, 0x1B], f"{bed}: file too small for BED header")
    fails([0x6C, 0x1B, 0x00, 0, 0], f"{bed}: only SNP-major BED (0x6C 0x1B 0x01) is supported")
    fails([0x6C, 0x1B, 0x01] + [0] * 5, f"{bed}: invalid BED payload length 5, bytes_per_snp=2")
    fails([0x6C, 0x1B, 0x01] + [0] * 6, f"{bed}: BED/BIM SNP count mismatch: bed=3, bim=2")
    with pytest.raises(RuntimeError, match=r"^prefix must not be empty$"):
        tavrel.BedMmapReader(".bed")
    with pytest.raises(RuntimeError, match=r"^failed to open .*nothere\.bed: "):
        write_plink(d / "nothere", geno)
        import os
        os.remove(str(d / "nothere") + ".bed")
        tavrel.BedMmapReader(str(d / "nothere"))
    # no variants: three magic bytes and an empty BIM
    empty = write_plink(tmp_path / "e", packed=np.zeros((0, 2), np.uint8), n_samples=5)
    e = tavrel.BedMmapReader(empty)
    assert e.n_snps == 0 and e.next_rows_packed(10).shape == (0, 2)
    assert e.scan_rows_checksum() == (0, 0, 0) and e.scan_rows_qc_counts() == (0, 0, 0, 0, 0)
    assert e.scan_rows_filter_counts() == (0, 0, 0)
    with pytest.raises(RuntimeError, match=r"^maf_threshold must be within \[0, 0.5\]$"):
        e.scan_rows_filter_counts(maf_threshold=0.6)  # checked even with no row left to scan


# ---- NpyMmapReader ----------------------------------------------------------------------------------------------

def npy_bytes(header, version=(1, 0), data=b""):
    """A .npy file with the given header text (padded with spaces and a newline as NumPy writes it)."""
    h = header.encode() if isinstance(header, str) else header
    pre = 10 if version[0] == 1 else 12
    h += b" " * (-(pre + len(h) + 1) % 16) + b"\n"
    size = struct.pack("<H" if version[0] == 1 else "<I", len(h))
    return b"\x93NUMPY" + bytes(version) + size + h + data


@pytest.mark.parametrize("version", [(1, 0), (2, 0), (3, 0)])
def test_npy_reader_reads_numpy_files_chunk_by_chunk(tmp_path, version):
    a = np.random.default_rng(0).standard_normal((10, 3)).astype(F32)
    path = str(tmp_path / "a.npy")
    with open(path, "wb") as f:
        np.lib.format.write_array(f, a, version=version)
    r = tavrel.NpyMmapReader(path)
    assert (r.path, r.n_rows, r.n_cols, r.cursor) == (path, 10, 3, 0)
    got = [r.next_rows(4) for _ in range(4)]
    assert [g.shape for g in got] == [(4, 3), (4, 3), (2, 3), (0, 3)] and r.cursor == 10
    np.testing.assert_array_equal(np.concatenate(got), a)
    assert all(g.dtype == F32 and g.flags.c_contiguous for g in got)
    np.testing.assert_array_equal(r.get_row(7), a[7])
    np.testing.assert_array_equal(r.read_rows(8, 5), a[8:])
    assert r.read_rows(10, 5).shape == (0, 3) and r.cursor == 10
    r.seek(10)
    assert r.next_rows(5).shape == (0, 3)
    r.reset()
    assert r.next_rows(0).shape == (0, 3) and r.cursor == 0
    del r
    np.testing.assert_array_equal(got[0], a[:4])


def test_npy_reader_one_dimensional_and_edge_shapes(tmp_path):
    path = tmp_path / "v.npy"
    np.save(path, np.arange(5, dtype=F32))
    r = tavrel.NpyMmapReader(str(path))
    assert (r.n_rows, r.n_cols) == (5, 1)
    assert r.get_row(4).tolist() == [4.0]
    cases = {
        "(5,)": (5, 1), "( 2 , +3 )": (2, 3), "(0, 5)": (0, 5),
    }
    for shape, dims in cases.items():
        path.write_bytes(npy_bytes("{'descr': '|f4', 'fortran_order': False, 'shape': %s, }" % shape,
                                   data=bytes(4 * dims[0] * dims[1]) + b"trailing"))
        r = tavrel.NpyMmapReader(str(path))
        assert (r.n_rows, r.n_cols) == dims
    path.write_bytes(npy_bytes('{"descr": "<f4", "fortran_order": false, "shape": (1, 2)}', version=(1, 5),
                               data=struct.pack("<2f", 1.5, -2.0)))
    assert tavrel.NpyMmapReader(str(path)).get_row(0).tolist() == [1.5, -2.0]


D = "{'descr': '<f4', 'fortran_order': False, 'shape': %s, }"


@pytest.mark.parametrize("content, msg", [
    (b"\x93NUMPY\x01\x00\x00", "NPY file too small"),
    (b"\x93NUMPX\x01\x00\x00\x00", "invalid NPY magic"),
    (b"\x93NUMPY\x02\x00\x00\x00\x00", "NPY file too small for v2/v3 header"),
    (b"\x93NUMPY\x04\x00\x00\x00\x00\x00", "unsupported NPY version: 4.0"),
    (b"\x93NUMPY\x01\x00\x40\x00{}", "NPY header exceeds file size"),
    (b"\x93NUMPY\x01\x00\x00\x00", "NPY dtype is not float32"),
    (npy_bytes(b"{'descr': '<f4', \xff"), "invalid utf-8 sequence of 1 bytes from index 17"),
    (npy_bytes(b"{'descr': '<f4', \xe2\x82"), "invalid utf-8 sequence of 2 bytes from index 17"),
    (npy_bytes("{'descr': '<f8', 'fortran_order': True, 'shape': (1,), }"), "NPY dtype is not float32"),
    (npy_bytes("{'descr': '<f4', 'fortran_order': True, 'shape': (1,), }"),
     "fortran_order=True NPY is not supported"),
    (npy_bytes("{'descr': '<f4', 'fortran_order': False}"), "NPY header missing shape field"),
    (npy_bytes("{'descr': '<f4', 'shape': 3}"), "NPY header has malformed shape tuple"),
    (npy_bytes(D % "()"), "unsupported NPY shape rank: []"),
    (npy_bytes(D % "(2, 3, 4)"), "unsupported NPY shape rank: [2, 3, 4]"),
    (npy_bytes(D % "(2, -3)"), "invalid NPY shape dimension: -3"),
    (npy_bytes(D % "(2.0, 3)"), "invalid NPY shape dimension: 2.0"),
    (npy_bytes(D % "(+, 3)"), "invalid NPY shape dimension: +"),
    (npy_bytes(D % "(18446744073709551616,)"), "invalid NPY shape dimension: 18446744073709551616"),
    (npy_bytes(D % "(4611686018427387904,)"), "NPY data size overflow"),
    (npy_bytes(D % "(4611686018427387903,)"), "NPY file size overflow"),
    (npy_bytes(D % "(2, 2)", data=bytes(15)), "NPY data truncated"),
    (npy_bytes(D % "(0, 4611686018427387904)"), "NPY row byte size overflow"),
])
def test_npy_reader_refuses_bad_files(tmp_path, content, msg):
    path = tmp_path / "bad.npy"
    path.write_bytes(content)
    with pytest.raises(RuntimeError) as ei:
        tavrel.NpyMmapReader(str(path))
    assert str(ei.value) == msg


def test_npy_reader_refuses_numpy_float64_and_fortran_files(tmp_path):
    for name, arr, msg in (("f64", np.zeros((3, 2)), "NPY dtype is not float32"),
                           ("fort", np.asfortranarray(np.zeros((3, 2), F32)), "fortran_order=True NPY is not supported")):
        np.save(tmp_path / name, arr)
        with pytest.raises(RuntimeError, match=f"^{msg}$"):
            tavrel.NpyMmapReader(str(tmp_path / (name + ".npy")))
    with pytest.raises(RuntimeError, match=r"^failed to open .*missing\.npy: .*No such file"):
        tavrel.NpyMmapReader(str(tmp_path / "missing.npy"))


def test_npy_reader_index_failures_leave_the_cursor(tmp_path):
    np.save(tmp_path / "a", np.zeros((10, 3), F32))
    r = tavrel.NpyMmapReader(str(tmp_path / "a.npy"))
    r.seek(4)
    for call, exc, msg in (
        (lambda: r.seek(11), IndexError, "row_index out of range: 11 > n_rows=10"),
        (lambda: r.get_row(10), IndexError, "row_index out of range: 10 >= n_rows=10"),
        (lambda: r.read_rows(11, 5), RuntimeError, "start_row out of range: 11 > n_rows=10"),
    ):
        with pytest.raises(exc) as ei:
            call()
        assert str(ei.value) == msg
    assert r.cursor == 4
    with pytest.raises(OverflowError):
        r.seek(-1)


# ---- files that shrink under an open reader ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def shrinking_originals(tmp_path_factory):
    d = tmp_path_factory.mktemp("shrink")
    geno = np.random.default_rng(3).integers(0, 3, size=(2000, 4000))
    write_plink(d / "g", geno)
    np.save(d / "z.npy", np.zeros((4000, 300), F32))
    return d


@pytest.fixture
def shrinking_inputs(shrinking_originals, tmp_path):
    """A fresh copy of a 2 MB .bed (2000 rows of 4000 samples: 1000 bytes a row, two 1 MiB windows) and a 4.8 MB
    .npy."""
    for f in shrinking_originals.iterdir():
        shutil.copy(f, tmp_path / f.name)
    return tmp_path


CUT_100_ROWS = 3 + 1000 * 100
CUT_1500_ROWS = 3 + 1000 * 1500


@pytest.mark.parametrize("open_code, path, size, read_code", [
    ('tavrel.NpyMmapReader("z.npy")', "z.npy", 200, "r.read_rows(0, 4000)"),
    # The first page stays mapped after this cut (it reads zeros past the end): only the size check sees it.
    ('tavrel.NpyMmapReader("z.npy")', "z.npy", 200, "r.get_row(0)"),
    ('tavrel.NpyMmapReader("z.npy")', "z.npy", 0, "r.next_rows(10)"),
    ('tavrel.BedMmapReader("g")', "g.bed", CUT_100_ROWS, "r.read_rows_packed(0, 2000)"),
    ('tavrel.BedMmapReader("g")', "g.bed", CUT_100_ROWS, "r.get_row_packed(1999)"),
    # The scans and the random-row counts read the map on pool workers.
    ('tavrel.BedMmapReader("g")', "g.bed", CUT_100_ROWS, "r.scan_rows_qc_counts(0, 2000, True)"),
    ('tavrel.BedMmapReader("g")', "g.bed", CUT_100_ROWS, "r.scan_rows_filter_counts(0.01, 1.0, 0.0, 0, 2000, True)"),
    ('tavrel.BedMmapReader("g")', "g.bed", CUT_100_ROWS, "r.scan_rows_checksum()"),
    ('tavrel.BedMmapReader("g")', "g.bed", CUT_100_ROWS, "r.random_rows_qc_counts(list(range(1999, -1, -1)), True)"),
    ('tavrel.BedMmapReader("g")', "g.bed", CUT_100_ROWS, "r.random_rows_checksum([1999])"),
    ('tavrel.BedChunkReader("g")', "g.bed", CUT_100_ROWS, "r.next_chunk(2000)"),
    ('tavrel.BedChunkReader("g", sample_indices=[5, 1])', "g.bed", CUT_100_ROWS, "r.next_chunk_prepared(2000)"),
    ('tavrel.BedChunkReader("g", mmap_window_mb=1)', "g.bed", CUT_100_ROWS, "r.next_chunk(2000)"),
    # Cut inside the second window: the first window reads whole, the move to the second one meets the cut.
    ('tavrel.BedChunkReader("g", mmap_window_mb=1)', "g.bed", CUT_1500_ROWS, "[r.next_chunk(100) for _ in range(20)]"),
])
def test_a_file_shrinking_under_a_reader_is_an_error_not_a_bus_error(shrinking_inputs, open_code, path, size,
                                                                      read_code):
    got = error_after_shrinking(shrinking_inputs, open_code, path, size, read_code)
    assert got == f"RuntimeError: {path} changed size while being read"


def test_a_reader_reads_on_after_its_file_grows(shrinking_inputs):
    got = error_after_shrinking(shrinking_inputs, 'tavrel.BedMmapReader("g")', "g.bed", 3 + 1000 * 2001,
                                "assert r.scan_rows_qc_counts()[3] == 2000")
    assert got == "no error"


@pytest.mark.skipif(bool(os.environ.get("TAVREL_SANITIZE")),
                    reason="the sanitizer takes over the deliberate crash and files it as a report")
def test_a_bus_error_outside_the_module_s_maps_still_ends_the_process(tmp_path):
    # The module's fault handler passes on faults in memory it did not map: a NumPy memmap of a shrunk file still
    # ends the interpreter with SIGBUS, after a reader of the module has installed the handler.
    np.save(tmp_path / "z.npy", np.zeros((4000, 300), F32))
    code = f"""
import os, numpy as np, tavrel
r = tavrel.NpyMmapReader({str(tmp_path / "z.npy")!r})
m = np.load({str(tmp_path / "z.npy")!r}, mmap_mode="r")
os.truncate({str(tmp_path / "z.npy")!r}, 200)
print(float(m.sum()))
"""
    proc = run_python(code, check=False)
    assert proc.returncode == -signal.SIGBUS, proc.stderr

