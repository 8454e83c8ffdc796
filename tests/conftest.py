import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code, env=None, check=True):
    """Runs code in a fresh interpreter (for process-wide, once-only settings) and returns the completed process."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=full_env, timeout=300)
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture
def python_subprocess():
    return run_python


class PackedCodec:
    """A tiny NumPy model of the 2-bit packed genotype matrix (four samples per byte, low bit pair first; codes
    00 = 0, 01 = missing, 10 = 1, 11 = 2 copies of the counted allele)."""

    MISSING = 1

    @staticmethod
    def pack(codes, garbage_seed=None):
        """Packs an (m, n) array of codes 0..3. With garbage_seed, the unused bit pairs of each row's last byte
        are filled with random bits (they must never change a result)."""
        import numpy as np
        codes = np.asarray(codes, dtype=np.uint8)
        m, n = codes.shape
        width = (n + 3) // 4
        padded = np.zeros((m, width * 4), dtype=np.uint8)
        padded[:, :n] = codes
        if garbage_seed is not None and n % 4:
            rng = np.random.default_rng(garbage_seed)
            padded[:, n:] = rng.integers(0, 4, size=(m, width * 4 - n), dtype=np.uint8)
        quad = padded.reshape(m, width, 4)
        return (quad[..., 0] | (quad[..., 1] << 2) | (quad[..., 2] << 4) | (quad[..., 3] << 6)).astype(np.uint8)

    @staticmethod
    def unpack(packed, n):
        """The (m, n) codes of a packed matrix, by a per-byte lookup table (never reads the unused pairs)."""
        import numpy as np
        lut = np.array([[(b >> (2 * j)) & 3 for j in range(4)] for b in range(256)], dtype=np.uint8)
        packed = np.asarray(packed)
        return lut[packed].reshape(packed.shape[0], -1)[:, :n]

    @staticmethod
    def random_codes(m, n, seed, missing_rate=0.1):
        import numpy as np
        rng = np.random.default_rng(seed)
        codes = rng.choice(np.array([0, 2, 3], dtype=np.uint8), size=(m, n))
        codes[rng.random((m, n)) < missing_rate] = 1
        return codes

    @staticmethod
    def dosages(codes, flip, missing_value, dtype=None):
        """Imputed dosages: 0/1/2 copies (mirrored to 2 - x on flipped rows), missing calls set to the row's
        missing_value (one per row)."""
        import numpy as np
        dtype = dtype or np.float64
        x = np.choose(codes, [0, 0, 1, 2]).astype(dtype)
        flip = np.asarray(flip, dtype=bool)
        x[flip] = 2 - x[flip]
        miss = np.broadcast_to(np.asarray(missing_value, dtype=dtype)[:, None], x.shape)
        return np.where(codes == 1, miss, x)


@pytest.fixture
def packed_codec():
    return PackedCodec
