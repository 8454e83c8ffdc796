"""The association table as GwasAssocTsvWriter writes it: the worked example, number forms (against Python's own
correctly rounded formatting), allele labels of the genetic models, checks and file errors."""
import os
import re

import numpy as np
import pytest

import tavrel
from conftest import assoc_fixed, assoc_sci, run_with_file_size_limit, staged_file, staged_temporaries

HEADER8 = "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\n"
HEADER9 = "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\tplrt\n"


def site(chrom="1", pos=1000, ref="A", alt="G"):
    return tavrel.SiteInfo(chrom, pos, ref, alt)


def write(path, model, sites, maf, results):
    w = tavrel.GwasAssocTsvWriter(str(path), model)
    n = w.write_chunk(sites, np.asarray(maf, np.float32), np.asarray(results, np.float64))
    w.close()
    return n, open(path, newline="").read()


@pytest.mark.parametrize("model, results, expect", [
    ("add", [[0.5, 0.1, 0.05]], HEADER8 + "1\t1000\tA\tG\t0.2500\t0.5000\t0.1000\t5.0000e-2\n"),
    ("dom", [[0.5, 0.1, 0.05]], HEADER8 + "1\t1000\tAA\tAG/GG\t0.2500\t0.5000\t0.1000\t5.0000e-2\n"),
    ("add", [[0.5, 0.1, 0.05, 0.001]], HEADER9 + "1\t1000\tA\tG\t0.2500\t0.5000\t0.1000\t5.0000e-2\t1.0000e-3\n"),
    ("add", [[0.5, 0.1, 0.05, 0.001, 7.0]], HEADER9 + "1\t1000\tA\tG\t0.2500\t0.5000\t0.1000\t5.0000e-2\t1.0000e-3\n"),
])
def test_worked_example(tmp_path, model, results, expect):
    n, text = write(tmp_path / "t.tsv", model, [site()], [0.25], results)
    assert n == 1
    assert text == expect


@pytest.mark.parametrize("model, ref, alt, a0, a1", [
    ("add", "A", "G", "A", "G"),
    ("dom", "A", "G", "AA", "AG/GG"),
    ("rec", "A", "G", "AG/AA", "GG"),
    ("het", "A", "G", "AA/GG", "AG"),
    (" DOM ", "AT", "A", "ATAT", "ATA/AA"),
])
def test_allele_labels(tmp_path, model, ref, alt, a0, a1):
    _, text = write(tmp_path / "t.tsv", model, [site(ref=ref, alt=alt)], [0.1], [[1, 1, 1]])
    assert text.splitlines()[1].split("\t")[2:4] == [a0, a1]


EDGE_VALUES = [0.0, -0.0, 1.0, -1.0, 0.03125, 0.09375, 0.15625, -0.03125, 123445.0, 123455.0, 1e20, -1e-5, 9.99996,
               0.000123456, 2.2250738585072014e-308, 5e-324, 1.7976931348623157e308, np.nan, np.inf, -np.inf, 0.5,
               0.00005, 0.99995, 1e-300]


def test_number_forms_match_correct_rounding(tmp_path):
    rng = np.random.default_rng(1)
    rand = np.concatenate([rng.normal(size=300) * 10.0 ** rng.integers(-8, 8, 300),
                           np.round(rng.normal(size=100), 5) + 0.00005])  # near ties
    values = np.array(EDGE_VALUES + list(rand))
    m = len(values)
    maf = np.concatenate([np.array([0.12345, 0.0, -0.0, np.nan, 0.03125], np.float32),
                          rng.random(m - 5).astype(np.float32)])
    results = np.column_stack([values, values[::-1], values, values[::-1]])
    _, text = write(tmp_path / "t.tsv", "add", [site(pos=i) for i in range(m)], maf, results)
    lines = text.splitlines()[1:]
    assert len(lines) == m
    for i, line in enumerate(lines):
        f = line.split("\t")
        assert f[4:] == [assoc_fixed(maf[i]), assoc_fixed(values[i]), assoc_fixed(values[m - 1 - i]),
                         assoc_sci(values[i]), assoc_sci(values[m - 1 - i])], i
    def field(v, col):  # the field of an edge value, found by its repr (0.0 and -0.0 differ)
        return lines[[repr(e) for e in EDGE_VALUES].index(repr(v))].split("\t")[col]

    # The forms of the table, spelled out.
    assert [field(v, 5) for v in (-0.0, 0.03125, 0.09375, -1e-5, 1e20, np.nan, -np.inf)] == [
        "-0.0000", "0.0312", "0.0938", "-0.0000", "100000000000000000000.0000", "NaN", "-inf"]
    assert [field(v, 7) for v in (0.000123456, 1.0, 0.0, 2.2250738585072014e-308, 9.99996, 123445.0, 123455.0,
                                  np.nan, np.inf)] == [
        "1.2346e-4", "1.0000e0", "0.0000e0", "2.2251e-308", "1.0000e1", "1.2344e5", "1.2346e5", "NaN", "inf"]
    assert lines[0].split("\t")[4] == "0.1235"


def test_chunks_counts_and_header_choice(tmp_path):
    path = str(tmp_path / "t.tsv")
    w = tavrel.GwasAssocTsvWriter(path)
    assert w.write_chunk([], np.zeros(5, np.float32), np.zeros((0, 1))) == 0  # no checks, no header
    assert w.write_chunk([site(), site(pos=2)], np.zeros(2, np.float32), np.ones((2, 5))) == 2
    assert w.write_chunk([site(pos=3)], np.zeros(1, np.float32), np.asfortranarray(np.ones((1, 4)))) == 1
    with pytest.raises(ValueError, match="^inconsistent results columns across chunks$"):
        w.write_chunk([site()], np.zeros(1, np.float32), np.ones((1, 3)))
    assert w.rows_written == 3
    w.flush()
    assert open(staged_file(path)).read().count("\n") == 4  # under its name only once closed
    w.close()
    w.close()
    assert w.rows_written == 3
    assert w.write_chunk([], np.zeros(1, np.float32), np.ones((1, 3))) == 0
    with pytest.raises(RuntimeError, match="^writer is closed$"):
        w.write_chunk([site()], np.zeros(1, np.float32), np.ones((1, 3)))
    with pytest.raises(RuntimeError, match="^writer is closed$"):
        w.flush()
    text = open(path).read()
    assert text.startswith(HEADER9) and text.count("\t") == 4 * 8


@pytest.mark.parametrize("kwargs, exc, msg", [
    ({"maf": np.zeros(4, np.float32)[::2]}, TypeError, "The given array is not contiguous"),
    ({"maf": np.zeros(3, np.float32)}, ValueError, "maf length mismatch: maf=3, sites=2"),
    ({"results": np.zeros((3, 3))}, ValueError, "results row mismatch: results=3, sites=2"),
    ({"results": np.zeros((2, 2))}, ValueError, "results must have at least 3 columns, got 2"),
    ({"sites": [site(), site(chrom="1\t2")]}, ValueError,
     "sites[1].chrom contains a tab, carriage return or line feed"),
    ({"sites": [site(alt="G\n"), site()]}, ValueError,
     "sites[0].alt_allele contains a tab, carriage return or line feed"),
])
def test_write_chunk_checks_come_before_any_byte(tmp_path, kwargs, exc, msg):
    path = str(tmp_path / "t.tsv")
    w = tavrel.GwasAssocTsvWriter(path)
    args = {"sites": [site(), site()], "maf": np.zeros(2, np.float32), "results": np.zeros((2, 3))}
    args.update(kwargs)
    with pytest.raises(exc, match="^" + re.escape(msg) + "$"):
        w.write_chunk(**args)
    w.close()
    assert open(path).read() == "" and w.rows_written == 0


def test_constructor_errors(tmp_path):
    with pytest.raises(ValueError, match="^genetic_model must be one of: add, dom, rec, het$"):
        tavrel.GwasAssocTsvWriter(str(tmp_path / "a.tsv"), "additive")
    assert not os.path.exists(tmp_path / "a.tsv")
    with pytest.raises(TypeError):
        tavrel.GwasAssocTsvWriter(str(tmp_path / "a.tsv"), None)
    missing = str(tmp_path / "no" / "a.tsv")
    with pytest.raises(OSError, match="^" + re.escape(f"create {missing}: No such file or directory")):
        tavrel.GwasAssocTsvWriter(missing)


@pytest.mark.skipif(not os.access("/dev/full", os.W_OK), reason="no /dev/full")
def test_full_device_errors():
    w = tavrel.GwasAssocTsvWriter("/dev/full")
    w.write_chunk([site()], np.zeros(1, np.float32), np.zeros((1, 3)))
    with pytest.raises(OSError, match="No space left on device"):
        w.flush()
    w.write_chunk([site()], np.zeros(1, np.float32), np.zeros((1, 3)))
    with pytest.raises(OSError, match="No space left on device"):
        w.close()
    w.close()  # closed for good, also after the failure
    with pytest.raises(RuntimeError, match="^writer is closed$"):
        w.flush()


# ---- the table replaces an earlier one only when complete ---------------------------------------------------------

@pytest.mark.parametrize("finish", ["close", "del"])
def test_earlier_table_stays_until_the_new_one_is_complete(tmp_path, finish):
    path = tmp_path / "t.tsv"
    path.write_text("earlier")
    w = tavrel.GwasAssocTsvWriter(str(path))
    w.write_chunk([site()], np.zeros(1, np.float32), np.ones((1, 3)))
    w.flush()
    assert path.read_text() == "earlier" and len(staged_temporaries(tmp_path)) == 1
    if finish == "close":
        w.close()
    else:
        del w  # a writer never closed is finished with its buffer written out, as ever
    assert path.read_text().startswith(HEADER8) and os.listdir(tmp_path) == ["t.tsv"]


def test_a_full_disk_keeps_the_earlier_table(tmp_path):
    path = tmp_path / "t.tsv"
    path.write_text("earlier")
    out = run_with_file_size_limit(f"""
        import numpy as np, tavrel
        w = tavrel.GwasAssocTsvWriter({str(path)!r})
        sites = [tavrel.SiteInfo("1", i, "A", "G") for i in range(5000)]
        w.write_chunk(sites, np.zeros(5000, np.float32), np.ones((5000, 3)))
        for call in (w.flush, w.close):
            try:
                call()
            except OSError as e:
                print(call.__name__, e)
        """, 16 * 1024)
    assert out.splitlines() == ["flush File too large (os error 27)", "close File too large (os error 27)"]
    assert path.read_text() == "earlier" and staged_temporaries(tmp_path) == []
