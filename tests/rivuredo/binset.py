"""Bin file sets for the rule-search tests: a writer of `.bin` files with their `.bin.site` / `.bin.id` (or other)
sidecars, a reader back to 0/1 rows, and the NumPy reference of bin preparation's site filter and encoding."""
import numpy as np

from beam_numpy import write_bin


def write_bin_set(base, dense, *, ids=None, sites=None, id_suffix=".bin.id", site_suffix=".bin.site"):
    """Writes base + ".bin" from (rows, n) 0/1, with an ID sidecar (one ID per line; FAM lines when the suffix is
    ".fam") and a site sidecar (chrom, pos, allele0, allele1 per line). Returns the bin path."""
    dense = np.asarray(dense, np.uint8)
    rows, n = dense.shape
    path = write_bin(f"{base}.bin", dense)
    if ids is not None:
        with open(f"{base}{id_suffix}", "w") as f:
            for i in ids:
                f.write(f"F{i} {i} 0 0 1 -9\n" if id_suffix == ".fam" else f"{i}\n")
    if sites is not None:
        with open(f"{base}{site_suffix}", "w") as f:
            for chrom, pos, a0, a1 in sites:
                f.write(f"{chrom}\t{pos}\t{a0}\t{a1}\n")
    return path


def read_bin(path):
    """(n_rows, n_samples, (rows, n) uint8 0/1, raw payload bytes) of a bin file."""
    raw = open(path, "rb").read()
    assert raw[:8] == b"TQBIN001"
    rows, n, _ = np.frombuffer(raw[8:32], "<u8")
    rows, n = int(rows), int(n)
    width = (n + 7) // 8
    payload = np.frombuffer(raw[32:32 + rows * width], np.uint8).reshape(rows, width)
    dense = np.unpackbits(payload, axis=1, bitorder="little")[:, :n] if rows else np.zeros((0, n), np.uint8)
    return rows, n, dense, raw[32:]


def bed_dosages(prefix, n):
    """The .bed of a fileset as float32 dosages (rows, n): codes 00 -> 0, 01 -> -9, 10 -> 1, 11 -> 2."""
    raw = np.fromfile(f"{prefix}.bed", np.uint8)[3:]
    width = (n + 3) // 4
    codes = raw.reshape(-1, width)
    pairs = np.stack([(codes >> (2 * k)) & 3 for k in range(4)], axis=2).reshape(codes.shape[0], -1)[:, :n]
    return np.array([0.0, -9.0, 1.0, 2.0], np.float32)[pairs]


def encode_reference(values, *, mode="bin", maf=0.0, geno=1.0, impute=False, het=0.05):
    """Bin preparation's filter and encoding of one row of float32 dosages: None (dropped) or (folded, list of 0/1
    rows). Thresholds are float32 as the module takes them."""
    v = np.array(values, np.float32)
    maf32, geno32, het32 = np.float32(maf), np.float32(geno), np.float32(het)
    n = len(v)
    present = v >= 0
    nm = int(present.sum())
    if 1.0 - nm / n > float(geno32):
        return None
    folded = False
    if nm == 0:
        if maf32 > 0:
            return None
        if impute:
            v[:] = 0
    else:
        s = float(v[present].astype(np.float64).sum())
        p = s / (2.0 * nm)
        if p > 0.5:
            v[present] = np.float32(2) - v[present]
            folded = True
            s = 2.0 * nm - s
            p = s / (2.0 * nm)
        if float(maf32) > min(p, 1 - p):
            return None
        if impute:
            v[~present] = np.float32(s / nm)
    pres = np.isfinite(v) & (v >= 0)
    v64 = v.astype(np.float64)  # float32 + 0.5 in double is exact: halves away from zero as std::round
    r = np.where(pres, np.sign(v64) * np.floor(np.abs(v64) + 0.5), 0)
    hom0, hetz, hom2 = pres & (r <= 0), pres & (r > 0) & (r < 2), pres & (r >= 2)
    if mode == "mbin":
        return folded, [(hetz | hom2).astype(np.uint8), hom2.astype(np.uint8), hetz.astype(np.uint8)]
    if pres.sum() == 0 or np.float32(hetz.sum()) / np.float32(pres.sum()) > het32:
        return None
    major = hom2.sum() > hom0.sum()
    bits = hom2 | (major & (hetz | ~pres))
    return folded, [bits.astype(np.uint8)]
