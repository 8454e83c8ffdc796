"""BLAS back-end selection and BLAS thread control (process-wide once-only settings run in subprocesses)."""
import threading

import numpy as np
import pytest

import tavrel
from conftest import PackedCodec, write_plink

THREAD_VARIABLES = ["OMP_NUM_THREADS", "OMP_MAX_THREADS", "OPENBLAS_NUM_THREADS", "OPENBLAS_MAX_THREADS",
                    "MKL_NUM_THREADS", "MKL_MAX_THREADS", "BLIS_NUM_THREADS", "NUMEXPR_NUM_THREADS",
                    "VECLIB_MAXIMUM_THREADS", "TQ_MLM_BLAS_THREADS"]

READ_VARS = """
import ctypes
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
def env(name):
    v = libc.getenv(name.encode())
    return None if v is None else v.decode()
"""


def test_default_backend_is_openblas():
    assert tavrel.rust_sgemm_backend() == "openblas"
    assert tavrel.rust_eigh_lapack_backend() == "openblas"


@pytest.mark.parametrize("value, label", [
    ("accelerate", "openblas"), ("blas", "openblas"), ("", "openblas"), ("nonsense", "openblas"),
    ("  BUILTIN \t", "builtin"), ("builtin", "builtin"),
])
def test_backend_switch(python_subprocess, value, label):
    out = python_subprocess("""
        import tavrel
        print(tavrel.rust_sgemm_backend(), tavrel.rust_eigh_lapack_backend())
    """, env={"TQ_BLAS_BACKEND": value}).stdout.split()
    assert out == [label, label]


def test_backend_is_chosen_once(python_subprocess):
    out = python_subprocess("""
        import os, tavrel
        first = tavrel.rust_sgemm_backend()
        os.environ["TQ_BLAS_BACKEND"] = "builtin"
        print(first, tavrel.rust_sgemm_backend())
    """).stdout.split()
    assert out == ["openblas", "openblas"]


def test_nothing_is_chosen_at_import(python_subprocess):
    # The import reads no switch and loads no NumPy: the back end is chosen at its first use.
    out = python_subprocess("""
        import os, sys, tavrel
        os.environ["TQ_BLAS_BACKEND"] = "builtin"
        print(tavrel.rust_sgemm_backend(), "numpy" in sys.modules)
    """).stdout.split()
    assert out == ["builtin", "False"]


def test_set_num_threads_writes_the_ten_variables(python_subprocess):
    out = python_subprocess(READ_VARS + """
import tavrel
assert tavrel.rust_blas_set_num_threads(0) is True
print(tavrel.rust_blas_get_num_threads())
print(",".join(env(n) for n in %r))
assert tavrel.rust_blas_set_num_threads(3000000000) is True
print(",".join(env(n) for n in %r))
print(tavrel.rust_blas_get_num_threads() >= 1)
""" % (THREAD_VARIABLES, THREAD_VARIABLES)).stdout.split()
    assert out[0] == "1"
    assert out[1] == ",".join(["1"] * 10)
    assert out[2] == ",".join(["3000000000"] * 10)
    assert out[3] == "True"


def test_builtin_backend_thread_control(python_subprocess):
    out = python_subprocess(READ_VARS + """
import tavrel
print(tavrel.rust_blas_set_num_threads(3), tavrel.rust_blas_get_num_threads(), env("OPENBLAS_NUM_THREADS"))
""", env={"TQ_BLAS_BACKEND": "builtin"}).stdout.split()
    assert out == ["False", "-1", "3"]


def test_thread_count_round_trip():
    before = tavrel.rust_blas_get_num_threads()
    try:
        assert tavrel.rust_blas_set_num_threads(2) is True
        assert tavrel.rust_blas_get_num_threads() == 2
    finally:
        tavrel.rust_blas_set_num_threads(max(before, 1))


def test_caller_count_survives_concurrent_calls(tmp_path):
    """Calls that set their own BLAS count run from 8 Python threads at once, their scopes interleaving: afterwards
    the count is the caller's setting again, and a BLAS-heavy call made alone gives the same bits as before."""
    n, m = 120, 300
    codes = PackedCodec.random_codes(m, n, seed=3, missing_rate=0.02)
    packed = PackedCodec.pack(codes)
    x = np.choose(codes, [0, 0, 1, 2]).astype(float)
    p = (x * (codes != 1)).sum(1) / (2 * np.maximum((codes != 1).sum(1), 1))
    flip = p > 0.5
    maf = np.where(flip, 1 - p, p).astype(np.float32)
    prefix = write_plink(str(tmp_path / "g"), packed=packed, n_samples=n)
    rng = np.random.default_rng(4)
    train = np.arange(n, dtype=np.int64)
    y = x[:40].T @ rng.normal(size=40) + rng.normal(size=n)
    kernel = tavrel.grm_packed_f32(packed, n, flip, maf, method=2).astype(np.float64)
    xcov = np.column_stack([np.ones(n), rng.normal(size=n)])

    calls = [
        lambda t: tavrel.grm_packed_f32(packed, n, flip, maf, method=2, threads=t),
        lambda t: tavrel.gblup_reml_packed_bed(prefix, train, y, threads=t),
        lambda t: tavrel.he_pcg_bed("", train, y, packed=packed, packed_n_samples=n, maf=maf, row_flip=flip,
                                    threads=t),
    ]
    errors = []

    def worker(k):
        try:
            for i in range(5):
                calls[(k + i) % 3](1 + (k + i) % 3)
        except Exception as e:
            errors.append(e)

    before = tavrel.rust_blas_get_num_threads()
    try:
        assert tavrel.rust_blas_set_num_threads(5) is True
        setting = tavrel.rust_blas_get_num_threads()
        first = tavrel.ai_reml_multi_f64(kernel[None], xcov, y)[0]
        for _ in range(2):
            threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert not errors
            assert tavrel.rust_blas_get_num_threads() == setting
        again = tavrel.ai_reml_multi_f64(kernel[None], xcov, y)[0]
        assert again.tobytes() == first.tobytes()
    finally:
        tavrel.rust_blas_set_num_threads(max(before, 1))
