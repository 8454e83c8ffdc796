"""Bit-vector entries: popcount, and_popcount, bitand_assign, bitor_into, bitnot_masked against NumPy, their
argument rules, and the once-per-process back-end decisions (in fresh interpreters)."""
import json
import os

import numpy as np
import pytest

import tavrel
from conftest import run_python

LENGTHS = [0, 1, 3, 16383, 16384, 16387, 70001]
MASK64 = (1 << 64) - 1


def words(n, seed):
    return np.random.default_rng(seed).integers(0, 2**64, size=n, dtype=np.uint64, endpoint=False)


def np_count(a):
    return int(np.unpackbits(np.ascontiguousarray(a).view(np.uint8)).sum())


def np_bitnot_masked(a, v):
    bits = np.unpackbits(a.view(np.uint8), bitorder="little")
    out = np.zeros_like(bits)
    out[:v] = 1 - bits[:v]
    return np.packbits(out, bitorder="little").view(np.uint64)


def raises_internal_failure(fn):
    with pytest.raises(BaseException) as info:
        fn()
    assert type(info.value).__name__ == "InternalFailure", repr(info.value)
    assert not isinstance(info.value, Exception)
    return str(info.value)


def has_avx2():
    try:
        with open("/proc/cpuinfo") as f:
            return " avx2" in f.read()
    except OSError:
        return False


@pytest.mark.parametrize("n", LENGTHS)
def test_entries_match_numpy(n):
    a, b = words(n, n), words(n, n + 1)
    assert tavrel.popcount(a) == np_count(a)
    assert tavrel.and_popcount(a, b) == np_count(a & b)
    assert tavrel.and_popcount(lhs=a, rhs=a) == tavrel.popcount(a)

    d = a.copy()
    assert tavrel.bitand_assign(d, b) is None
    np.testing.assert_array_equal(d, a & b)
    d = a.copy()
    assert tavrel.bitor_into(d, b) is None
    np.testing.assert_array_equal(d, a | b)
    for v in sorted({0, 1, 64 * n // 2 + 5, max(64 * n - 7, 0), 64 * n}):
        if v > 64 * n:
            continue
        d = a.copy()
        assert tavrel.bitnot_masked(d, v) is None
        np.testing.assert_array_equal(d, np_bitnot_masked(a, v), err_msg=f"v={v}")


@pytest.mark.parametrize("m, v, expect", [
    (2, 70, lambda a: [~a[0] & MASK64, ~a[1] & 0x3F]),
    (3, 64, lambda a: [~a[0] & MASK64, 0, 0]),
    (3, 0, lambda a: [0, 0, 0]),
    (0, 0, lambda a: []),
])
def test_bitnot_masked_cases(m, v, expect):
    a = words(m, 7)
    d = a.copy()
    tavrel.bitnot_masked(d, v)
    assert [int(x) for x in d] == expect([int(x) for x in a])


@pytest.mark.parametrize("view", [
    lambda x: x[::2], lambda x: x[::-1], lambda x: x[1::3][::-1],
    lambda x: np.asfortranarray(x.reshape(-1, 1))[:, 0],
])
def test_strided_and_reversed_read_arguments_read_in_logical_order(view):
    base = words(3 * 20000, 3)
    r = view(base)
    n = len(r)
    a = words(n, 4)
    rc = np.ascontiguousarray(r)
    assert tavrel.popcount(r) == np_count(rc)
    assert tavrel.and_popcount(a, r) == tavrel.and_popcount(r, a) == np_count(a & rc)
    for fn, op in [(tavrel.bitand_assign, np.bitwise_and), (tavrel.bitor_into, np.bitwise_or)]:
        d = a.copy()
        fn(d, r)
        np.testing.assert_array_equal(d, op(a, rc))


@pytest.mark.parametrize("call, message", [
    (lambda d, s: tavrel.bitor_into(d, s), "bitor_into: dst must be contiguous"),
    (lambda d, s: tavrel.bitand_assign(d, s), "bitand_assign: dst must be contiguous"),
    (lambda d, s: tavrel.bitnot_masked(d, 3), "bitnot_masked: words must be contiguous"),
])
def test_written_array_must_be_contiguous(call, message):
    big = words(20, 1)
    before = big.copy()
    with pytest.raises(RuntimeError) as info:
        call(big[::2], words(10, 2))
    assert str(info.value) == message
    with pytest.raises(RuntimeError, match="must be contiguous"):
        call(big[::-1], words(20, 2))
    np.testing.assert_array_equal(big, before)


def test_length_and_capacity_messages_change_nothing():
    a3, a4 = words(3, 1), words(4, 2)
    before = a3.copy()
    cases = [
        (lambda: tavrel.and_popcount(a3, a4), "and_popcount: length mismatch (lhs=3, rhs=4)"),
        (lambda: tavrel.bitand_assign(a3, a4), "bitand_assign: length mismatch (dst=3, rhs=4)"),
        (lambda: tavrel.bitor_into(a3, a4), "bitor_into: length mismatch (dst=3, src=4)"),
        (lambda: tavrel.bitnot_masked(a3[:2], 129), "bitnot_masked: n_valid_bits=129 exceeds capacity 128 bits"),
        (lambda: tavrel.bitnot_masked(a3[:0], 1), "bitnot_masked: n_valid_bits=1 exceeds capacity 0 bits"),
        (lambda: tavrel.bitnot_masked(a3, 2**64 - 1),
         f"bitnot_masked: n_valid_bits={2**64 - 1} exceeds capacity 192 bits"),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == message
    np.testing.assert_array_equal(a3, before)


def test_aliasing_and_read_only_destinations_are_refused_unchanged():
    a = words(64, 5)
    before = a.copy()
    ro = a.copy()
    ro.flags.writeable = False
    frozen = np.frombuffer(a.tobytes(), dtype=np.uint64)
    cases = [
        lambda: tavrel.bitand_assign(a, a),
        lambda: tavrel.bitor_into(a, a),
        lambda: tavrel.bitand_assign(a[:40], a[20:60]),    # overlapping views
        lambda: tavrel.bitor_into(a[:32], a[::-1][16:48]),  # reversed view of the same memory
        lambda: tavrel.bitor_into(a[1:33], a[::2]),        # strided view interleaved with dst
        lambda: tavrel.bitand_assign(ro, a),
        lambda: tavrel.bitnot_masked(ro, 5),
        lambda: tavrel.bitor_into(frozen, a),
        lambda: tavrel.bitnot_masked(frozen[:0], 0),       # read-only even when empty
    ]
    for call in cases:
        text = raises_internal_failure(call)
        assert "'dst'" in text or "'rhs'" in text or "'src'" in text or "'words'" in text
    np.testing.assert_array_equal(a, before)
    np.testing.assert_array_equal(ro, before)
    # Disjoint halves of one buffer are fine.
    tavrel.bitor_into(a[:32], a[32:])
    np.testing.assert_array_equal(a[:32], before[:32] | before[32:])


def test_binding_errors_name_the_argument():
    a = words(4, 1)
    with pytest.raises(TypeError, match="argument 'words'"):
        tavrel.popcount(a.astype(np.int64))
    with pytest.raises(TypeError, match="argument 'rhs'"):
        tavrel.and_popcount(a, a.reshape(2, 2))
    with pytest.raises(TypeError, match="argument 'dst'"):
        tavrel.bitor_into([1, 2], a)
    with pytest.raises(OverflowError):
        tavrel.bitnot_masked(a.copy(), -1)
    with pytest.raises(TypeError):
        tavrel.popcount()
    assert tavrel.bitnot_masked.__text_signature__ == "(words, n_valid_bits)"
    assert tavrel.bitor_into.__text_signature__ == "(dst, src)"


# ---- back ends (fresh interpreters) -----------------------------------------------------------------------------

def run_fresh(code, env=None):
    """Runs code in a fresh interpreter that sees only the bit-vector settings (and the TAVREL_SIMD cap) given here,
    not those of the shell running the suite (which still apply to this process)."""
    with pytest.MonkeyPatch.context() as mp:
        for name in [k for k in os.environ if k.startswith("TAVREL_BITWISE_") or k == "TAVREL_SIMD"]:
            mp.delenv(name)
        return run_python(code, env=env)


RESULTS_SCRIPT = """
import json, numpy as np, tavrel
out = {}
for n in [0, 1, 3, 5, 16383, 16384, 16387, 70001]:
    rng = np.random.default_rng(n)
    a = rng.integers(0, 2**64, size=n, dtype=np.uint64, endpoint=False)
    b = rng.integers(0, 2**64, size=n, dtype=np.uint64, endpoint=False)
    d1, d2, d3 = a.copy(), a.copy(), a.copy()
    tavrel.bitand_assign(d1, b); tavrel.bitor_into(d2, b[::-1]); tavrel.bitnot_masked(d3, max(64 * n - 3, 0))
    out[n] = [tavrel.popcount(a), tavrel.and_popcount(a, b[::-1]),
              d1.tobytes().hex(), d2.tobytes().hex(), d3.tobytes().hex()]
print(json.dumps(out))
"""


@pytest.mark.skipif(not has_avx2(), reason="no AVX2")
def test_forced_scalar_and_forced_avx2_agree():
    debug = {"TAVREL_BITWISE_BACKEND_DEBUG": "1"}
    scalar = run_fresh(RESULTS_SCRIPT, env={**debug, "TAVREL_BITWISE_FORCE_SCALAR": "1"})
    avx2 = run_fresh(RESULTS_SCRIPT, env={**debug, "TAVREL_BITWISE_REDUCE_BACKEND": "avx2",
                                          "TAVREL_BITWISE_MUTATE_BACKEND": "avx2"})
    assert scalar.stderr == "[bitwise] reduce_backend=scalar\n[bitwise] mutate_backend=scalar\n"
    assert avx2.stderr == "[bitwise] reduce_backend=avx2\n[bitwise] mutate_backend=avx2\n"
    assert json.loads(scalar.stdout) == json.loads(avx2.stdout)


def debug_lines(code, **env):
    proc = run_fresh("import numpy as np, tavrel\n" + code, env={"TAVREL_BITWISE_BACKEND_DEBUG": "1", **env})
    return proc.stderr.splitlines()


R = "[bitwise] reduce_backend="
M = "[bitwise] mutate_backend="
ANY = None  # the label of a timed race: either


@pytest.mark.skipif(not has_avx2(), reason="no AVX2")
@pytest.mark.parametrize("code, env, expect", [
    # popcount alone: only the reduce line, even for an empty array; made once.
    ("tavrel.popcount(np.zeros(0, np.uint64)); tavrel.popcount(np.ones(9, np.uint64))", {}, [(R, ANY)]),
    # the first call mutates: the reduce decision is made inside the mutate one and printed first.
    ("tavrel.bitand_assign(np.ones(4, np.uint64), np.ones(4, np.uint64))", {}, [(R, ANY), (M, "same")]),
    # empty inputs and v = 0 make no decision.
    ("e = np.zeros(0, np.uint64); tavrel.and_popcount(e, e); tavrel.bitand_assign(e, e); tavrel.bitor_into(e, e);"
     "tavrel.bitnot_masked(np.ones(3, np.uint64), 0)", {}, []),
    ("tavrel.bitnot_masked(np.ones(3, np.uint64), 1)", {}, [(R, ANY), (M, "same")]),
    # forced scalar wins over every other setting.
    ("tavrel.bitor_into(np.ones(4, np.uint64), np.ones(4, np.uint64))",
     {"TAVREL_BITWISE_FORCE_SCALAR": "yes", "TAVREL_BITWISE_REDUCE_BACKEND": "avx2",
      "TAVREL_BITWISE_MUTATE_BACKEND": "avx2", "TAVREL_BITWISE_FORCE_SIMD_MUTATE": "1"},
     [(M, "scalar")]),
    ("tavrel.popcount(np.ones(4, np.uint64)); tavrel.bitor_into(np.ones(4, np.uint64), np.ones(4, np.uint64))",
     {"TAVREL_BITWISE_FORCE_SCALAR": "1", "TAVREL_BITWISE_REDUCE_BACKEND": "avx2"},
     [(R, "scalar"), (M, "scalar")]),
    ("tavrel.bitor_into(np.ones(4, np.uint64), np.ones(4, np.uint64))",
     {"TAVREL_BITWISE_REDUCE_BACKEND": " AVX2 "}, [(R, "avx2"), (M, "avx2")]),
    ("tavrel.bitor_into(np.ones(4, np.uint64), np.ones(4, np.uint64))",
     {"TAVREL_BITWISE_REDUCE_BACKEND": "scalar"}, [(R, "scalar"), (M, "scalar")]),
    ("tavrel.popcount(np.ones(4, np.uint64))", {"TAVREL_BITWISE_REDUCE_BACKEND": "simd"}, [(R, "avx2")]),
    ("tavrel.popcount(np.ones(4, np.uint64))", {"TAVREL_BITWISE_FORCE_SIMD_REDUCE": "on"}, [(R, "avx2")]),
    # a mutate word decides without the reduce kind: one line only.
    ("tavrel.bitor_into(np.ones(4, np.uint64), np.ones(4, np.uint64))",
     {"TAVREL_BITWISE_MUTATE_BACKEND": "Scalar", "TAVREL_BITWISE_REDUCE_BACKEND": "avx2"}, [(M, "scalar")]),
    ("tavrel.bitor_into(np.ones(4, np.uint64), np.ones(4, np.uint64))",
     {"TAVREL_BITWISE_FORCE_SIMD_MUTATE": "1", "TAVREL_BITWISE_REDUCE_BACKEND": "scalar"}, [(M, "avx2")]),
    # autotune off: the first SIMD candidate without timing, also with an ignored word.
    ("tavrel.bitor_into(np.ones(4, np.uint64), np.ones(4, np.uint64))",
     {"TAVREL_BITWISE_AUTOTUNE": " Off ", "TAVREL_BITWISE_REDUCE_BACKEND": "neon"}, [(R, "avx2"), (M, "avx2")]),
    ("tavrel.popcount(np.ones(4, np.uint64))", {"TAVREL_BITWISE_AUTOTUNE": "FALSE"}, [(R, "avx2")]),
])
def test_backend_debug_lines(code, env, expect):
    lines = debug_lines(code, **env)
    assert len(lines) == len(expect), lines
    for line, (prefix, label) in zip(lines, expect):
        assert line.startswith(prefix), lines
        got = line[len(prefix):]
        assert got in ("scalar", "avx2"), lines
        if label == "same":
            assert got == lines[0].split("=")[1]
        elif label is not None:
            assert got == label, lines


def test_debug_switch_off_prints_nothing():
    proc = run_fresh("import numpy as np, tavrel; tavrel.bitnot_masked(np.ones(3, np.uint64), 70)")
    assert proc.stderr == ""


SIMD_IGNORED = "tavrel: ignoring TAVREL_SIMD={} (expected scalar, avx2 or avx512)"


@pytest.mark.parametrize("simd, env, expect", [
    # the module-wide cap removes the AVX2 candidate, whatever the bitwise switches ask for.
    ("scalar", {"TAVREL_BITWISE_REDUCE_BACKEND": "avx2"}, [R + "scalar"]),
    (" Scalar ", {"TAVREL_BITWISE_FORCE_SIMD_REDUCE": "1"}, [R + "scalar"]),
    # an unknown level is ignored with one line, before the decision it would have capped.
    ("sse9", {"TAVREL_BITWISE_FORCE_SCALAR": "1"}, [SIMD_IGNORED.format("sse9"), R + "scalar"]),
    ("", {"TAVREL_BITWISE_FORCE_SCALAR": "1"}, [R + "scalar"]),
])
def test_simd_cap_limits_the_bitwise_candidates(simd, env, expect):
    assert debug_lines("tavrel.popcount(np.ones(4, np.uint64)); tavrel.popcount(np.ones(9, np.uint64))",
                       TAVREL_SIMD=simd, **env) == expect


@pytest.mark.skipif(not has_avx2(), reason="no AVX2")
@pytest.mark.parametrize("simd", ["avx2", "AVX512"])
def test_simd_cap_at_or_above_avx2_keeps_the_avx2_kernels(simd):
    assert debug_lines("tavrel.popcount(np.ones(4, np.uint64))", TAVREL_SIMD=simd,
                       TAVREL_BITWISE_REDUCE_BACKEND="avx2") == [R + "avx2"]
