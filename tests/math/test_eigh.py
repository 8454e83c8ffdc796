"""Symmetric eigendecomposition entries and symmetric-matrix files, against numpy.linalg.eigh."""
import io
import pickle
import struct

import numpy as np
import pytest

import tavrel
from conftest import run_python

RESULT_LEN = 10


def random_symmetric(n, seed):
    a = np.random.default_rng(seed).standard_normal((n, n))
    return (a + a.T) / 2


def check_against_numpy(a, res, tol=1e-10):
    """Eigenvalues to tol relative to the largest |eigenvalue|, eigenvectors up to sign, small residual."""
    w_ref, v_ref = np.linalg.eigh(a)
    w, v = res[0], res[1]
    scale = max(np.abs(w_ref).max(), 1e-300)
    np.testing.assert_allclose(w, w_ref, rtol=0, atol=tol * scale)
    assert v.shape == a.shape and v.flags.c_contiguous
    np.testing.assert_allclose(np.abs(np.sum(v * v_ref, axis=0)), 1.0, atol=1e-7)
    assert np.abs(a @ v - v * w).max() <= 1e-10 * scale * a.shape[0]


@pytest.mark.parametrize("n", [1, 2, 50, 500])
def test_matches_numpy(n):
    a = random_symmetric(n, n)
    res = tavrel.rust_eigh_from_array_f64(a)
    assert len(res) == RESULT_LEN
    assert res[2:5] == ("openblas", "lapack_dsyevd_openblas", n) and res[8] is True
    assert isinstance(res[9], float) and res[9] >= 0
    check_against_numpy(a, res)


def test_two_by_two():
    w, v = tavrel.rust_eigh_from_array_f64(np.array([[2.0, 1.0], [1.0, 2.0]]))[:2]
    np.testing.assert_allclose(w, [1.0, 3.0])
    assert abs(v[0, 0] + v[1, 0]) < 1e-15 and abs(v[0, 1] - v[1, 1]) < 1e-15


def test_reads_lower_triangle_only():
    a = random_symmetric(40, 3)
    garbage = a + np.triu(np.full_like(a, 1e6), 1)
    for driver in ("dsyevd", "evr"):
        check_against_numpy(a, tavrel.rust_eigh_from_array_f64(garbage, driver=driver))


def test_driver_and_jobz():
    a = random_symmetric(30, 4)
    res = tavrel.rust_eigh_from_array_f64(a, driver=" EVR ", jobz="n")
    assert res[1] is None and res[3] == "lapack_dsyevr_openblas"
    np.testing.assert_allclose(res[0], np.linalg.eigvalsh(a), atol=1e-12)
    assert tavrel.rust_eigh_from_array_f64(a, driver=None)[3] == "lapack_dsyevd_openblas"


def test_layouts_are_read_in_logical_order():
    base = random_symmetric(24, 5)
    want = tavrel.rust_eigh_from_array_f64(base)[0]
    fortran = np.asfortranarray(base)
    big = np.zeros((48, 48))
    big[::2, ::2] = base
    for view in (fortran, big[::2, ::2], base.T.copy().T):
        before = view.copy()
        np.testing.assert_array_equal(tavrel.rust_eigh_from_array_f64(view)[0], want)
        np.testing.assert_array_equal(view, before)


@pytest.mark.parametrize("entry", ["rust_eigh_from_array_f64", "rust_eigh_from_array_f64_inplace"])
@pytest.mark.parametrize("shape", [(2, 3), (0, 0), (0, 3)])
def test_shape_errors(entry, shape):
    with pytest.raises(RuntimeError) as e:
        getattr(tavrel, entry)(np.zeros(shape))
    assert str(e.value) == f"{entry} expects a non-empty square matrix; got shape=({shape[0]}, {shape[1]})"


@pytest.mark.parametrize("bad", [np.zeros(4), np.zeros((2, 2), dtype=np.int64), np.zeros((2, 2), dtype=np.float32),
                                 [[1.0, 0.0], [0.0, 1.0]]])
def test_binding_errors(bad):
    with pytest.raises(TypeError, match="argument 'a'"):
        tavrel.rust_eigh_from_array_f64(bad)
    with pytest.raises(TypeError, match="argument 'a'"):
        tavrel.rust_eigh_from_array_f64_inplace(bad)


def test_thread_counts():
    before = tavrel.rust_blas_get_num_threads()
    try:
        tavrel.rust_blas_set_num_threads(8)
        a = random_symmetric(20, 6)
        assert tavrel.rust_eigh_from_array_f64(a, threads=2)[5:8] == (8, 2, 8)
        assert tavrel.rust_eigh_from_array_f64(a, threads=0)[5:8] == (8, 8, 8)
        assert tavrel.rust_eigh_from_array_f64_inplace(a.copy(), threads=2)[5:8] == (8, 2, 8)
        assert tavrel.rust_eigh_debug_f64(10, threads=3)[4:7] == (8, 3, 8)
        assert tavrel.rust_blas_get_num_threads() == 8
    finally:
        tavrel.rust_blas_set_num_threads(max(before, 1))


@pytest.mark.parametrize("order", ["C", "F"])
def test_inplace_orders(order):
    a = random_symmetric(60, 7)
    work = np.array(a, order=order)
    res = tavrel.rust_eigh_from_array_f64_inplace(work)
    assert res[3] == "lapack_dsyevd_openblas" and res[8] is True
    check_against_numpy(a, res)
    assert not np.shares_memory(res[1], work)
    # dsyevd leaves one eigenvector per run of n contiguous elements: the rows of a C-ordered array.
    runs = work.ravel(order="K").reshape(60, 60)
    np.testing.assert_array_equal(runs, res[1].T)


def test_inplace_eigenvalues_only_and_evr():
    a = random_symmetric(25, 8)
    for driver in ("dsyevd", "dsyevr"):
        res = tavrel.rust_eigh_from_array_f64_inplace(a.copy(), driver=driver, jobz="N")
        assert res[1] is None and res[3] == f"lapack_{driver}_openblas"
        np.testing.assert_allclose(res[0], np.linalg.eigvalsh(a), atol=1e-12)


def test_inplace_refuses_unusable_arrays():
    a = random_symmetric(6, 9)
    read_only = a.copy()
    read_only.flags.writeable = False
    strided = np.zeros((12, 12))[::2, ::2]
    for bad in (read_only, strided):
        before = bad.copy()
        with pytest.raises(RuntimeError, match="^rust_eigh_from_array_f64_inplace expects writable contiguous "
                                               "float64 matrix$"):
            tavrel.rust_eigh_from_array_f64_inplace(bad)
        np.testing.assert_array_equal(bad, before)


# ---- LAPACK failures from real input: an all-NaN matrix fails both drivers ---------------------------------------

def test_nan_matrix_uses_the_fallback(monkeypatch):
    monkeypatch.delenv("TQ_EIGH_FALLBACK", raising=False)
    nan = np.full((5, 5), np.nan)
    res = tavrel.rust_eigh_from_array_f64(nan)
    assert res[3] == "tridiagql" and res[8] is False
    assert np.isnan(res[0]).all() and np.isnan(res[1]).all()
    assert tavrel.rust_eigh_from_array_f64(nan, jobz="N")[1] is None

    before = tavrel.rust_blas_get_num_threads()
    with pytest.raises(RuntimeError) as e:
        tavrel.rust_eigh_from_array_f64(nan, threads=1, require_lapack=True)
    assert str(e.value) == "rust_eigh_from_array_f64 expected LAPACK backend, got tridiagql"
    assert tavrel.rust_blas_get_num_threads() == before


def test_nan_matrix_without_fallback(monkeypatch):
    monkeypatch.setenv("TQ_EIGH_FALLBACK", "0")
    with pytest.raises(RuntimeError) as e:
        tavrel.rust_eigh_from_array_f64(np.full((4, 4), np.nan), jobz="N")
    msg = str(e.value)
    assert msg.startswith("LAPACK eigh failed (driver=dsyevd, jobz=N): dsyevd: ")
    assert "; dsyevr: " in msg
    with pytest.raises(RuntimeError, match=r"^inplace LAPACK eigh failed \(driver=dsyevr, jobz=V\): dsyevr "):
        tavrel.rust_eigh_from_array_f64_inplace(np.full((4, 4), np.nan), driver="evr")


# ---- non-finite input is refused before LAPACK sees it -----------------------------------------------------------
# dsyevr's bisection never returned on the NaN of this matrix (and ignored Ctrl+C), so the calls run in a child
# process with a time limit: a regression fails here instead of stalling the suite.

NON_FINITE_TEXT = "matrix contains non-finite values"  # the matrix files' refusal too

EIGH_CHILD = """
    import os, pickle
    import tavrel
    with open({path!r}, "rb") as f:
        cases = pickle.load(f)
    out = []
    for entry, a, kwargs, fallback in cases:
        os.environ["TQ_EIGH_FALLBACK"] = fallback
        try:
            out.append((getattr(tavrel, entry)(a, **kwargs), a))
        except Exception as e:
            out.append((e, a))
    with open({path!r}, "wb") as f:
        pickle.dump(out, f)
"""


def matrix_with(where, bad):
    a = np.ones((5, 5)) + np.eye(5)
    if where == "pair":  # the reproducer
        a[1, 2] = a[2, 1] = bad
    elif where == "lower":
        a[4, 0] = bad
    else:
        a[3, 3] = bad
    return a


def test_non_finite_lower_triangle_never_reaches_lapack(tmp_path):
    cases = [(entry, where, bad, driver, jobz, fallback)
             for entry in ("rust_eigh_from_array_f64", "rust_eigh_from_array_f64_inplace")
             for where in ("pair", "lower", "diagonal") for bad in (np.nan, np.inf, -np.inf)
             for driver in (None, "evd", "evr") for jobz in ("V", "N") for fallback in ("1", "0")]
    path = tmp_path / "cases.pkl"
    path.write_bytes(pickle.dumps([(entry, matrix_with(where, bad), dict(driver=driver, jobz=jobz), fallback)
                                   for entry, where, bad, driver, jobz, fallback in cases]))
    run_python(EIGH_CHILD.format(path=str(path)), timeout=60)
    results = pickle.loads(path.read_bytes())

    for case, (got, after) in zip(cases, results, strict=True):
        entry, where, bad, driver, jobz, fallback = case
        first, second = ("dsyevr", "dsyevd") if driver == "evr" else ("dsyevd", "dsyevr")
        if entry.endswith("_inplace"):  # one attempt, no fallback, the memory untouched
            assert isinstance(got, RuntimeError), case
            assert str(got) == (f"inplace LAPACK eigh failed (driver={first}, jobz={jobz}): "
                                f"{first} not run: {NON_FINITE_TEXT}"), case
            np.testing.assert_array_equal(after, matrix_with(where, bad))
        elif fallback == "1":
            assert not isinstance(got, Exception), (case, got)
            assert got[3] == "tridiagql" and got[8] is False, case
            assert np.isnan(got[0]).all(), case
            assert got[1] is None if jobz == "N" else np.isnan(got[1]).all(), case
        else:
            assert isinstance(got, RuntimeError), case
            assert str(got) == (f"LAPACK eigh failed (driver={first}, jobz={jobz}): "
                                f"{first}: {first} not run: {NON_FINITE_TEXT}; "
                                f"{second}: {second} not run: {NON_FINITE_TEXT}"), case


def test_non_finite_upper_triangle_is_not_read():
    """LAPACK reads the lower triangle only: a NaN above the diagonal changes nothing (as any value there)."""
    a = random_symmetric(12, 11)
    dirty = a.copy()
    dirty[2, 9] = np.nan
    dirty[0, 11] = np.inf
    for driver in ("dsyevd", "evr"):
        want = tavrel.rust_eigh_from_array_f64(a, driver=driver)
        got = tavrel.rust_eigh_from_array_f64(dirty, driver=driver)
        assert got[3] == want[3] == f"lapack_{'dsyevr' if driver == 'evr' else 'dsyevd'}_openblas"
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])
        np.testing.assert_array_equal(tavrel.rust_eigh_from_array_f64_inplace(dirty.copy(), driver=driver)[0],
                                      want[0])


# ---- the seeded random matrix of rust_eigh_debug_f64 ------------------------------------------------------------

def chacha12_words(seed, count):
    """An independent ChaCha12 keystream with the seed expansion of the module's generator (PCG32 key words)."""
    mask = (1 << 64) - 1
    key, t = [], seed
    for _ in range(8):
        t = (t * 0x5851F42D4C957F2D + 0xA17654E46FBE17F3) & mask
        x = ((t >> 45) ^ (t >> 27)) & 0xFFFFFFFF
        r = t >> 59
        key.append(((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF)

    def rotl(v, c):
        return ((v << c) | (v >> (32 - c))) & 0xFFFFFFFF

    def qr(s, a, b, c, d):
        s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 16)
        s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 12)
        s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 8)
        s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 7)

    out, block = [], 0
    while len(out) < count:
        init = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574] + key + [block & 0xFFFFFFFF, block >> 32, 0, 0]
        s = list(init)
        for _ in range(6):
            qr(s, 0, 4, 8, 12); qr(s, 1, 5, 9, 13); qr(s, 2, 6, 10, 14); qr(s, 3, 7, 11, 15)
            qr(s, 0, 5, 10, 15); qr(s, 1, 6, 11, 12); qr(s, 2, 7, 8, 13); qr(s, 3, 4, 9, 14)
        out += [(x + y) & 0xFFFFFFFF for x, y in zip(s, init)]
        block += 1
    return out[:count]


def debug_matrix(n, seed):
    words = chacha12_words(seed, n * (n + 1))
    a = np.zeros((n, n))
    k = 0
    for i in range(n):
        for j in range(i + 1):
            u = words[2 * k] | (words[2 * k + 1] << 32)  # first output is the low half
            a[i, j] = a[j, i] = (u >> 11) * 2.0 ** -53 - 0.5
            k += 1
    return a


def test_debug_matrix_is_the_seeded_one():
    n, seed = 9, 12345
    res = tavrel.rust_eigh_debug_f64(n, seed=seed)
    assert len(res) == 11
    assert res[:4] == ("openblas", "lapack_dsyevd_openblas", "V", n) and res[7] is True
    w = np.linalg.eigvalsh(debug_matrix(n, seed))
    assert res[9] == pytest.approx(w[0], abs=1e-13) and res[10] == pytest.approx(w[-1], abs=1e-13)
    assert tavrel.rust_eigh_debug_f64(n, seed=seed, jobz="N", driver="evr")[1:3] == ("lapack_dsyevr_openblas", "N")
    one = tavrel.rust_eigh_debug_f64(1, seed=seed)
    assert one[9] == one[10] == debug_matrix(1, seed)[0, 0]
    assert tavrel.rust_eigh_debug_f64(64)[9:] == tavrel.rust_eigh_debug_f64(64)[9:]


def test_debug_errors():
    with pytest.raises(RuntimeError, match="^n must be > 0$"):
        tavrel.rust_eigh_debug_f64(0)
    with pytest.raises(MemoryError):
        tavrel.rust_eigh_debug_f64(1 << 40)
    assert tavrel.rust_eigh_debug_f64.__text_signature__ == \
        '(n=2048, threads=0, seed=20260501, driver=None, jobz="V", require_lapack=False)'


# ---- symmetric-matrix files ---------------------------------------------------------------------------------------

def npy_bytes(header, payload, version=1):
    """A hand-made .npy file: magic, version, little-endian header length, header text, payload."""
    head = header.encode() if isinstance(header, str) else header
    size = struct.pack("<H", len(head)) if version == 1 else struct.pack("<I", len(head))
    return b"\x93NUMPY" + bytes([version, 0]) + size + head + payload


M3 = np.array([[4.0, 1.0, 0.5], [1.0, 3.0, 0.2], [0.5, 0.2, 2.0]])
F8 = M3.astype("<f8").tobytes()
HEAD = "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 3), }"


def run_file(tmp_path, name, content, **kw):
    p = tmp_path / name
    p.write_bytes(content) if isinstance(content, bytes) else p.write_text(content)
    return tavrel.rust_eigh_from_matrix_file_f64(str(p), **kw)


@pytest.mark.parametrize("version", [(1, 0), (2, 0), (3, 0)])
@pytest.mark.parametrize("dtype", ["<f8", "<f4"])
def test_npy_versions_and_widths(tmp_path, version, dtype):
    buf = io.BytesIO()
    np.lib.format.write_array(buf, M3.astype(dtype), version=version)
    res = run_file(tmp_path, "m.npy", buf.getvalue())
    want = tavrel.rust_eigh_from_array_f64(M3.astype(dtype).astype(np.float64))
    np.testing.assert_array_equal(res[0], want[0])
    np.testing.assert_array_equal(res[1], want[1])
    assert res[2:5] == want[2:5]


@pytest.mark.parametrize("header, payload, message", [
    (HEAD.replace("False", "True"), F8, "fortran_order=True NPY is not supported"),
    (HEAD.replace("<f8", ">f8"), F8, "big-endian NPY float dtype is not supported"),
    (HEAD.replace("<f8", "<i8"), F8, "NPY dtype is not supported for eigh: <i8"),
    (HEAD.replace("(3, 3)", "(3,)"), F8, "GRM/kinship matrix must be non-empty square, got (3, 1)"),
    (HEAD.replace("(3, 3)", "(2, 2, 2)"), F8, "unsupported NPY shape rank: [2, 2, 2]"),
    (HEAD.replace("(3, 3)", "()"), F8, "unsupported NPY shape rank: []"),
    (HEAD.replace("(3, 3)", "(-3, 3)"), F8, "invalid NPY shape dimension: -3"),
    (HEAD.replace("(3, 3)", "(0, 0)"), F8, "GRM/kinship matrix must be non-empty square, got (0, 0)"),
    (HEAD.replace("'shape': (3, 3), ", ""), F8, "NPY header missing shape field"),
    (HEAD.replace("(3, 3)", "[3, 3]"), F8, "NPY header has malformed shape tuple"),
    (HEAD.replace("'descr': '<f8', ", ""), F8, "NPY header missing descr field"),
    ("{'descr': <f8, 'shape': (3, 3)}", F8, "NPY header has malformed descr quote"),
    ("{'shape': (3, 3), 'descr': '<f8", F8, "NPY header has unterminated descr field"),
    ("{'shape': (3, 3), 'descr':   ", F8, "NPY header has empty descr field"),
    (HEAD.replace("(3, 3)", "(18446744073709551615, 18446744073709551615)"), F8, "matrix element count overflow"),
    (HEAD.replace("(3, 3)", "(2147483648, 2147483648)"), F8, "matrix payload size overflow"),
    (HEAD, F8[:-1], "NPY data truncated"),
    (HEAD, np.array([1, 2, 3, 4, np.nan, 6, 7, 8, 9.0]).tobytes(), "matrix contains non-finite values"),
    (b"{'descr': '<f8', 'shape': (3, 3)} \xff\xfe", F8, "invalid utf-8 sequence of 1 bytes from index 34"),
    (b"{'descr': '<f8', 'shape': (3, 3)} \xe2\x82", F8, "incomplete utf-8 byte sequence from index 34"),
])
def test_npy_header_errors(tmp_path, header, payload, message):
    with pytest.raises(RuntimeError) as e:
        run_file(tmp_path, "m.npy", npy_bytes(header, payload))
    assert str(e.value) == message


@pytest.mark.parametrize("header", [HEAD.replace("(3, 3)", s) for s in ("(3,3)", "(3, 3,)", "(+3, 3)")] +
                         [HEAD.replace("<f8", "<F8").replace("'", '"')])
def test_npy_header_variants(tmp_path, header):
    res = run_file(tmp_path, "m.npy", npy_bytes(header, F8 + b"trailing bytes are ignored"))
    np.testing.assert_allclose(res[0], np.linalg.eigvalsh(M3), atol=1e-14)


@pytest.mark.parametrize("content, message", [
    (b"\x93NUMPY\x01", "NPY file too small"),
    (b"\x93NUMPX\x01\x00\x00\x00", "invalid NPY magic"),
    (b"\x93NUMPY\x02\x00\x00\x00", "NPY file too small for v2/v3 header"),
    (b"\x93NUMPY\x04\x07\x00\x00\x00\x00", "unsupported NPY version: 4.7"),
    (b"\x93NUMPY\x01\x00\xff\x00{}", "NPY header exceeds file size"),
])
def test_npy_framing_errors(tmp_path, content, message):
    with pytest.raises(RuntimeError) as e:
        run_file(tmp_path, "m.npy", content)
    assert str(e.value) == message


def test_one_by_one_npy(tmp_path):
    res = run_file(tmp_path, "m.npy", npy_bytes(HEAD.replace("(3, 3)", "(1,)"), struct.pack("<d", 2.5)))
    assert res[0].tolist() == [2.5] and res[4] == 1


def test_paths(tmp_path):
    buf = io.BytesIO()
    np.save(buf, M3)
    (tmp_path / "m.NPY").write_bytes(buf.getvalue())
    res = tavrel.rust_eigh_from_matrix_file_f64(f"  {tmp_path / 'm.NPY'} \t")
    np.testing.assert_allclose(res[0], np.linalg.eigvalsh(M3), atol=1e-14)
    # A name whose only dot is its first character has no extension: read as text (NPY bytes are not UTF-8).
    (tmp_path / ".npy").write_bytes(buf.getvalue())
    with pytest.raises(RuntimeError, match="^read line 1 failed: "):
        tavrel.rust_eigh_from_matrix_file_f64(str(tmp_path / ".npy"))
    with pytest.raises(RuntimeError, match="^path must not be empty$"):
        tavrel.rust_eigh_from_matrix_file_f64("   ")
    with pytest.raises(RuntimeError, match=r"^open NPY failed: No such file or directory \(os error 2\)$"):
        tavrel.rust_eigh_from_matrix_file_f64(str(tmp_path / "missing.npy"))
    with pytest.raises(RuntimeError, match=r"^open text matrix failed: No such file or directory"):
        tavrel.rust_eigh_from_matrix_file_f64(str(tmp_path / "missing.tsv"))


@pytest.mark.parametrize("text", ["1,2\n2,5\n", "1\t2\n2\t5", "1   2\r\n 2 5  \n", "\n1,2\n\n  \n2,5,\n",
                                  "1, 2\n+2, 5e0\n"])
def test_text_matrices(tmp_path, text):
    res = run_file(tmp_path, "m.txt", text, jobz="N")
    np.testing.assert_allclose(res[0], np.linalg.eigvalsh(np.array([[1.0, 2.0], [2.0, 5.0]])), atol=1e-14)
    assert res[1] is None


@pytest.mark.parametrize("text, message", [
    ("1 2\t3\n", "invalid float at line 1: 1 2"),
    ("1,2\n\nnan,5\n", "non-finite value at line 3: nan"),
    ("1,abc\n2,5\n", "invalid float at line 1: abc"),
    ("1,inf\n2,5\n", "non-finite value at line 1: inf"),
    ("1,2\n3,4\n5,6\n", "GRM/kinship matrix must be non-empty square, got (3, 2)"),
    ("1,2\n\n3,4,5\n", "text matrix row width mismatch at line 3: got 3, expected 2"),
    ("\n \n\t\n", "text matrix is empty"),
    ("1,2\n\xe9", None),
])
def test_text_matrix_errors(tmp_path, text, message):
    p = tmp_path / "m.csv"
    p.write_bytes(text.encode("latin-1"))
    with pytest.raises(RuntimeError) as e:
        tavrel.rust_eigh_from_matrix_file_f64(str(p))
    assert str(e.value) == (message or "read line 2 failed: stream did not contain valid UTF-8")


@pytest.mark.parametrize("piece, value", [
    ("1e-400", 0.0), ("-1e-400", 0.0), ("4e-320", 4e-320),
    ("0." + "0" * 400 + "1e+50", 0.0),  # a positive exponent, yet below the smallest subnormal
    ("1" + "0" * 400 + "e-50", None),   # a negative exponent, yet an overflow: non-finite
], ids=["underflow", "negative-underflow", "subnormal", "underflow-plus-exponent", "overflow-minus-exponent"])
def test_text_values_out_of_range(tmp_path, piece, value):
    if value is None:
        with pytest.raises(RuntimeError, match="^non-finite value at line 1: "):
            run_file(tmp_path, "m.txt", piece + "\n")
    else:
        assert run_file(tmp_path, "m.txt", piece + "\n")[0].tolist() == [value]


def test_matrix_file_thread_counts_and_require_lapack(tmp_path, monkeypatch):
    p = tmp_path / "nan.txt"
    p.write_text("1,2\n2,5\n")
    before = tavrel.rust_blas_get_num_threads()
    res = tavrel.rust_eigh_from_matrix_file_f64(str(p), threads=1, require_lapack=True, driver="evr")
    assert res[3] == "lapack_dsyevr_openblas" and res[6] == 1 and res[7] == before
    # A reading failure leaves the thread count untouched.
    tavrel.rust_blas_set_num_threads(max(before, 1))
    with pytest.raises(RuntimeError):
        tavrel.rust_eigh_from_matrix_file_f64(str(tmp_path / "none.txt"), threads=1)
    assert tavrel.rust_blas_get_num_threads() == max(before, 1)


def test_builtin_blas_backend_labels(python_subprocess):
    out = python_subprocess("""
        import numpy as np, tavrel
        r = tavrel.rust_eigh_from_array_f64(np.array([[2.0, 1.0], [1.0, 2.0]]), threads=2)
        print(r[2], r[3], r[5], r[6], r[7], r[8], r[0].tolist())
    """, env={"TQ_BLAS_BACKEND": "builtin"}).stdout.strip().split(maxsplit=6)
    assert out == ["builtin", "lapack_dsyevd_builtin", "-1", "-1", "-1", "True", "[1.0, 3.0]"]
