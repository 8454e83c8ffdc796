"""load_gwas_triplet_fast: association tables read back (plain and gzip) against a pandas reading, the header
search, the row filters and the failures."""
import gzip
import io
import math
import re

import numpy as np
import pytest

import tavrel

pd = pytest.importorskip("pandas")

CANDS = (["CHR", "chrom"], ["bp", "pos"], ["P", "pwald"])
NO_HEADER = "Cannot detect required columns (chrom/pos/pvalue) from header."
NO_ROWS = "No valid SNP rows after filtering (pos/pvalue)."


def exactly(msg):
    return "^" + re.escape(msg) + "$"


def pandas_reference(text):
    """The three lists by pandas: every field as text, then the loader's filters."""
    df = pd.read_csv(io.StringIO(text), sep="\t", dtype=str, keep_default_na=False)
    chrom = df["chrom"].str.strip()
    pos = pd.to_numeric(df["pos"], errors="coerce")
    p = pd.to_numeric(df["pwald"], errors="coerce")
    keep = (chrom != "") & np.isfinite(pos) & (p > 0) & (p <= 1)
    return list(chrom[keep]), [float(v) for v in pos[keep]], [float(v) for v in p[keep]]


@pytest.fixture
def scan_table(tmp_path, packed_codec):
    """A table of the packed linear-model scan (one all-missing row gives NaN p-values), with rows appended that
    the filters reject or keep at their edges."""
    m, n = 30, 24
    rng = np.random.default_rng(5)
    codes = packed_codec.random_codes(m, n, 5)
    codes[1] = 0
    y = rng.normal(size=n)
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    chrom = [f"{1 + i % 3}" for i in range(m)]
    out = tmp_path / "scan.tsv"
    tavrel.glmf32_packed_assoc_to_tsv(y, x, None, packed_codec.pack(codes), n, rng.random(m) < 0.5,
                                      rng.uniform(0, 0.5, m).astype(np.float32), chrom, list(range(100, 100 + m)),
                                      ["A"] * m, ["G"] * m, str(out))
    text = out.read_text()
    assert "\tNaN\t" in text
    extra = ["X\tNA\tA\tG\t0.1\t0\t0\t0.5\t0.5", "X\tinf\tA\tG\t0.1\t0\t0\t0.5\t0.5",
             "X\t7\tA\tG\t0.1\t0\t0\t0\t0.5", "X\t8\tA\tG\t0.1\t0\t0\t1.5\t0.5", "X\t9\tA\tG\t0.1\t0\t0\t1\t0.5",
             "X\t10\tA\tG\t0.1\t0\t0\t-0.5\t0.5", "X\t11\tA\tG\t0.1\t0\t0\t1e-320\t0.5",
             "\t12\tA\tG\t0.1\t0\t0\t0.5\t0.5", "Y\t1.5e3\tA\tG\t0.1\t0\t0\t NA \t0.5"]
    return text + "\n".join(extra) + "\n"


def variants(text):
    lines = text.splitlines(keepends=True)
    half = len(lines) // 2
    return {
        "plain.tsv": text.encode(),
        "two_members.GZ": gzip.compress("".join(lines[:half]).encode()) + gzip.compress("".join(lines[half:]).encode()),
        "bom.tsv": b"\xef\xbb\xbf" + text.encode(),
        "quoted.tsv": text.replace("chrom\tpos", "\"chrom\"\t'pos'", 1).encode(),
        "meta.tsv": ("##fileformat=assoc\n##source=scan\n\nfree text line\nchr\tbp2\tp2\n" + text).encode(),
        "crlf.tsv": text.replace("\n", "\r\n").encode(),
        "cr_runs.gz": gzip.compress(text.replace("\n", "\r\r\n").encode()),
    }


def test_tables_match_pandas(tmp_path, scan_table):
    expect = pandas_reference(scan_table)
    assert len(expect[0]) == 30 - 1 + 2 and expect[2][-1] == 1e-320
    names = {"bom.tsv": "\ufeffchrom", "quoted.tsv": "\"chrom\""}
    for name, data in variants(scan_table).items():
        path = tmp_path / name
        path.write_bytes(data)
        chrom, pos, p, c, q, pc = tavrel.load_gwas_triplet_fast(str(path), *CANDS)
        assert (chrom, pos, p) == expect, name
        assert (c, pc) == (names.get(name, "chrom"), "pwald"), name
        assert q == ("'pos'" if name == "quoted.tsv" else "pos")
        assert all(type(v) is float for v in pos + p)


def test_header_search_and_splitting(tmp_path):
    cases = [
        # Earlier candidate wins over the earlier column; the same column may serve two lists.
        ("P\tCHR\tBP\tpval\n1\t2\t3\t0.5\n", (["chr"], ["bp"], ["pval", "p"]), (["2"], [3.0], [0.5]), "pval"),
        ("CHR\tBP\tP\n1\t2\t0.25\n", (["chr"], ["p"], ["p"]), (["1"], [0.25], [0.25]), "P"),
        # A tab makes the line tab-separated: the commas stay inside fields.
        ("CHR,x\tBP\tP\n1,y\t5\t0.5\n", (["chr,x"], ["bp"], ["p"]), (["1,y"], [5.0], [0.5]), "P"),
        ("CHR,BP,P\n 1 ,, 0.5\n2, 3 ,0.5,\n", (["chr"], ["bp"], ["p"]), (["2"], [3.0], [0.5]), "P"),
        # Runs of white space (a no-break space included) delimit; the header follows a non-matching line.
        ("a b c\nCHR \u00a0BP   P\n1  2\u00a0 0.5\n", (["chr"], ["bp"], ["p"]), (["1"], [2.0], [0.5]), "P"),
        # The number grammar: hexadecimal, separators and bare points refused; signs, points and exponents kept.
        ("C\tB\tP\n1\t+.5\t5.\n2\t0x10\t0.5\n3\t1_0\t0.5\n4\t-2E1\t.5e-1\n5\t.\t0.5\n6\tnan\t0.5\n"
         "7\t1\tINFINITY\n#8\t1\t0.5\n", (["c"], ["b"], ["p"]), (["4"], [-20.0], [0.05]), "P"),
    ]
    for i, (text, cands, lists, pname) in enumerate(cases):
        path = tmp_path / f"c{i}.txt"
        path.write_text(text)
        got = tavrel.load_gwas_triplet_fast(str(path), *cands)
        assert got[:3] == lists and got[5] == pname, text
    # "+.5" parses and 5. is above 1: row 1 is rejected for its p-value, not its position.
    (tmp_path / "one.txt").write_text("C\tB\tP\n1\t+.5\t1.\n")
    assert tavrel.load_gwas_triplet_fast(str(tmp_path / "one.txt"), ["c"], ["b"], ["p"])[:3] == (["1"], [0.5], [1.0])


def test_failures(tmp_path):
    good = b"CHR\tBP\tP\n1\t2\t0.5\n" * 2000
    plain = tmp_path / "t.tsv"
    plain.write_bytes(good)
    gz = gzip.compress(good)
    (tmp_path / "named_plain.tsv").write_bytes(gz)
    (tmp_path / "cut.gz").write_bytes(gz[:len(gz) // 2])
    (tmp_path / "tail.gz").write_bytes(gz[:-4])
    (tmp_path / "bad_row.tsv").write_bytes(b"CHR\tBP\tP\n1\t2\t0.5\n\xff\t3\t0.5\n")
    for name in ["named_plain.tsv", "cut.gz", "tail.gz", "bad_row.tsv"]:
        path = str(tmp_path / name)
        with pytest.raises(RuntimeError, match="^" + re.escape(f"failed to read {path}: ")):
            tavrel.load_gwas_triplet_fast(path, ["chr"], ["bp"], ["p"])
    missing = str(tmp_path / "none.tsv")
    with pytest.raises(RuntimeError, match="^" + re.escape(f"failed to open {missing}: ") + ".+"):
        tavrel.load_gwas_triplet_fast(missing, ["chr"], ["bp"], ["p"])
    for text, cands, msg in [
        ("CHR\tBP\tP\n1\t2\t0.5\n", (["chr"], ["bp"], []), NO_HEADER),
        ("CHR\tBP\tP\n1\t2\t0.5\n", ([" chr"], ["bp"], ["p"]), NO_HEADER),
        ("##CHR\tBP\tP\nCHR\tBP\n", (["chr"], ["bp"], ["p"]), NO_HEADER),
        ("CHR\tBP\tP\n1\tNA\t0.5\n2\t3\t0\n3\t3\n\t3\t0.5\n", (["chr"], ["bp"], ["p"]), NO_ROWS),
    ]:
        (tmp_path / "m.tsv").write_text(text)
        with pytest.raises(RuntimeError, match=exactly(msg)):
            tavrel.load_gwas_triplet_fast(str(tmp_path / "m.tsv"), *cands)
    with pytest.raises(TypeError, match="p_candidates"):
        tavrel.load_gwas_triplet_fast(str(plain), ["chr"], ["bp"], "p")
    with pytest.raises(TypeError, match="path"):
        tavrel.load_gwas_triplet_fast(plain, ["chr"], ["bp"], ["p"])
