"""Outputs of one call that name one file (one a symbolic or hard link to another) are refused before anything is
written, for every entry that writes several files: PLINK filesets, the bulk-segregant tables, bin file sets."""
import os
import re

import numpy as np
import pytest

import tavrel
from conftest import write_plink

GENO = np.array([[0, 1, 2, 1], [1, 1, 0, 2], [2, 0, 1, 0], [0, 2, 1, 1]])
BSA_HEADER = "CHROM\tPOS\tH.DP\tH.AD\tH.GQ\tL.DP\tL.AD\tL.GQ"
BSA_ARGS = dict(min_dp=0, min_gq=0, total_dp_min=0, total_dp_max=10**9, ref_allele_freq=0.0, depth_difference=10**9,
                window_mb=1.0, step_mb=0.5)
PLINK = (".bed", ".bim", ".fam")
BIN = (".bin", ".bin.site", ".bin.id")


def plink_input(d, name="a"):
    return write_plink(d / name, GENO, sample_ids=[f"{name}{k}" for k in range(GENO.shape[1])])


def bsa(d, out):
    (d / "in.tsv").write_text(f"{BSA_HEADER}\n1\t5\t20\t10,10\t50\t20\t5,15\t50\n")
    tavrel.preprocess_bsa(str(d / "in.tsv"), "H", "L", out, **BSA_ARGS)


def stream_writer(d, out):
    tavrel.PlinkStreamWriter(out, ["s0", "s1"], None)


def subset_bin(d, out):
    tavrel.rivuredo_prepare_input_bin(plink_input(d), str(d / "b.bin"))
    tavrel.rivuredo_subset_bin_samples(str(d / "b.bin"), out + ".bin", [1, 0])


# entry: (the call given its input folder and output prefix, the output suffixes in the call's order)
ENTRIES = {
    "preprocess_bsa": (bsa, ("_raw.tsv", "_smooth.tsv")),
    "convert_genotypes": (lambda d, out: tavrel.convert_genotypes(plink_input(d), out, out_fmt="plink"), PLINK),
    "merge_genotypes": (lambda d, out: tavrel.merge_genotypes([plink_input(d), plink_input(d, "b")], out), PLINK),
    "bed_prune_to_plink_rust": (lambda d, out: tavrel.bed_prune_to_plink_rust(
        plink_input(d), out, window_variants=2, step_variants=1, r2_threshold=0.5), PLINK),
    "bed_filter_to_plink_rust": (lambda d, out: tavrel.bed_filter_to_plink_rust(plink_input(d), out), PLINK),
    "bed_mmap_filter_to_plink_rust": (lambda d, out: tavrel.bed_mmap_filter_to_plink_rust(plink_input(d), out),
                                      PLINK),
    "PlinkStreamWriter": (stream_writer, PLINK),
    "rivuredo_prepare_input_bin": (lambda d, out: tavrel.rivuredo_prepare_input_bin(plink_input(d), out + ".bin"),
                                   BIN),
    "rivuredo_subset_bin_samples": (subset_bin, BIN),
}


def label(suffix):
    return "out_bin_path" if suffix == ".bin" else "output " + suffix


def snapshot(d):
    """Each name in d: the target of a link, else the file's bytes."""
    return {p.name: ("link", os.readlink(p)) if p.is_symlink() else p.read_bytes() for p in d.iterdir()}


# (entry, the output made a link, the output it names): the later output links to the earlier one, or (third
# column) the other way round; the message names the later output either way.
PAIRS = [
    ("preprocess_bsa", "_smooth.tsv", "_raw.tsv"),
    ("preprocess_bsa", "_raw.tsv", "_smooth.tsv"),
    ("convert_genotypes", ".bim", ".bed"),
    ("convert_genotypes", ".fam", ".bim"),
    ("convert_genotypes", ".bed", ".fam"),
    ("merge_genotypes", ".bim", ".bed"),
    ("merge_genotypes", ".fam", ".bim"),
    ("bed_prune_to_plink_rust", ".bim", ".bed"),
    ("bed_prune_to_plink_rust", ".fam", ".bed"),
    ("bed_filter_to_plink_rust", ".bim", ".bed"),
    ("bed_filter_to_plink_rust", ".bed", ".fam"),
    ("bed_mmap_filter_to_plink_rust", ".fam", ".bim"),
    ("PlinkStreamWriter", ".bim", ".bed"),
    ("rivuredo_prepare_input_bin", ".bin.id", ".bin"),
    ("rivuredo_prepare_input_bin", ".bin.site", ".bin.id"),
    ("rivuredo_subset_bin_samples", ".bin.site", ".bin"),
    ("rivuredo_subset_bin_samples", ".bin", ".bin.id"),
]


@pytest.mark.parametrize("link", ["symlink", "dangling symlink", "hard link"])
@pytest.mark.parametrize("entry,linked,named", PAIRS)
def test_outputs_naming_one_file_are_refused_before_writing(tmp_path, entry, linked, named, link):
    run, suffixes = ENTRIES[entry]
    inputs, out = tmp_path / "in", tmp_path / "out"
    inputs.mkdir()
    out.mkdir()
    if link != "dangling symlink":
        (out / f"o{named}").write_bytes(b"earlier " + named.encode())
    if link == "hard link":
        os.link(out / f"o{named}", out / f"o{linked}")
    else:
        os.symlink(f"o{named}", out / f"o{linked}")
    before = snapshot(out)
    later, earlier = sorted((linked, named), key=suffixes.index, reverse=True)
    message = f"{label(later)} names the same file as {label(earlier)}: {out / 'o'}{later}"
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        run(inputs, str(out / "o"))
    assert snapshot(out) == before
