"""Small VCF and PLINK readers and writers for the merge and conversion tests (NumPy references, independent of the
module)."""
import gzip
from pathlib import Path

import numpy as np

from conftest import unpack_bed_codes

_GT = {"0/0": 0, "0|0": 0, "0/1": 1, "1/0": 1, "0|1": 1, "1|0": 1, "1/1": 2, "1|1": 2}


def write_vcf(path, samples, rows, gz=False):
    """rows: (chrom, pos, ref, alt, [call texts]) or a full data line (str)."""
    lines = ["##fileformat=VCFv4.2", "\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO",
                                                 "FORMAT"] + list(samples))]
    for r in rows:
        if isinstance(r, str):
            lines.append(r)
        else:
            chrom, pos, ref, alt, calls = r
            lines.append("\t".join([str(chrom), str(pos), ".", ref, alt, ".", "PASS", ".", "GT"] + list(calls)))
    data = ("\n".join(lines) + "\n").encode("utf-8", "surrogateescape")  # "\udcff" writes the byte 0xFF
    path = str(path)
    if gz:
        with gzip.open(path, "wb") as f:
            f.write(data)
    else:
        Path(path).write_bytes(data)
    return path


def calls_of(dosages):
    """VCF calls of a row of dosages (anything but 0, 1, 2 missing)."""
    return [{0: "0/0", 1: "0/1", 2: "1/1"}.get(int(d) if d >= 0 else -1, "./.") for d in dosages]


def read_vcf(path):
    """(header lines, samples, sites [(chrom, pos, id, ref, alt)], dosages (m, n) with -9 missing)."""
    opener = gzip.open if str(path).endswith(".gz") else open
    with opener(path, "rt") as f:
        text = f.read()
    header, samples, sites, geno = [], [], [], []
    for line in text.splitlines():
        if line.startswith("##"):
            header.append(line)
        elif line.startswith("#CHROM"):
            header.append(line)
            samples = line.split("\t")[9:]
        else:
            f = line.split("\t")
            assert f[5:9] == [".", "PASS", ".", "GT"], line
            sites.append((f[0], int(f[1]), f[2], f[3], f[4]))
            geno.append([_GT.get(c, -9) for c in f[9:]])
    return header, samples, sites, np.array(geno, dtype=np.int64).reshape(len(sites), len(samples))


def read_plink(prefix):
    """(fam rows [fields], sites [(chrom, id, cm, pos, a0, a1)], dosages (m, n) with -9 missing)."""
    prefix = str(prefix)
    fam = [line.split("\t") for line in Path(prefix + ".fam").read_text().splitlines()]
    bim = [tuple(line.split("\t")) for line in Path(prefix + ".bim").read_text().splitlines()]
    n = len(fam)
    raw = Path(prefix + ".bed").read_bytes()
    assert raw[:3] == bytes([0x6C, 0x1B, 0x01])
    bps = (n + 3) // 4
    assert len(raw) == 3 + bps * len(bim)
    packed = np.frombuffer(raw[3:], dtype=np.uint8).reshape(len(bim), bps)
    codes = unpack_bed_codes(packed, n) if len(bim) else np.zeros((0, n), dtype=np.uint8)
    geno = np.array([0, -9, 1, 2])[codes]
    return fam, bim, geno


def allele_matrix(alleles0, alleles1, geno):
    """Per genotype the sorted pair of allele letters ("" for missing): compares calls whatever allele is counted."""
    out = np.empty(geno.shape, dtype=object)
    for i in range(geno.shape[0]):
        a0, a1 = alleles0[i], alleles1[i]
        pairs = {0: a0 + a0, 1: "".join(sorted(a0 + a1)), 2: a1 + a1}
        for j in range(geno.shape[1]):
            out[i, j] = pairs.get(int(geno[i, j]), "")
    return out
