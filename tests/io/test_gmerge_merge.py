"""merge_genotypes: allele alignment and orientation, sample names, site filters and steps, the statistics, the output
rule, the chromosome order of the inputs, and merges of sample-disjoint parts against plink1.9 --merge-list and
bcftools merge."""
import math
import os
import shutil
import subprocess

import numpy as np
import pytest

import tavrel
from conftest import bgzf_members, staged_temporaries, write_plink
from gmerge_files import allele_matrix, calls_of, read_plink, read_vcf, write_vcf
from test_gfcore_formats import write_hmp

PLINK19 = shutil.which("plink1.9")
BCFTOOLS = shutil.which("bcftools")
BGZIP = shutil.which("bgzip")


def vcf(tmp_path, name, samples, rows):
    return write_vcf(tmp_path / name, samples, rows)


def data_rows(path):
    _, samples, sites, geno = read_vcf(path)
    return samples, [(s[0], s[1], s[3], s[4]) for s in sites], geno.tolist()


# ---- arguments --------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("kw,exc,msg", [
    (dict(inputs=["a.vcf"]), ValueError, "inputs must contain at least 2 items"),
    (dict(out_fmt="xml"), ValueError, "out_fmt must be one of: auto, vcf, plink"),
    (dict(maf=0.6), ValueError, "maf must be within [0, 0.5]"),
    (dict(maf=math.nan), ValueError, "maf must be within [0, 0.5]"),
    (dict(geno=1.5), ValueError, "geno must be within [0, 1]"),
    (dict(geno=-0.1), ValueError, "geno must be within [0, 1]"),
])
def test_argument_errors_before_any_file(tmp_path, kw, exc, msg):
    args = dict(inputs=[str(tmp_path / "a.vcf"), str(tmp_path / "b.vcf")], out=str(tmp_path / "m"))
    args.update(kw)
    with pytest.raises(exc) as e:
        tavrel.merge_genotypes(**args)
    assert str(e.value) == msg
    assert os.listdir(tmp_path) == []


def test_str_inputs_and_missing_input(tmp_path):
    with pytest.raises(TypeError, match="argument 'inputs'"):
        tavrel.merge_genotypes("a.vcf", str(tmp_path / "m"))
    a = vcf(tmp_path, "a.vcf", ["x"], [])
    with pytest.raises(RuntimeError, match=r"^PLINK prefix not found or missing \.bed/\.bim/\.fam: .*nope$"):
        tavrel.merge_genotypes([a, str(tmp_path / "nope")], str(tmp_path / "m"))
    assert not (tmp_path / "m.fam").exists()


# ---- alignment and orientation -----------------------------------------------------------------------------------

def test_alignment_fixture(tmp_path):
    ins = [vcf(tmp_path, "r.vcf", ["R"], [("1", 10, "C", "T", ["0/1"]), ("1", 20, "A", "T", ["0/0"])]),
           vcf(tmp_path, "c.vcf", ["C"], [("1", 10, "G", "A", ["0/0"]), ("1", 20, "T", "A", ["0/0"])]),
           vcf(tmp_path, "cs.vcf", ["CS"], [("1", 10, "A", "G", ["0/0"])]),
           vcf(tmp_path, "s.vcf", ["S"], [("1", 10, "T", "C", ["0/0"])]),
           vcf(tmp_path, "u.vcf", ["U"], [("1", 10, "C", "A", ["1/1"])])]
    st = tavrel.merge_genotypes(ins, str(tmp_path / "m.vcf"))
    samples, sites, geno = data_rows(tmp_path / "m.vcf")
    assert samples == ["R", "C", "CS", "S", "U"]
    # site 10: C/T with R 0/1; G/A (complement) 0 copies of A = 0 of T; A/G (complement, swapped) 0 copies of G = 2
    # of T; T/C (swapped) 0 copies of C = 2 of T; C/A unaligned. ALT T has frequency 5/8: flipped to REF T, ALT C.
    # site 20: A/T against T/A is a swap, not a complement: T/A 0/0 is two copies of A.
    assert sites == [("1", 10, "T", "C"), ("1", 20, "A", "T")]
    assert geno == [[1, 2, 0, 0, -9], [0, 2, -9, -9, -9]]
    assert st.per_input_present_sites == [2, 2, 1, 1, 1]
    assert st.per_input_unaligned_sites == [0, 0, 0, 0, 1]
    assert st.per_input_absent_sites == [0, 0, 1, 1, 1]
    assert (st.n_sites_written, st.n_sites_union_seen) == (2, 2)


@pytest.mark.parametrize("calls,expect_site,expect_geno", [
    # ALT frequency 0.7 among the aligned samples: REF and ALT exchanged, every dosage mirrored
    ((["1/1", "1/1", "0/1"], ["0/1", "0/0"]), ("A", "G"), [[0, 0, 1, 1, 2]]),
    # exactly 0.5: kept as the reference input has it
    ((["1/1", "0/0", "0/1"], ["0/1", "./."]), ("G", "A"), [[2, 0, 1, 1, -9]]),
])
def test_orientation(tmp_path, calls, expect_site, expect_geno):
    a = vcf(tmp_path, "a.vcf", ["a1", "a2", "a3"], [("1", 5, "G", "A", calls[0])])
    b = vcf(tmp_path, "b.vcf", ["b1", "b2"], [("1", 5, "G", "A", calls[1])])
    tavrel.merge_genotypes([a, b], str(tmp_path / "m.vcf"))
    _, sites, geno = data_rows(tmp_path / "m.vcf")
    assert sites == [("1", 5) + expect_site] and geno == expect_geno


def test_multiallelic_and_non_snp_counters(tmp_path):
    a = vcf(tmp_path, "a.vcf", ["x"], [("1", 1, "A", "G,T", ["0/1"]), ("1", 2, "AT", "A", ["0/1"]),
                                       ("1", 3, "A", "C,G", ["0/1"])])
    b = vcf(tmp_path, "b.vcf", ["y"], [("1", 1, "A", "G", ["0/0"]), ("1", 3, "A", "T,C", ["0/1"])])
    st = tavrel.merge_genotypes([a, b], str(tmp_path / "m.vcf"))
    _, sites, geno = data_rows(tmp_path / "m.vcf")
    assert sites == [("1", 1, "A", "G")] and geno == [[-9, 0]]
    assert (st.n_sites_dropped_multiallelic, st.n_sites_dropped_non_snp) == (3, 1)
    assert (st.n_sites_union_seen, st.n_sites_written) == (3, 1)
    # site 2 has a reference nowhere, site 3 neither: only site 1 counts for the per-input lists
    assert st.per_input_present_sites == [1, 1] and st.per_input_unaligned_sites == [1, 0]
    assert st.per_input_absent_sites == [0, 0]
    st = tavrel.merge_genotypes([b, a], str(tmp_path / "m2.vcf"))
    # with the SNP input first, site 1 is not counted as multiallelic
    assert (st.n_sites_dropped_multiallelic, st.n_sites_dropped_non_snp) == (2, 1)


# ---- sample names ---------------------------------------------------------------------------------------------------

def test_sample_names(tmp_path):
    a = vcf(tmp_path, "a.vcf", ["S1", "S1__dup2"], [])
    b = vcf(tmp_path, "b.vcf", ["S1"], [])
    c = vcf(tmp_path, "c.vcf", ["S1", "D9_S1", "D_S1", "D12", "d1_x"], [])
    tavrel.merge_genotypes([a, b, c], str(tmp_path / "m.vcf"))
    assert data_rows(tmp_path / "m.vcf")[0] == ["S1", "S1__dup2", "S1__dup3", "S1__dup4", "D9_S1", "D_S1", "D12",
                                                "d1_x"]
    st = tavrel.merge_genotypes([a, b, c], str(tmp_path / "m"), sample_prefix=True)
    fam = [line.split("\t") for line in (tmp_path / "m.fam").read_text().splitlines()]
    assert fam[0] == ["0", "D1_S1", "0", "0", "1", "-9"]
    assert [f[1] for f in fam] == ["D1_S1", "D1_S1__dup2", "D2_S1", "D3_S1", "D9_S1", "D3_D_S1", "D3_D12",
                                   "D3_d1_x"]
    assert st.sample_counts == [2, 1, 5] and st.n_samples_total == 8
    assert (tmp_path / "m.bed").read_bytes() == bytes([0x6C, 0x1B, 0x01]) and (tmp_path / "m.bim").read_text() == ""
    assert st.as_dict()["per_input_present_sites"] == [0, 0, 0]


def unique_names_reference(names):
    """The naming rule as written: a used name takes the first "{name}__dup{n}", n = 2, 3, ..., not used yet."""
    used, out = set(), []
    for name in names:
        if name in used:
            n = 2
            while f"{name}__dup{n}" in used:
                n += 1
            name = f"{name}__dup{n}"
        used.add(name)
        out.append(name)
    return out


@pytest.mark.parametrize("inputs", [
    [["x"] * 4, ["x", "x__dup3", "x"]],                               # a generated name given later
    [["x__dup2", "x__dup4", "x"], ["x", "x", "x", "x__dup3"]],        # gaps left by names given earlier
    [["x", "x", "x__dup2", "x__dup2"], ["x__dup2__dup2", "x__dup2"]],  # repeats of generated names
    [["x"] * 12, ["x__dup12", "x__dup02", "x", "x__dup1", "x__dup14", "x", "x"]],
    [["a", "a__dup", "a__dup2x", "a"], ["a__dup", "a__dup__dup2", "a__dup"]],
    [["__dup2", "__dup2"], ["__dup2__dup2", "__dup2"]],
])
def test_repeated_sample_names_follow_the_rule(tmp_path, inputs):
    paths = [vcf(tmp_path, f"i{k}.vcf", names, []) for k, names in enumerate(inputs)]
    tavrel.merge_genotypes(paths, str(tmp_path / "m"))
    fam = [line.split("\t")[1] for line in (tmp_path / "m.fam").read_text().splitlines()]
    assert fam == unique_names_reference([n for names in inputs for n in names])


def test_twenty_thousand_equal_sample_names(tmp_path):
    a = vcf(tmp_path, "a.vcf", ["x"] * 20000, [])
    b = vcf(tmp_path, "b.vcf", ["x", "x__dup7"], [])
    st = tavrel.merge_genotypes([a, b], str(tmp_path / "m"))
    fam = [line.split("\t")[1] for line in (tmp_path / "m.fam").read_text().splitlines()]
    assert fam == ["x"] + [f"x__dup{n}" for n in range(2, 20002)] + ["x__dup7__dup2"]
    assert st.n_samples_total == 20002


def test_sample_name_with_space_refused_for_plink(tmp_path):
    a = vcf(tmp_path, "a.vcf", ["a b"], [("1", 1, "A", "G", ["0/1"])])
    b = vcf(tmp_path, "b.vcf", ["c"], [("1", 1, "A", "G", ["0/1"])])
    with pytest.raises(ValueError, match="invalid sample id for PLINK output: 'a b'"):
        tavrel.merge_genotypes([a, b], str(tmp_path / "m"))
    assert sorted(os.listdir(tmp_path)) == ["a.vcf", "b.vcf"]


# ---- site filters and steps ---------------------------------------------------------------------------------------

def test_geno_and_maf_filters(tmp_path):
    a = vcf(tmp_path, "a.vcf", ["a1", "a2"], [("1", 1, "A", "G", ["0/1", "0/0"]), ("1", 2, "A", "G", ["0/0", "0/0"]),
                                              ("1", 3, "A", "G", ["0/1", "0/0"])])
    b = vcf(tmp_path, "b.vcf", ["b1"], [("1", 1, "A", "G", ["0/0"]), ("1", 2, "A", "G", ["0/0"])])
    st = tavrel.merge_genotypes([a, b], str(tmp_path / "m.vcf"))
    assert st.n_sites_written == 3  # defaults: monomorphic and incomplete sites are written
    st = tavrel.merge_genotypes([a, b], str(tmp_path / "m.vcf"), geno=0.0)
    assert (st.n_sites_written, st.n_sites_dropped_geno) == (2, 1)
    st = tavrel.merge_genotypes([a, b], str(tmp_path / "m.vcf"), maf=0.01)
    assert (st.n_sites_written, st.n_sites_dropped_maf) == (2, 1)
    assert [s[1] for s in data_rows(tmp_path / "m.vcf")[1]] == [1, 3]


def test_chromosome_forms_and_repeated_sites(tmp_path):
    a = vcf(tmp_path, "a.vcf", ["a"], [("chr1", 100, "A", "G", ["0/1"]), ("chr1", 200, "A", "G", ["0/1"]),
                                       ("chr1", 200, "A", "G", ["1/1"]), ("chr2", 5, "C", "T", ["0/0"])])
    b = vcf(tmp_path, "b.vcf", ["b"], [("1", 100, "A", "G", ["0/0"]), ("2", 5, "C", "T", ["0/1"]),
                                       ("X", 7, "C", "T", ["0/1"])])
    st = tavrel.merge_genotypes([a, b], str(tmp_path / "m.vcf"))
    _, sites, geno = data_rows(tmp_path / "m.vcf")
    assert sites == [("chr1", 100, "A", "G"), ("1", 100, "A", "G"), ("chr1", 200, "A", "G"), ("chr2", 5, "C", "T"),
                     ("2", 5, "C", "T"), ("X", 7, "C", "T")]
    assert geno == [[1, -9], [-9, 0], [1, -9], [0, -9], [-9, 1], [-9, 1]]
    assert (st.n_sites_union_seen, st.n_sites_written) == (7, 6)
    assert st.per_input_present_sites == [4, 3] and st.per_input_absent_sites == [3, 4]
    assert list(st.as_dict()) == ["n_inputs", "out_fmt", "out", "sample_counts", "n_samples_total",
                                  "n_sites_written", "n_sites_union_seen", "n_sites_dropped_multiallelic",
                                  "n_sites_dropped_non_snp", "n_sites_dropped_maf", "n_sites_dropped_geno",
                                  "per_input_present_sites", "per_input_unaligned_sites", "per_input_absent_sites"]
    assert st.out_fmt == "vcf" and st.n_inputs == 2
    assert tavrel.PyMergeStats.__doc__ is None
    with pytest.raises(TypeError):
        tavrel.PyMergeStats()


@pytest.mark.parametrize("prefix_a", ["", "chr"], ids=["X_vs_X", "chrX_vs_X"])
def test_numeric_chromosomes_come_before_text_ones(tmp_path, prefix_a):
    # both inputs sorted 1 then X; B has one more chr1 site, current in B while A has reached its X rows
    a = vcf(tmp_path, "a.vcf", ["A"], [(prefix_a + c, p, "A", "G", ["0/1"])
                                       for c, p in [("1", 100), ("1", 200), ("X", 100), ("X", 200), ("X", 300)]])
    b = vcf(tmp_path, "b.vcf", ["B"], [(c, p, "A", "G", ["0/1"]) for c, p in [("1", 100), ("1", 200), ("1", 300),
                                                                              ("X", 100), ("X", 200), ("X", 300)]])
    st = tavrel.merge_genotypes([a, b], str(tmp_path / "ab.vcf"))
    _, sites, geno = data_rows(tmp_path / "ab.vcf")
    if prefix_a == "":
        expect = [("1", 100, [1, 1]), ("1", 200, [1, 1]), ("1", 300, [-9, 1]),
                  ("X", 100, [1, 1]), ("X", 200, [1, 1]), ("X", 300, [1, 1])]
        absent = [1, 0]
    else:
        # chr1 and 1 share a key but are different sites; the text keys X and chrX are ordered by bytes
        expect = [("chr1", 100, [1, -9]), ("1", 100, [-9, 1]), ("chr1", 200, [1, -9]), ("1", 200, [-9, 1]),
                  ("1", 300, [-9, 1]), ("X", 100, [-9, 1]), ("X", 200, [-9, 1]), ("X", 300, [-9, 1]),
                  ("chrX", 100, [1, -9]), ("chrX", 200, [1, -9]), ("chrX", 300, [1, -9])]
        absent = [6, 5]
    assert [(s[0], s[1]) for s in sites] == [(c, p) for c, p, _ in expect]
    assert geno == [g for _, _, g in expect]
    assert (st.n_sites_written, st.n_sites_union_seen) == (len(expect), len(expect))
    assert st.per_input_absent_sites == absent


def test_inputs_listing_x_before_mt_keep_that_order(tmp_path):
    # A moves on to MT while B still has a row on X: B's X row is taken first, so the MT rows meet
    a = vcf(tmp_path, "a.vcf", ["A"], [(c, p, "A", "G", ["0/1"]) for c, p in [("1", 1), ("X", 10), ("MT", 5)]])
    b = vcf(tmp_path, "b.vcf", ["B"], [(c, p, "A", "G", ["0/1"]) for c, p in [("1", 1), ("X", 10), ("X", 20),
                                                                              ("MT", 5)]])
    st = tavrel.merge_genotypes([a, b], str(tmp_path / "m.vcf"))
    _, sites, geno = data_rows(tmp_path / "m.vcf")
    assert [s[:2] for s in sites] == [("1", 1), ("X", 10), ("X", 20), ("MT", 5)]
    assert geno == [[1, 1], [1, 1], [-9, 1], [1, 1]] and st.n_sites_union_seen == 4


def test_chromosome_key_order(tmp_path):
    # one single-row input per name, in reverse order: the steps take the rows in key order
    names = ["2", "chr10", "MT", "X", "chr1_random", "chrX"]
    ins = [vcf(tmp_path, f"i{k}.vcf", [f"s{k}"], [(c, 1, "A", "G", ["0/1"])]) for k, c in enumerate(names)][::-1]
    tavrel.merge_genotypes(ins, str(tmp_path / "m.vcf"))
    assert [s[0] for s in data_rows(tmp_path / "m.vcf")[1]] == names


def test_lines_that_are_not_utf8_are_counted_and_later_rows_merged(tmp_path):
    a = vcf(tmp_path, "a.vcf", ["a"], [("1", 1, "A", "G", ["0/1"]), "1\t2\t.\tA\tG\t.\t.\t.\tGT\t0/\udcff",
                                       ("1", 3, "A", "G", ["0/0"]), "\udce2\udc82", ("1", 4, "A", "G", ["0/0"])])
    b = vcf(tmp_path, "b.vcf", ["b"], [("1", p, "A", "G", ["0/1"]) for p in (1, 2, 3, 4)])
    st = tavrel.merge_genotypes([a, b], str(tmp_path / "m.vcf"))
    _, sites, geno = data_rows(tmp_path / "m.vcf")
    assert [s[1] for s in sites] == [1, 2, 3, 4] and geno == [[1, 1], [-9, 1], [0, 1], [0, 1]]
    # each unreadable line is a step of its own whose row fails the SNP test
    assert (st.n_sites_union_seen, st.n_sites_dropped_non_snp, st.n_sites_written) == (6, 2, 4)
    assert st.per_input_present_sites == [3, 4] and st.per_input_absent_sites == [1, 0]


def test_shifted_vcf_rows_fail_instead_of_writing(tmp_path):
    # one row one sample too long, the other one too short: the total length matches the output
    a = vcf(tmp_path, "a.vcf", ["a1", "a2"], ["1\t1\t.\tA\tG\t.\t.\t.\tGT\t0/1\t0/0\t1/1"])
    b = vcf(tmp_path, "b.vcf", ["b1", "b2"], ["1\t1\t.\tA\tG\t.\t.\t.\tGT\t0/1"])
    for out, msg in [("m.vcf", "VCF"), ("m", "PLINK")]:
        with pytest.raises(RuntimeError, match=f"^Internal error: {msg} row length mismatch$"):
            tavrel.merge_genotypes([a, b], str(tmp_path / out))
    assert sorted(os.listdir(tmp_path)) == ["a.vcf", "b.vcf"]


def test_output_naming_an_input_refused(tmp_path):
    a = write_plink(tmp_path / "a", np.array([[0, 1]]))
    b = write_plink(tmp_path / "b", np.array([[1, 1]]))
    before = (tmp_path / "a.bed").read_bytes()
    os.symlink(tmp_path / "b.fam", tmp_path / "l.fam")
    for out, fmt in [(a, None), (a + ".bed", "vcf"), (str(tmp_path / "l"), None)]:
        with pytest.raises(ValueError, match="is the same file as input"):
            tavrel.merge_genotypes([a, b], out, out_fmt=fmt)
    assert (tmp_path / "a.bed").read_bytes() == before and staged_temporaries(tmp_path) == []


def test_plink_inputs_and_gzip_output(tmp_path):
    a = write_plink(tmp_path / "a", np.array([[0, 1, 2], [2, 2, 1]]), sample_ids=["p", "q", "r"],
                    sites=[("1", 10, "A", "C"), ("1", 30, "G", "T")])
    b = write_plink(tmp_path / "b", np.array([[0, 0], [1, -9]]), sample_ids=["s", "t"],
                    sites=[("1", 20, "A", "C"), ("1", 30, "T", "G")])
    st = tavrel.merge_genotypes([a, b], str(tmp_path / "m.vcf.gz"))
    tavrel.merge_genotypes([a, b], str(tmp_path / "m.vcf"))
    assert b"".join(bgzf_members((tmp_path / "m.vcf.gz").read_bytes())) == (tmp_path / "m.vcf").read_bytes()
    _, sites, geno = data_rows(tmp_path / "m.vcf.gz")
    # site 30: input b has T/G (swapped); ALT T frequency among (2,2,1 of T) and (1 of G -> 1 of T): 6/8 -> flip
    assert sites == [("1", 10, "A", "C"), ("1", 20, "A", "C"), ("1", 30, "T", "G")]
    assert geno == [[0, 1, 2, -9, -9], [-9, -9, -9, 0, 0], [0, 0, 1, 1, -9]]
    assert st.sample_counts == [3, 2]


# ---- the chromosome order of the inputs -----------------------------------------------------------------------------

ONE_ORDER = "the inputs must list chromosomes in one order"
SORTED = "an input must list each chromosome's sites together and by position, under one name at each position"
XYMT = [("X", 10), ("Y", 10), ("MT", 10)]
GRCH38 = [("chr1", 10), ("chrX", 10), ("chrY", 10), ("chrM", 10)]


def one_call_vcf(tmp_path, name, sites):
    """A one-sample VCF named after its sample, every row A/G with the call 0/1."""
    return write_vcf(tmp_path / f"{name}.vcf", [name], [(c, p, "A", "G", ["0/1"]) for c, p in sites])


# The sites of each input, and the merged site order (every call kept) or the error ({k}: the path of input k).
@pytest.mark.parametrize("inputs,expect", [
    pytest.param([XYMT, [("X", 10), ("MT", 10)]], XYMT, id="plink_order_one_input_without_Y"),
    pytest.param([GRCH38, GRCH38[:2] + GRCH38[3:]], GRCH38, id="grch38_names_one_input_without_chrY"),
    pytest.param([[("1", 300), ("1", 100), ("1", 200)], [("1", 100), ("1", 200), ("1", 300)]],
                 "input '{0}' is not sorted: site 1:100 comes after 1:300; " + SORTED, id="positions_not_sorted"),
    pytest.param([[("X", 10), ("MT", 10)], [("MT", 10), ("X", 10)]],
                 "inputs '{0}' and '{1}' order chromosomes differently ('{0}' lists X before MT, '{1}' lists MT "
                 "before X); " + ONE_ORDER, id="conflicting_orders"),
    pytest.param([[(c, 1) for c in ["1", "10", "11", "2", "3"]], [(c, 1) for c in ["1", "2", "3", "10", "11"]]],
                 "inputs '{0}' and '{1}' order chromosomes differently ('{0}' lists 11 before 2, '{1}' lists 2 "
                 "before 11); " + ONE_ORDER, id="text_order_against_natural_order"),
    pytest.param([[("1", 1), ("2", 1)], [("2", 1), ("3", 1)], [("3", 1), ("1", 1)]],
                 "inputs '{0}', '{1}' and '{2}' order chromosomes in a circle ('{0}' lists 1 before 2, '{1}' lists 2 "
                 "before 3, '{2}' lists 3 before 1); " + ONE_ORDER, id="three_inputs_in_a_circle"),
    pytest.param([[("1", 10), ("2", 10), ("1", 20)], [("1", 10), ("2", 10)]],
                 "input '{0}' is not sorted: site 1:20 comes after 2:10, but the input had already left chromosome 1; "
                 + SORTED, id="chromosome_met_again"),
    # the merge would take a's 1:10 with b still on chr1:10, and b's 1:10 only after it
    pytest.param([[("1", 10)], [("chr1", 10), ("1", 10)]],
                 "input '{1}' names one site twice: 1:10 comes after chr1:10, the same position under another name "
                 "of the chromosome; " + SORTED, id="two_names_at_one_position"),
])
def test_chromosome_order_of_the_inputs(tmp_path, inputs, expect):
    paths = [one_call_vcf(tmp_path, name, sites) for name, sites in zip("abc", inputs)]
    if isinstance(expect, list):
        st = tavrel.merge_genotypes(paths, str(tmp_path / "m.vcf"))
        _, sites, geno = data_rows(tmp_path / "m.vcf")
        assert [s[:2] for s in sites] == expect
        assert geno == [[1 if site in held else -9 for held in inputs] for site in expect]
        assert st.n_sites_written == st.n_sites_union_seen == len(expect)
        return
    # refused before any output exists: the earlier outputs stay as they were, and no temporary file is left
    for out, files in [("m.vcf", ["m.vcf"]), ("m.vcf.gz", ["m.vcf.gz"]), ("m", ["m.bed", "m.bim", "m.fam"])]:
        for f in files:
            (tmp_path / f).write_bytes(b"earlier " + f.encode())
        with pytest.raises(ValueError) as e:
            tavrel.merge_genotypes(paths, str(tmp_path / out))
        assert str(e.value) == expect.format(*paths)
        assert all((tmp_path / f).read_bytes() == b"earlier " + f.encode() for f in files)
    assert staged_temporaries(tmp_path) == []


@pytest.mark.parametrize("kind", ["plink", "vcf.gz", "hmp"])
def test_chromosome_order_read_from_each_input_kind(tmp_path, kind):
    def write(name, sites):
        one = np.ones((len(sites), 1), dtype=int)
        site_rows = [(c, p, "A", "G") for c, p in sites]
        if kind == "plink":
            return write_plink(tmp_path / name, one, sites=site_rows, sample_ids=[name])
        if kind == "hmp":
            write_hmp(tmp_path / f"{name}.hmp", one, sites=site_rows, samples=[name])
            return str(tmp_path / f"{name}.hmp")
        return write_vcf(tmp_path / f"{name}.vcf.gz", [name], [(c, p, "A", "G", ["0/1"]) for c, p in sites], gz=True)

    d = one_call_vcf(tmp_path, "d", [("X", 10), ("MT", 10)])
    tavrel.merge_genotypes([write("c", XYMT), d], str(tmp_path / "m.vcf"))
    _, sites, geno = data_rows(tmp_path / "m.vcf")
    assert [s[:2] for s in sites] == XYMT and geno == [[1, 1], [1, -9], [1, 1]]
    e = write("e", [("1", 300), ("1", 100)])
    with pytest.raises(ValueError) as err:
        tavrel.merge_genotypes([e, d], str(tmp_path / "m.vcf"))
    assert str(err.value) == f"input '{e}' is not sorted: site 1:100 comes after 1:300; " + SORTED


def test_text_input_from_a_pipe_refused(tmp_path):
    # the reading of the chromosome order would take the rows a pipe hands out, leaving none for the merge (the
    # writer is another process: the merge holds the interpreter lock)
    fifo = tmp_path / "p.vcf"
    os.mkfifo(fifo)
    text = write_vcf(tmp_path / "src.vcf", ["p"], [("1", p, "A", "G", ["0/1"]) for p in range(1, 2000)])
    writer = subprocess.Popen(["sh", "-c", f"cat '{text}' > '{fifo}'"], stderr=subprocess.DEVNULL)
    b = one_call_vcf(tmp_path, "b", [("1", 1)])
    try:
        with pytest.raises(ValueError) as e:
            tavrel.merge_genotypes([b, str(fifo)], str(tmp_path / "m.vcf"))
    finally:
        writer.kill()
        writer.wait()
    assert str(e.value) == (f"input '{fifo}' is not a regular file: a VCF or HapMap input is read twice, first for "
                            "its chromosome order")


# ---- against plink1.9 --merge-list and bcftools merge ---------------------------------------------------------------

def split_panel(tmp_path):
    """One panel (acgt alleles) cut into three sample-disjoint parts, each lacking some variants."""
    subprocess.run([PLINK19, "--dummy", "24", "300", "0.05", "acgt", "--make-bed", "--out", str(tmp_path / "full")],
                   check=True, capture_output=True)
    # positions from 1 (VCF tools skip position 0)
    bim = [l.split() for l in (tmp_path / "full.bim").read_text().splitlines()]
    (tmp_path / "full.bim").write_text("".join("\t".join(b[:3] + [str(int(b[3]) + 1)] + b[4:]) + "\n" for b in bim))
    rng = np.random.default_rng(5)
    fam = [l.split() for l in (tmp_path / "full.fam").read_text().splitlines()]
    parts = []
    for k in range(3):
        ids = tmp_path / f"ids{k}.txt"
        ids.write_text("".join(f"{f[0]} {f[1]}\n" for f in fam[8 * k: 8 * k + 8]))
        drop = tmp_path / f"drop{k}.txt"
        drop.write_text("".join(f"snp_{i}\n" for i in sorted(rng.choice(300, 30, replace=False))))
        subprocess.run([PLINK19, "--bfile", str(tmp_path / "full"), "--keep", str(ids), "--exclude", str(drop),
                        "--keep-allele-order", "--make-bed", "--out", str(tmp_path / f"part{k}")], check=True, capture_output=True)
        parts.append(str(tmp_path / f"part{k}"))
    return parts


def calls_by_site(chroms, positions, a0, a1, geno, samples):
    m = allele_matrix(a0, a1, geno)
    return {(c, int(p)): dict(zip(samples, m[i])) for i, (c, p) in enumerate(zip(chroms, positions))}


@pytest.mark.skipif(not PLINK19, reason="plink1.9 not installed")
def test_merge_matches_plink_merge_list(tmp_path):
    parts = split_panel(tmp_path)
    st = tavrel.merge_genotypes(parts, str(tmp_path / "ours"))
    (tmp_path / "list.txt").write_text("\n".join(parts[1:]) + "\n")
    subprocess.run([PLINK19, "--bfile", parts[0], "--merge-list", str(tmp_path / "list.txt"), "--make-bed",
                    "--out", str(tmp_path / "theirs")], check=True, capture_output=True)
    fam, bim, g = read_plink(tmp_path / "ours")
    ours = calls_by_site([b[0] for b in bim], [b[3] for b in bim], [b[4] for b in bim], [b[5] for b in bim], g,
                         [f[1] for f in fam])
    tfam = [l.split() for l in (tmp_path / "theirs.fam").read_text().splitlines()]
    tbim = [l.split() for l in (tmp_path / "theirs.bim").read_text().splitlines()]
    raw = np.frombuffer((tmp_path / "theirs.bed").read_bytes()[3:], dtype=np.uint8).reshape(len(tbim), -1)
    from conftest import unpack_bed_codes
    tg = np.array([0, -9, 1, 2])[unpack_bed_codes(raw, len(tfam))]
    # plink writes "0" for an allele it never saw; such monomorphic sites are compared through the known allele
    theirs = calls_by_site([b[0] for b in tbim], [b[3] for b in tbim], [b[4] for b in tbim], [b[5] for b in tbim], tg,
                           [f[1] for f in tfam])
    assert set(ours) == set(theirs) and st.n_sites_written == len(theirs)
    for key, calls in ours.items():
        assert {s: c for s, c in calls.items() if "0" not in c} == {s: c for s, c in theirs[key].items() if "0" not in c}


@pytest.mark.skipif(not (PLINK19 and BCFTOOLS), reason="plink1.9 or bcftools not installed")
def test_merge_matches_bcftools_merge(tmp_path):
    parts = split_panel(tmp_path)
    vcfs = []
    for k, p in enumerate(parts):
        # parts in one allele order, so that bcftools puts each site into one record
        subprocess.run([PLINK19, "--bfile", p, "--keep-allele-order", "--recode", "vcf-iid", "--out",
                        str(tmp_path / f"v{k}")], check=True, capture_output=True)
        subprocess.run([BCFTOOLS, "view", "-Oz", "-o", str(tmp_path / f"v{k}.vcf.gz"), str(tmp_path / f"v{k}.vcf")],
                       check=True, capture_output=True)
        subprocess.run([BCFTOOLS, "index", str(tmp_path / f"v{k}.vcf.gz")], check=True, capture_output=True)
        vcfs.append(str(tmp_path / f"v{k}.vcf"))
    tavrel.merge_genotypes(vcfs, str(tmp_path / "ours.vcf"))
    r = subprocess.run([BCFTOOLS, "merge", "-m", "none"] + [str(tmp_path / f"v{k}.vcf.gz") for k in range(3)],
                       check=True, capture_output=True, text=True)
    (tmp_path / "theirs.vcf").write_text(r.stdout)
    _, samples, sites, geno = read_vcf(tmp_path / "ours.vcf")
    ours = calls_by_site([s[0] for s in sites], [s[1] for s in sites], [s[3] for s in sites], [s[4] for s in sites],
                         geno, samples)
    theirs = {}
    tsamples = []
    for line in r.stdout.splitlines():
        if line.startswith("#CHROM"):
            tsamples = line.split("\t")[9:]
        elif not line.startswith("#"):
            f = line.split("\t")
            alts = f[4].split(",")
            alleles = [f[3]] + alts
            row = {}
            for s, c in zip(tsamples, f[9:]):
                gt = c.split(":")[0].replace("|", "/")
                row[s] = "" if "." in gt else "".join(sorted(alleles[int(x)] for x in gt.split("/")))
            theirs[(f[0], int(f[1]))] = row
    assert set(ours) == set(theirs)
    for key in ours:
        assert ours[key] == theirs[key], key


# ---- a split panel with X and MT sites, against the panel and plink1.9 --merge-list --------------------------------

# plink1.9 writes the human sex and mitochondrial chromosomes by their codes
PLINK_CHROM = {"23": "X", "24": "Y", "25": "XY", "26": "MT"}


# GRCh38's names of the chromosomes, by PLINK's
GRCH38_NAME = {"1": "chr1", "2": "chr2", "X": "chrX", "Y": "chrY", "MT": "chrM"}


def split_panel_with_sex_chromosomes(tmp_path, chrom_order, lacking=None, vcf=None):
    """A 24-sample panel on chromosomes 1, 2, X, Y and MT (or some of them, by PLINK's or GRCh38's names), listed in
    chrom_order, cut into three sample-disjoint PLINK parts of 8 samples. Each part lacks 30 sites, among them 2, 1
    and 0 of the last sites of the second and of the third chromosome (so that each part moves on to the next
    chromosome while another still has rows on the current one), and holds about a third of its sites with the two
    alleles in the other order (dosages mirrored); variants are named chrom:pos, as plink matches them by name. With
    lacking = (k, chrom) part k also lacks every site of chrom; vcf maps a part to ".vcf" or ".vcf.gz" (bgzipped) to
    write it also as part{k}.vcf or part{k}.vcf.gz. Returns the parts, the panel's sites, its dosages and the sites
    each part holds."""
    rng = np.random.default_rng(43)
    sizes = {"1": 120, "2": 90, "X": 60, "Y": 40, "MT": 30}
    plink_name = {v: k for k, v in GRCH38_NAME.items()}
    sites = []
    for c in chrom_order:
        for p in np.sort(rng.choice(10**6, sizes[plink_name.get(c, c)], replace=False)) + 1:
            a0, a1 = rng.choice(list("ACGT"), 2, replace=False)
            sites.append((c, int(p), str(a0), str(a1)))
    g = rng.binomial(2, rng.uniform(0.05, 0.95, len(sites))[:, None], (len(sites), 24))
    g[rng.random(g.shape) < 0.03] = -9
    parts, held = [], []
    last = [max(i for i, s in enumerate(sites) if s[0] == c) for c in chrom_order[1:3]]
    for k in range(3):
        ends = [i for e in last for i in range(e + 1 - (2 - k), e + 1)]
        rest = [i for i in range(len(sites)) if i not in ends]
        drop = ends + list(rng.choice(rest, 30 - len(ends), replace=False))
        keep = np.array([i for i in range(len(sites)) if i not in drop])
        if lacking is not None and lacking[0] == k:
            keep = np.array([i for i in keep if sites[i][0] != lacking[1]])
        swap = rng.random(len(keep)) < 0.3
        sub = g[keep, 8 * k: 8 * k + 8].copy()
        sub[swap] = np.where(sub[swap] < 0, -9, 2 - sub[swap])
        part_sites = [(c, p, a1, a0) if sw else (c, p, a0, a1) for (c, p, a0, a1), sw in
                      zip([sites[i] for i in keep], swap)]
        parts.append(write_plink(tmp_path / f"part{k}", sub, sites=part_sites,
                                 sample_ids=[f"s{j}" for j in range(8 * k, 8 * k + 8)]))
        (tmp_path / f"part{k}.bim").write_text("".join(f"{c}\t{c}:{p}\t0\t{p}\t{a0}\t{a1}\n"
                                                       for c, p, a0, a1 in part_sites))
        if vcf and k in vcf:
            path = write_vcf(tmp_path / f"part{k}.vcf", [f"s{j}" for j in range(8 * k, 8 * k + 8)],
                             [(c, p, a0, a1, calls_of(row)) for (c, p, a0, a1), row in zip(part_sites, sub)])
            if vcf[k] == ".vcf.gz":
                subprocess.run([BGZIP, "-f", path], check=True)
        held.append({sites[i][:2] for i in keep})
    return parts, sites, g, held


# the merge's own order (numeric names, then the others by bytes), and PLINK's (X = 23 before MT = 26)
PANEL_ORDERS = pytest.mark.parametrize("chrom_order", [["1", "2", "MT", "X"], ["1", "2", "X", "MT"]],
                                       ids=["key_order", "plink_order"])


def merged_plink(prefix, chrom_names=None):
    """(sites [(chrom, pos)] in file order, calls by site: sample -> sorted allele pair) of a PLINK fileset."""
    _, bim, g = read_plink(prefix)
    samples = [line.split()[1] for line in open(f"{prefix}.fam").read().splitlines()]  # plink's is space-separated
    chroms = [(chrom_names or {}).get(b[0], b[0]) for b in bim]
    positions = [int(b[3]) for b in bim]
    calls = calls_by_site(chroms, positions, [b[4] for b in bim], [b[5] for b in bim], g, samples)
    return list(zip(chroms, positions)), calls


@PANEL_ORDERS
def test_merge_of_split_panel_with_sex_chromosomes(tmp_path, chrom_order):
    parts, sites, g, held = split_panel_with_sex_chromosomes(tmp_path, chrom_order)
    st = tavrel.merge_genotypes(parts, str(tmp_path / "ours"))
    order, calls = merged_plink(tmp_path / "ours")
    union = set().union(*held)
    # the parts' own chromosome order, by position within a chromosome
    assert order == sorted(union, key=lambda s: (chrom_order.index(s[0]), s[1]))
    assert st.n_sites_written == len(union) and st.n_sites_union_seen == len(union)
    panel = calls_by_site([s[0] for s in sites], [s[1] for s in sites], [s[2] for s in sites],
                          [s[3] for s in sites], g, [f"s{j}" for j in range(24)])
    # every call is the panel's, missing exactly where the sample's part lacks the site
    for key, row in calls.items():
        assert row == {s: (c if key in held[int(s[1:]) // 8] else "") for s, c in panel[key].items()}, key


@pytest.mark.skipif(not PLINK19, reason="plink1.9 not installed")
@PANEL_ORDERS
def test_merge_of_split_panel_with_sex_chromosomes_matches_plink_merge_list(tmp_path, chrom_order):
    parts = split_panel_with_sex_chromosomes(tmp_path, chrom_order)[0]
    st = tavrel.merge_genotypes(parts, str(tmp_path / "ours"))
    (tmp_path / "list.txt").write_text("\n".join(parts[1:]) + "\n")
    subprocess.run([PLINK19, "--bfile", parts[0], "--merge-list", str(tmp_path / "list.txt"), "--make-bed",
                    "--out", str(tmp_path / "theirs")], check=True, capture_output=True)
    order, calls = merged_plink(tmp_path / "ours")
    their_order, their_calls = merged_plink(tmp_path / "theirs", PLINK_CHROM)
    # plink orders by its chromosome codes; within a chromosome both go by position
    assert [c for c, _ in their_order][::len(their_order) - 1] == ["1", "MT"]
    assert order == sorted(their_order, key=lambda s: (chrom_order.index(s[0]), s[1]))
    assert st.n_sites_written == len(order) and calls == their_calls


@pytest.mark.skipif(not (PLINK19 and BGZIP), reason="plink1.9 or bgzip not installed")
@pytest.mark.parametrize("names", ["plink", "grch38"])
def test_split_panel_one_part_without_y_matches_plink_merge_list(tmp_path, names):
    # a PLINK part, a VCF part without Y and a bgzipped VCF part, in PLINK's chromosome order (X, Y, MT)
    chrom_order = [c if names == "plink" else GRCH38_NAME[c] for c in ["1", "2", "X", "Y", "MT"]]
    parts = split_panel_with_sex_chromosomes(tmp_path, chrom_order, lacking=(1, chrom_order[3]),
                                             vcf={1: ".vcf", 2: ".vcf.gz"})[0]
    st = tavrel.merge_genotypes([parts[0], parts[1] + ".vcf", parts[2] + ".vcf.gz"], str(tmp_path / "ours"))
    (tmp_path / "list.txt").write_text("\n".join(parts[1:]) + "\n")
    subprocess.run([PLINK19, "--bfile", parts[0], "--merge-list", str(tmp_path / "list.txt"), "--make-bed",
                    "--out", str(tmp_path / "theirs")], check=True, capture_output=True)
    order, calls = merged_plink(tmp_path / "ours")
    # plink writes the chromosomes by their codes, and orders them by the codes: 1, 2, X, Y, MT
    their_order, their_calls = merged_plink(tmp_path / "theirs", dict(zip(["1", "2", "23", "24", "26"], chrom_order)))
    assert order == their_order and calls == their_calls
    assert st.n_sites_written == st.n_sites_union_seen == len(order)
