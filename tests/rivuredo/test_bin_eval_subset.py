"""Rule evaluation against NumPy and scikit-learn, and sample subsetting of bin file sets (bits, sidecars, the
checks made before anything is written, subsetting onto its own source, and the two together)."""
import numpy as np
import pytest

import tavrel
from binset import read_bin, write_bin_set

sklearn_metrics = pytest.importorskip("sklearn.metrics")


def dataset(tmp_path, rows=7, n=70, seed=0, **kw):
    rng = np.random.default_rng(seed)
    dense = (rng.random((rows, n)) < 0.7).astype(np.uint8)
    path = write_bin_set(tmp_path / "p", dense, **kw)
    return path, dense, rng


def test_eval_matches_numpy_and_sklearn(tmp_path):
    path, dense, rng = dataset(tmp_path)
    n = dense.shape[1]
    yc = rng.normal(size=n + 3)
    yb = rng.integers(0, 2, n).astype(np.float64)
    for idx in ([1], [4, 1], [1, 4, 4], [0, 2, 5]):
        rule = np.bitwise_and.reduce(dense[idx], axis=0)
        score, support, mask = tavrel.rivuredo_eval_rule_bin(path, yc[::1], idx)
        assert score == pytest.approx(abs(np.corrcoef(yc[:n], rule)[0, 1]), abs=1e-12)
        assert support == rule.sum()
        assert mask == rule.tobytes() and len(mask) == n
        score, support, mask = tavrel.rivuredo_eval_rule_bin(path, yb, idx, response=" Binary ")
        assert score == pytest.approx(sklearn_metrics.matthews_corrcoef(yb, rule), abs=1e-12)
        # indices in another order give the same result
        assert tavrel.rivuredo_eval_rule_bin(path, yb, idx[::-1], "b") == (score, support, mask)
    # strided y is copied; a rule equal to the labels scores 1, its complement -1
    ycs = np.repeat(yc, 2)[::2]
    assert tavrel.rivuredo_eval_rule_bin(path, ycs, [3])[0] == tavrel.rivuredo_eval_rule_bin(path, yc, [3])[0]
    assert tavrel.rivuredo_eval_rule_bin(path, dense[2].astype(float), [2], "binary")[0] == pytest.approx(1.0)
    assert tavrel.rivuredo_eval_rule_bin(path, 1.0 - dense[2], [2], "binary")[0] == pytest.approx(-1.0)
    ones = write_bin_set(tmp_path / "ones", np.ones((1, 5), np.uint8))
    assert tavrel.rivuredo_eval_rule_bin(ones, np.arange(5.0), [0]) == (0.0, 5, b"\x01" * 5)


def test_eval_edge_cases_and_messages(tmp_path):
    path, dense, _ = dataset(tmp_path)
    n = dense.shape[1]
    missing = str(tmp_path / "none.bin")
    assert tavrel.rivuredo_eval_rule_bin(missing, np.array([np.nan]), []) == (float("-inf"), 0, b"")
    prefix = "rivuredo::load_bin01_selected_rows_as_u64_words: "
    cases = [
        (dict(bin_path=missing, y=np.array([0.0, 2.0]), snp_indices=[0], response="binary"), ValueError,
         "binary response requires y in {0,1}; got y[1]=2"),
        (dict(bin_path=missing, y=np.array([0.0, np.inf]), snp_indices=[0]), ValueError,
         "continuous y contains non-finite value at index 1"),
        (dict(bin_path=path, y=np.zeros(n), snp_indices=[0], response="bi"), ValueError,
         "response must be 'binary' or 'continuous'"),
        (dict(bin_path=missing, y=np.zeros(3), snp_indices=[0]), RuntimeError, prefix + "failed to read " + missing),
        (dict(bin_path=path, y=np.zeros(n), snp_indices=[0, 7]), RuntimeError,
         prefix + "row index out of range: 7 (n_rows=7)"),
        (dict(bin_path=path, y=np.zeros(n - 1), snp_indices=[0]), ValueError,
         f"rivuredo_eval_rule_bin: y length={n - 1} smaller than n_samples={n}"),
    ]
    for kw, exc, msg in cases:
        with pytest.raises(exc) as e:
            tavrel.rivuredo_eval_rule_bin(**kw)
        assert str(e.value).startswith(msg), str(e.value)
    # a short y against a truncated file: the file's fault comes first
    raw = open(path, "rb").read()
    cut = tmp_path / "cut.bin"
    cut.write_bytes(raw[:-1])
    with pytest.raises(RuntimeError, match="BIN payload truncated"):
        tavrel.rivuredo_eval_rule_bin(str(cut), np.zeros(1), [0])


def test_subset_bits_and_sidecars(tmp_path):
    path, dense, _ = dataset(tmp_path, rows=4, n=5, ids=list("abcde"),
                             sites=[("1", k, "A", "C|BIN") for k in range(4)])
    q = tmp_path / "out" / "q.bin"
    assert tavrel.rivuredo_subset_bin_samples(path, str(q), [3, 3, 0]) is None
    rows, n, bits, payload = read_bin(q)
    assert (rows, n) == (4, 3) and len(payload) == 4
    np.testing.assert_array_equal(bits, dense[:, [3, 3, 0]])
    assert all(b < 8 for b in payload)
    assert (tmp_path / "out" / "q.bin.id").read_text() == "d\nd\na\n"
    assert (tmp_path / "out" / "q.bin.site").read_bytes() == (tmp_path / "p.bin.site").read_bytes()
    # a FAM source and a .bim site sidecar: a plain .bin.id and a copy under ".bim"
    (tmp_path / "fam").mkdir()
    fpath, fdense, _ = dataset(tmp_path / "fam", rows=3, n=9, seed=4, ids=[f"s{k}" for k in range(9)],
                               id_suffix=".fam", sites=[("2", k, "G", "T") for k in range(3)], site_suffix=".bim")
    r = tmp_path / "r.bin"
    tavrel.rivuredo_subset_bin_samples(fpath, str(r), list(range(8, -1, -1)))
    assert read_bin(r)[2].tolist() == fdense[:, ::-1].tolist()
    assert (tmp_path / "r.bin.id").read_text() == "".join(f"s{k}\n" for k in range(8, -1, -1))
    assert (tmp_path / "r.bim").read_bytes() == open(fpath[:-4] + ".bim", "rb").read()


def test_subset_checks_leave_nothing(tmp_path):
    path, dense, _ = dataset(tmp_path, rows=4, n=5, ids=list("abc"))
    q = tmp_path / "q.bin"
    for idx, exc, msg in [([], ValueError, "rivuredo_subset_bin_samples: sample_indices is empty"),
                          ([0, 5], ValueError, "rivuredo_subset_bin_samples: sample index out of range 5 >= 5"),
                          ([4], RuntimeError, "sample index out of range while subsetting IDs: 4 >= 3")]:
        with pytest.raises(exc) as e:
            tavrel.rivuredo_subset_bin_samples(path, str(q), idx)
        assert str(e.value) == msg
    assert sorted(p.name for p in tmp_path.iterdir()) == ["p.bin", "p.bin.id"]
    with pytest.raises(RuntimeError, match="^rivuredo_subset_bin_samples: "):
        tavrel.rivuredo_subset_bin_samples(str(tmp_path / "none.bin"), str(q), [0])
    # a malformed FAM row names its line, also after an empty line
    fam = tmp_path / "f.bin"
    write_bin_set(tmp_path / "f", dense)
    (tmp_path / "f.fam").write_text("F1 S1 0 0 1 -9\n\nlonely\n")
    with pytest.raises(RuntimeError, match=r"f\.fam:3 malformed FAM row \(need >=2 columns\)"):
        tavrel.rivuredo_subset_bin_samples(str(fam), str(q), [0])
    assert not q.exists()


def test_subset_onto_itself_and_stale_ids(tmp_path):
    path, dense, _ = dataset(tmp_path, rows=3, n=6, ids=list("uvwxyz"), sites=[("1", k, "A", "C") for k in range(3)])
    site = (tmp_path / "p.bin.site").read_bytes()
    tavrel.rivuredo_subset_bin_samples(path, path, [5, 1])
    np.testing.assert_array_equal(read_bin(path)[2], dense[:, [5, 1]])
    assert (tmp_path / "p.bin.id").read_text() == "z\nv\n"
    assert (tmp_path / "p.bin.site").read_bytes() == site
    # without source IDs an existing output .bin.id is removed; other files stay
    bare = write_bin_set(tmp_path / "bare", dense)
    (tmp_path / "o.bin.id").write_text("old\n")
    (tmp_path / "o.id").write_text("other\n")
    tavrel.rivuredo_subset_bin_samples(bare, str(tmp_path / "o.bin"), [0])
    assert not (tmp_path / "o.bin.id").exists() and (tmp_path / "o.id").exists()
    assert not [p for p in tmp_path.iterdir() if "XXX" in p.name or p.name.count(".") > 3]


def test_prepare_subset_eval_chain(tmp_path):
    rng = np.random.default_rng(9)
    n = 40
    dense = rng.integers(0, 3, (12, n)).astype(np.float32)
    # a numeric source: text matrix rows are sites, columns samples
    src = tmp_path / "g.txt"
    np.savetxt(src, dense, fmt="%d", delimiter="\t")
    (tmp_path / "g.id").write_text("".join(f"s{k}\n" for k in range(n)))
    prep = tmp_path / "prep.bin"
    got = tavrel.rivuredo_prepare_input_bin(str(src), str(prep), input_kind="txt", mode="mbin", threads=3)
    assert got[3] == n and got[2] == 3 * got[1]
    keep = [int(k) for k in rng.permutation(n)[:25]]
    sub = tmp_path / "sub.bin"
    tavrel.rivuredo_subset_bin_samples(str(prep), str(sub), keep)
    y = rng.normal(size=n)
    for idx in ([0], [1, 4], [2, 3, 5]):
        whole = tavrel.rivuredo_eval_rule_bin(str(prep), y, idx)
        part = tavrel.rivuredo_eval_rule_bin(str(sub), y[keep], idx)
        rule = np.frombuffer(whole[2], np.uint8)[keep]
        assert part[1:] == (int(rule.sum()), rule.tobytes())
        assert part[0] == pytest.approx(abs(np.corrcoef(y[keep], rule)[0, 1]) if 0 < rule.sum() < 25 else 0.0)
    assert (tmp_path / "sub.bin.id").read_text() == "".join(f"s{k}\n" for k in keep)


def test_sidecar_lookup_order(tmp_path):
    path, dense, _ = dataset(tmp_path, rows=2, n=3, sites=[("1", 1, "A", "C"), ("1", 2, "A", "C")])
    (tmp_path / "p.site.tsv").write_text("chrom\tpos\na\tb\n")
    (tmp_path / "p.fam").write_text("F a 0 0 1 -9\nF b 0 0 1 -9\nF c 0 0 1 -9\n")
    (tmp_path / "p.id").write_text("x\ny\nz\n")
    out = tmp_path / "o"
    out.mkdir()
    tavrel.rivuredo_subset_bin_samples(path, str(out / "q.bin"), [2])
    # the first existing site name wins (.site.tsv before .bin.site); .id before .fam
    assert sorted(p.name for p in out.iterdir()) == ["q.bin", "q.bin.id", "q.site.tsv"]
    assert (out / "q.bin.id").read_text() == "z\n"
    (tmp_path / "p.bin.id").write_text("u\nv\nw\n")
    tavrel.rivuredo_subset_bin_samples(path, str(out / "q.bin"), [2])
    assert (out / "q.bin.id").read_text() == "w\n"
