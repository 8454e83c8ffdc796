"""BLAS back-end selection and BLAS thread control (process-wide once-only settings run in subprocesses)."""
import pytest

import tavrel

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
