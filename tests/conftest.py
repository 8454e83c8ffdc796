import _thread
import contextlib
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
import zlib
from pathlib import Path

import numpy as np
import pytest


def run_python(code, env=None, check=True, timeout=300):
    """Runs code in a fresh interpreter (for process-wide, once-only settings, or a call that could hang) and returns
    the completed process."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=full_env, timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture
def python_subprocess():
    return run_python


# ---- outputs built under temporary names --------------------------------------------------------------------

def staged_temporaries(directory):
    """The temporary files that outputs being written keep next to their final names ("<name>.XXXXXX")."""
    return sorted(p.name for p in Path(directory).iterdir() if re.search(r"\.[A-Za-z0-9]{6}$", p.name))


def staged_file(path):
    """The one temporary file under which the output `path` is being written."""
    path = Path(path)
    found = [path.parent / name for name in staged_temporaries(path.parent) if name[:-7] == path.name]
    assert len(found) == 1, found
    return found[0]


# The first 16 bytes of every BGZF member of our gzip outputs (the next two hold the member's size - 1), and the
# end-of-file member that ends them.
BGZF_HEADER = bytes([0x1F, 0x8B, 0x08, 0x04, 0, 0, 0, 0, 0, 0xFF, 0x06, 0x00, 0x42, 0x43, 0x02, 0x00])
BGZF_EOF = BGZF_HEADER + bytes([0x1B, 0x00, 0x03, 0x00]) + bytes(8)


def bgzf_members(data):
    """The members of a BGZF file, each checked on its own: its header, its size field, at most 65280 bytes of
    text and its CRC (zlib decompresses it alone). Returns their texts, the last one the empty end-of-file member."""
    texts = []
    at = 0
    while at < len(data):
        assert data[at:at + 16] == BGZF_HEADER, at
        size = int.from_bytes(data[at + 16:at + 18], "little") + 1
        member = data[at:at + size]
        assert len(member) == size <= 65536
        d = zlib.decompressobj(wbits=31)
        texts.append(d.decompress(member))
        assert d.eof and d.unused_data == b"" and len(texts[-1]) <= 65280
        at += size
    assert texts and data.endswith(BGZF_EOF) and texts[-1] == b""
    return texts


def run_with_file_size_limit(code, limit):
    """Runs code in a fresh interpreter whose files may not grow past `limit` bytes, as on a full disk: SIGXFSZ is
    ignored, so a write past the limit fails with EFBIG ("File too large"). Returns its standard output."""
    prelude = ("import resource, signal\n"
               "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
               f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))\n")
    return run_python(prelude + textwrap.dedent(code)).stdout


def error_after_shrinking(directory, open_code, path, size, read_code):
    """In a fresh interpreter inside `directory` (a bus error ends only that one): runs `r = open_code`, truncates
    `path` to `size` bytes, runs read_code and returns "ExceptionType: message" of what it raised, or "no error". A
    signal fails the caller's test."""
    code = f"""
import os, numpy as np, tavrel
os.chdir({str(directory)!r})
r = {open_code}
os.truncate({path!r}, {size})
try:
    {read_code}
    print("no error")
except Exception as e:
    print(type(e).__name__ + ": " + str(e))
"""
    return run_python(code).stdout.strip()


def can_simulate_ctrl_c():
    """False when SIGINT is not handled by Python in this process (a run started in the background of a shell without
    job control inherits it ignored): _thread.interrupt_main() then does nothing, so a simulated Ctrl+C never
    arrives."""
    return signal.getsignal(signal.SIGINT) is signal.default_int_handler


def require_simulated_ctrl_c():
    """Skips the test where Ctrl+C cannot be simulated."""
    if not can_simulate_ctrl_c():
        pytest.skip("SIGINT is not handled by Python in this process, so Ctrl+C cannot be simulated")


@contextlib.contextmanager
def ctrl_c_after(seconds, limit):
    """Simulates Ctrl+C (a KeyboardInterrupt pending on the main thread) `seconds` into the block, and checks that
    the block ended within `limit` seconds (a call that ignored the interruption would run far longer). Skips where
    Ctrl+C cannot be simulated (require_simulated_ctrl_c), where the block would run to its end."""
    require_simulated_ctrl_c()
    timer = threading.Timer(seconds, _thread.interrupt_main)
    start = time.monotonic()
    timer.start()
    try:
        yield
    finally:
        timer.cancel()
        timer.join()
    assert time.monotonic() - start < limit


# ---- PLINK filesets built in code -------------------------------------------------------------------------------

# 2-bit BED code of each dosage 0, 1, 2 (missing is 0b01).
_BED_CODE_OF_DOSAGE = {0: 0b00, 1: 0b10, 2: 0b11}
# Dosage of each 2-bit BED code; -9 marks missing.
BED_CODE_DOSAGE = np.array([0.0, -9.0, 1.0, 2.0], dtype=np.float32)


def pack_codes(codes, pad_codes=None):
    """Packs a (m, n) array of 2-bit codes into (m, ceil(n/4)) row bytes, sample k at bit pair 2*(k % 4) of byte
    k // 4. pad_codes, when given, is a (m, 4*ceil(n/4) - n) array of codes written into the unused pairs of each
    row's last byte (readers must ignore them)."""
    codes = np.asarray(codes, dtype=np.uint8)
    m, n = codes.shape
    bps = (n + 3) // 4
    padded = np.zeros((m, 4 * bps), dtype=np.uint8)
    padded[:, :n] = codes
    if pad_codes is not None:
        padded[:, n:] = np.asarray(pad_codes, dtype=np.uint8) & 3
    return (padded[:, 0::4] | (padded[:, 1::4] << 2) | (padded[:, 2::4] << 4) | (padded[:, 3::4] << 6)).astype(np.uint8)


def pack_bed_rows(geno, pad_codes=None):
    """Packs a (m, n) matrix of dosages 0, 1, 2 (anything else is missing) into BED row bytes (see pack_codes)."""
    geno = np.asarray(geno)
    codes = np.full(geno.shape, 0b01, dtype=np.uint8)
    for d, c in _BED_CODE_OF_DOSAGE.items():
        codes[geno == d] = c
    return pack_codes(codes, pad_codes)


def unpack_bed_codes(packed, n):
    """The 2-bit codes (m, n) of packed BED rows (NumPy reference decoder)."""
    packed = np.asarray(packed, dtype=np.uint8)
    codes = np.stack([(packed >> s) & 3 for s in (0, 2, 4, 6)], axis=-1).reshape(packed.shape[0], -1)
    return codes[:, :n]


def code_counts(packed, n):
    """Per row: the numbers of missing (01), heterozygous (10) and homozygous counted-allele (11) codes."""
    codes = unpack_bed_codes(packed, n)
    return (codes == 1).sum(1), (codes == 2).sum(1), (codes == 3).sum(1)


def ref_row_filter(packed, n, maf=0.0, max_missing=1.0, het=0.0):
    """NumPy reference of the site rule on packed rows: (keep, flip) per row, in double precision with the
    float32 thresholds widened."""
    missing, n_het, hom2 = code_counts(packed, n)
    maf, max_missing, het = (float(np.float32(x)) for x in (maf, max_missing, het))
    nm = n - missing
    with np.errstate(divide="ignore", invalid="ignore"):
        p = (2 * hom2 + n_het) / (2.0 * nm)
        h = n_het / nm
    keep = (1.0 - nm / n) <= max_missing
    keep &= np.where(nm == 0, maf <= 0, np.minimum(p, 1 - p) >= maf)
    if het > 0:
        keep &= (nm == 0) | ((h >= het) & (h <= 1 - het))
    return keep, keep & (nm > 0) & (p > 0.5)


def write_plink(prefix, geno=None, *, packed=None, n_samples=None, sites=None, sample_ids=None):
    """Writes prefix.bed/.bim/.fam. Either geno (m, n dosages, see pack_bed_rows) or raw packed row bytes with
    n_samples. sites: list of (chrom, pos, allele0, allele1); by default chromosome 1, positions 1.., alleles A/G."""
    prefix = str(prefix)
    if packed is None:
        packed = pack_bed_rows(geno)
        n_samples = np.asarray(geno).shape[1]
    packed = np.asarray(packed, dtype=np.uint8)
    m = packed.shape[0]
    with open(prefix + ".bed", "wb") as f:
        f.write(bytes([0x6C, 0x1B, 0x01]))
        f.write(packed.tobytes())
    if sites is None:
        sites = [("1", i + 1, "A", "G") for i in range(m)]
    with open(prefix + ".bim", "w") as f:
        for i, (chrom, pos, a0, a1) in enumerate(sites):
            f.write(f"{chrom}\tsnp{i}\t0\t{pos}\t{a0}\t{a1}\n")
    if sample_ids is None:
        sample_ids = [f"s{k}" for k in range(n_samples)]
    with open(prefix + ".fam", "w") as f:
        for sid in sample_ids:
            f.write(f"f{sid} {sid} 0 0 1 -9\n")
    return prefix


@pytest.fixture
def plink_writer():
    return write_plink


class PackedCodec:
    """A tiny NumPy model of the 2-bit packed genotype matrix (four samples per byte, low bit pair first; codes
    00 = 0, 01 = missing, 10 = 1, 11 = 2 copies of the counted allele)."""

    MISSING = 1

    @staticmethod
    def pack(codes, garbage_seed=None):
        """Packs an (m, n) array of codes 0..3. With garbage_seed, the unused bit pairs of each row's last byte
        are filled with random bits (they must never change a result)."""
        codes = np.asarray(codes, dtype=np.uint8)
        m, n = codes.shape
        pad = None
        if garbage_seed is not None and n % 4:
            pad = np.random.default_rng(garbage_seed).integers(0, 4, size=(m, 4 - n % 4), dtype=np.uint8)
        return pack_codes(codes, pad)

    @staticmethod
    def unpack(packed, n):
        """The (m, n) codes of a packed matrix (never reads the unused pairs)."""
        return unpack_bed_codes(packed, n)

    @staticmethod
    def random_codes(m, n, seed, missing_rate=0.1):
        rng = np.random.default_rng(seed)
        codes = rng.choice(np.array([0, 2, 3], dtype=np.uint8), size=(m, n))
        codes[rng.random((m, n)) < missing_rate] = 1
        return codes

    @staticmethod
    def dosages(codes, flip, missing_value, dtype=None):
        """Imputed dosages: 0/1/2 copies (mirrored to 2 - x on flipped rows), missing calls set to the row's
        missing_value (one per row)."""
        dtype = dtype or np.float64
        x = np.choose(codes, [0, 0, 1, 2]).astype(dtype)
        flip = np.asarray(flip, dtype=bool)
        x[flip] = 2 - x[flip]
        miss = np.broadcast_to(np.asarray(missing_value, dtype=dtype)[:, None], x.shape)
        return np.where(codes == 1, miss, x)


@pytest.fixture
def packed_codec():
    return PackedCodec

# ---- association tables -----------------------------------------------------------------------------------------

ASSOC_HEADER = "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\tplrt\n"


def assoc_fixed(v):
    """Fixed form with four decimals: Python rounds the exact binary value, ties to even."""
    v = float(v)
    if np.isnan(v):
        return "NaN"
    if np.isinf(v):
        return "inf" if v > 0 else "-inf"
    return f"{v:.4f}"


def assoc_sci(v):
    """Scientific form with four decimals and a bare exponent (1.2346e-5, 1.0000e0)."""
    v = float(v)
    if np.isnan(v):
        return "NaN"
    if np.isinf(v):
        return "inf" if v > 0 else "-inf"
    mant, exp = f"{v:.4e}".split("e")
    return f"{mant}e{int(exp)}"


def assoc_line(chrom, pos, a0, a1, maf, beta, se, pwald, plrt=None):
    fields = [str(chrom), str(pos), a0, a1, assoc_fixed(np.float32(maf)), assoc_fixed(beta), assoc_fixed(se),
              assoc_sci(pwald)]
    if plrt is not None:
        fields.append(assoc_sci(plrt))
    return "\t".join(fields) + "\n"


def read_assoc_table(path):
    """(header line, list of rows as field lists) of an association table."""
    with open(path, newline="") as f:
        text = f.read()
    lines = text.split("\n")
    assert lines[-1] == "", "the table must end with a line feed"
    return lines[0] + "\n", [ln.split("\t") for ln in lines[1:-1]]


def peer_env():
    """The environment for a reference tool run as a subprocess: without the sanitizer runtime preloaded for this
    interpreter (an uninstrumented tool under the preloaded allocator can behave differently)."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env
