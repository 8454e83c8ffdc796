"""Signed feature hashing: the feature matrix, its ZtZ statistics and the hashed GBLUP kernels against a NumPy
reference of the bucket/sign hash and of the per-row values (computed in float32 in the same order, so that the
unscaled features can be compared bit for bit)."""
import os
import signal

import numpy as np
import pytest

import tavrel
from conftest import ctrl_c_after, pack_codes, require_simulated_ctrl_c, run_python

M64 = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15
SEED = 20260428


# ---- reference ------------------------------------------------------------------------------------------------

def mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def slot(i, seed, n_buckets):
    r = (i * GOLDEN) & M64
    bucket = mix(((r ^ seed) + GOLDEN) & M64) % n_buckets
    rot = ((r << 17) | (r >> 47)) & M64
    h = mix((((seed + 0x517CC1B727220A95) & M64) ^ rot) + GOLDEN & M64)
    return bucket, (1.0 if h % 2 == 0 else -1.0)


def keep_row(p, missing, min_maf, max_missing, standardize):
    p = np.float32(p)
    if not np.isfinite(p) or not p <= np.float32(0.5) or not p >= np.float32(min_maf):
        return False
    if missing is not None and not (np.isfinite(missing) and np.float32(missing) <= np.float32(max_missing)):
        return False
    if standardize:
        with np.errstate(all="ignore"):
            v = (p + p) * (np.float32(1) - p)
        if not (np.isfinite(v) and v > np.float32(1e-12)):
            return False
    return True


def row_values(code_row, flip, f, standardize):
    """float32 values of one row for the given codes, in the kernel's order of operations."""
    f32 = np.float32
    p = min(max(f32(f), f32(0)), f32(0.5))
    mu = p + p
    x = np.array([2 if flip else 0, mu, 1, 0 if flip else 2], dtype=np.float32)
    if standardize:
        d = np.sqrt(max((f32(1) - p) * mu, f32(1e-12)))
        x = (x - mu) / d
    return x[code_row]


def reference_features(codes, flip, maf, n_buckets, seed=SEED, samples=None, missing=None, min_maf=0.0,
                       max_missing=1.0, standardize=True):
    """Unscaled Z (n_buckets x n_sel, float32, each element summed over its rows in ascending order) and kept."""
    m, n = codes.shape
    samples = np.arange(n) if samples is None else np.asarray(samples)
    z = np.zeros((n_buckets, len(samples)), dtype=np.float32)
    kept = 0
    for i in range(m):
        if not keep_row(maf[i], None if missing is None else missing[i], min_maf, max_missing, standardize):
            continue
        kept += 1
        b, s = slot(i, seed, n_buckets)
        z[b] = z[b] + row_values(codes[i, samples], bool(flip[i]), maf[i], standardize) * np.float32(s)
    return z, kept


def dataset(m=300, n=37, seed=0, missing_rate=0.05):
    rng = np.random.default_rng(seed)
    maf = rng.uniform(0.02, 0.5, size=m).astype(np.float32)
    geno = rng.binomial(2, maf[:, None], size=(m, n))
    codes = np.choose(geno, [0, 2, 3]).astype(np.uint8)
    codes[rng.random((m, n)) < missing_rate] = 1
    flip = rng.random(m) < 0.3
    maf[::17] = 0.0       # monomorphic: dropped when standardising
    maf[5::23] = 0.6      # above 0.5: always dropped
    pad = rng.integers(0, 4, size=(m, 4 * ((n + 3) // 4) - n))  # unused pairs hold garbage
    return codes, pack_codes(codes, pad), flip, maf


def exact_scaled(z_raw, scale):
    """Z as the kernel scales it: each element times the float32 reciprocal of the float32 scale."""
    return z_raw * (np.float32(1) / np.float32(scale))


# ---- the hash itself --------------------------------------------------------------------------------------------

def test_reference_hash_reproduces_the_documented_slots():
    assert [slot(i, SEED, 8) for i in range(6)] == [(6, 1.0), (3, -1.0), (4, -1.0), (7, -1.0), (5, -1.0),
                                                     (4, 1.0)]
    assert [slot(i, 0, 8) for i in range(6)] == [(7, -1.0), (4, 1.0), (7, -1.0), (4, -1.0), (3, 1.0), (2, 1.0)]


# ---- bed_packed_signed_hash_f32 -------------------------------------------------------------------------------

@pytest.mark.parametrize("standardize", [True, False])
@pytest.mark.parametrize("n_buckets, seed", [(1, SEED), (16, SEED), (97, 0), (500, 12345)])
def test_features_equal_reference(standardize, n_buckets, seed):
    codes, packed, flip, maf = dataset()
    samples = np.array([3, 0, 36, 3, 17, 20], dtype=np.int64)  # repeats and any order
    z, scale, kept = tavrel.bed_packed_signed_hash_f32(packed, 37, flip, maf, n_buckets, seed=seed,
                                                       sample_indices=samples, standardize=standardize)
    z_raw, want_kept = reference_features(codes, flip, maf, n_buckets, seed, samples, standardize=standardize)
    assert kept == want_kept
    assert z.dtype == np.float32 and z.shape == (n_buckets, len(samples)) and z.flags.c_contiguous
    np.testing.assert_allclose(z * scale, z_raw, rtol=1e-5, atol=1e-5 * np.abs(z_raw).max())
    np.testing.assert_array_equal(z, exact_scaled(z_raw, scale))
    np.testing.assert_array_equal(z[:, 0], z[:, 3])
    assert np.mean((z.astype(np.float64) ** 2).sum(axis=0)) == pytest.approx(1.0, rel=1e-5)
    if n_buckets > kept:
        assert (np.abs(z).sum(axis=1) == 0).any()


def test_filters_and_missing_rates():
    codes, packed, flip, maf = dataset(m=200, seed=4)
    missing = np.random.default_rng(1).uniform(0, 0.2, size=200).astype(np.float32)
    missing[7] = np.nan
    missing[20:30] = 0.0
    maf[20:24] = 0.5
    cases = [dict(min_maf=0.1, max_missing=0.15), dict(min_maf=0.5), dict(min_maf=-0.0, max_missing=0.0),
             dict(min_maf=0.0, standardize=False)]
    for kw in cases:
        z, scale, kept = tavrel.bed_packed_signed_hash_f32(packed, 37, flip, maf, 32, row_missing=missing, **kw)
        z_raw, want = reference_features(codes, flip, maf, 32, missing=missing, **kw)
        assert kept == want, kw
        np.testing.assert_array_equal(z, exact_scaled(z_raw, scale))
    # Without row_missing, max_missing plays no part.
    a = tavrel.bed_packed_signed_hash_f32(packed, 37, flip, maf, 32, max_missing=0.0)
    b = tavrel.bed_packed_signed_hash_f32(packed, 37, flip, maf, 32)
    np.testing.assert_array_equal(a[0], b[0])
    assert a[2] == b[2]


def test_all_zero_features_leave_scale_one():
    codes = np.ones((5, 6), dtype=np.uint8)  # every call missing: standardised values are exactly 0
    maf = np.full(5, 0.3, dtype=np.float32)
    z, scale, kept = tavrel.bed_packed_signed_hash_f32(pack_codes(codes), 6, np.zeros(5, bool), maf, 4)
    assert (scale, kept) == (1.0, 5) and not z.any()
    codes = np.zeros((5, 6), dtype=np.uint8)  # code 00 unflipped, raw values: all 0
    z, scale, kept = tavrel.bed_packed_signed_hash_f32(pack_codes(codes), 6, np.zeros(5, bool), maf, 4,
                                                       standardize=False)
    assert scale == 1.0 and not z.any()


def test_layouts_and_thread_counts_give_identical_results():
    codes, packed, flip, maf = dataset(m=400, n=50, seed=2)
    base = tavrel.bed_packed_signed_hash_f32(packed, 50, flip, maf, 150)
    wide_flip = np.repeat(flip, 2)[::2]
    wide_maf = np.repeat(maf, 2)[::2]
    for args in [(np.asfortranarray(packed), flip, maf), (packed, wide_flip, wide_maf)]:
        other = tavrel.bed_packed_signed_hash_f32(args[0], 50, args[1], args[2], 150)
        np.testing.assert_array_equal(other[0], base[0])
    for threads in (1, 3):
        other = tavrel.bed_packed_signed_hash_f32(packed, 50, flip, maf, 150, threads=threads)
        np.testing.assert_array_equal(other[0], base[0])
        assert other[1:] == base[1:]


def test_strided_row_missing_and_phenotype_read_in_logical_order():
    codes, packed, flip, maf = dataset(m=60, n=12, seed=4)
    missing = np.linspace(0, 0.3, 60).astype(np.float32)
    y = np.linspace(-1, 1, 12)
    train = np.arange(12, dtype=np.int64)
    args = (packed, 12, flip, maf, 9)
    wide = dict(row_missing=np.repeat(missing, 2)[::2], max_missing=0.2)
    dense = dict(row_missing=missing, max_missing=0.2)
    np.testing.assert_array_equal(tavrel.bed_packed_signed_hash_f32(*args, **wide)[0],
                                  tavrel.bed_packed_signed_hash_f32(*args, **dense)[0])
    got = tavrel.bed_packed_signed_hash_ztz_stats_f64(*args, train, np.repeat(y, 2)[::2], **wide)
    want = tavrel.bed_packed_signed_hash_ztz_stats_f64(*args, train, y, **dense)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


def good_args():
    codes, packed, flip, maf = dataset(m=20, n=9, seed=3)
    return dict(packed=packed, n_samples=9, row_flip=flip, row_maf=maf, n_buckets=4)


@pytest.mark.parametrize("change, exc, message", [
    (dict(n_samples=0, n_buckets=0), RuntimeError, "n_samples must be > 0"),
    (dict(n_buckets=0, min_maf=float("nan")), RuntimeError, "n_buckets must be > 0"),
    (dict(min_maf=float("nan")), RuntimeError, "min_maf must be finite and in [0, 0.5]"),
    (dict(min_maf=0.51), RuntimeError, "min_maf must be finite and in [0, 0.5]"),
    (dict(min_maf=-1e-3), RuntimeError, "min_maf must be finite and in [0, 0.5]"),
    (dict(max_missing=1.5), RuntimeError, "max_missing must be finite and in [0, 1]"),
    (dict(max_missing=float("inf")), RuntimeError, "max_missing must be finite and in [0, 1]"),
    (dict(n_samples=13), RuntimeError, "packed second dimension mismatch: got 3, expected 4 for n_samples=13"),
    (dict(row_flip=np.zeros(21, bool), row_maf=np.zeros(2, np.float32)), RuntimeError,
     "row_flip length mismatch: got 21, expected 20"),
    (dict(row_maf=np.zeros(19, np.float32)), RuntimeError, "row_maf length mismatch: got 19, expected 20"),
    (dict(row_missing=np.zeros(3, np.float32)), RuntimeError, "row_missing length mismatch: got 3, expected 20"),
    (dict(sample_indices=np.zeros(0, np.int64)), RuntimeError, "sample_indices must not be empty"),
    (dict(sample_indices=np.arange(10, dtype=np.int64)[::2]), TypeError, "The given array is not contiguous"),
    (dict(sample_indices=np.arange(10, dtype=np.int64)[::2], row_missing=np.zeros(3, np.float32)), RuntimeError,
     "row_missing length mismatch: got 3, expected 20"),
    (dict(sample_indices=np.array([0, 9], np.int64)), RuntimeError, "sample_indices[1]"),
    (dict(row_maf=np.full(20, 0.7, np.float32)), RuntimeError,
     "No SNPs left after signed hashing filters; relax min_maf/max_missing."),
    (dict(n_buckets=2**62), RuntimeError, "hashed output size overflow"),
    (dict(row_maf=np.zeros(20, np.float64)), TypeError, "argument 'row_maf'"),
    (dict(packed=np.zeros(4, np.uint8)), TypeError, "argument 'packed'"),
])
def test_hash_argument_errors(change, exc, message):
    with pytest.raises(exc) as info:
        tavrel.bed_packed_signed_hash_f32(**{**good_args(), **change})
    assert message in str(info.value)


def test_progress_points():
    codes, packed, flip, maf = dataset(m=150, n=12, seed=5, missing_rate=0.0)
    maf[:] = 0.25
    calls = []
    z, scale, kept = tavrel.bed_packed_signed_hash_f32(packed, 12, flip, maf, 64,
                                                       progress_callback=lambda d, t: calls.append((d, t)))
    assert kept == 150 and calls == [(150, 150)]
    # 150 kept rows give a step of 1: a point after every block of 64 buckets holding a row, and again after each
    # block that follows once done has reached kept.
    calls.clear()
    tavrel.bed_packed_signed_hash_f32(packed, 12, flip, maf, 64 * 40, progress_callback=lambda *a: calls.append(a))
    rows_per_block = np.bincount([slot(i, SEED, 64 * 40)[0] // 64 for i in range(150)], minlength=40)
    done = np.cumsum(rows_per_block)
    assert calls == [(int(d), 150) for r, d in zip(rows_per_block, done) if r > 0 or d == 150]
    # progress_every larger than everything: only the point that reaches kept.
    calls.clear()
    tavrel.bed_packed_signed_hash_f32(packed, 12, flip, maf, 64 * 4, progress_every=10**6,
                                      progress_callback=lambda *a: calls.append(a))
    assert calls[0] == (150, 150) and set(calls) == {(150, 150)}


def stop(done, total):
    raise ValueError("stop")


def interrupt(done, total):
    os.kill(os.getpid(), signal.SIGINT)


@pytest.mark.parametrize("callback, prefix", [
    (stop, "ValueError: stop"),
    (42, "TypeError: 'int' object is not callable"),
])
def test_callback_failures_become_runtime_errors(callback, prefix):
    _, packed, flip, maf = dataset(m=50, n=8, seed=6)
    for call in [
        lambda: tavrel.bed_packed_signed_hash_f32(packed, 8, flip, maf, 4, progress_callback=callback),
        lambda: tavrel.bed_packed_signed_hash_ztz_stats_f64(packed, 8, flip, maf, 4, np.arange(8), np.ones(8),
                                                            progress_callback=callback),
    ]:
        with pytest.raises(RuntimeError) as info:
            call()
        assert type(info.value) is RuntimeError and str(info.value).startswith(prefix)


def test_ctrl_c_in_a_callback_is_keyboard_interrupt():
    require_simulated_ctrl_c()
    _, packed, flip, maf = dataset(m=50, n=8, seed=6)
    for call in [
        lambda: tavrel.bed_packed_signed_hash_f32(packed, 8, flip, maf, 4, progress_callback=interrupt),
        lambda: tavrel.bed_packed_signed_hash_ztz_stats_f64(packed, 8, flip, maf, 4, np.arange(8), np.ones(8),
                                                            progress_callback=interrupt),
        lambda: tavrel.bed_packed_signed_hash_kernels_f64(packed, 8, flip, maf, 4, np.arange(4), np.arange(4, 8),
                                                          progress_callback=interrupt),
    ]:
        with pytest.raises(KeyboardInterrupt):
            call()


def test_ctrl_c_without_a_callback_ends_the_call_at_a_progress_point():
    # Every block of 64 buckets ends in a progress point that polls for Ctrl+C even without a callback; the pending
    # interruption ends the call with KeyboardInterrupt. Uninterrupted, the call runs for seconds.
    m = 2_000_000
    packed = np.random.default_rng(0).integers(0, 256, size=(m, 1), dtype=np.uint8)
    flip, maf = np.zeros(m, bool), np.full(m, 0.3, np.float32)
    with ctrl_c_after(0.2, limit=30), pytest.raises(KeyboardInterrupt, match=r"^Interrupted by user \(Ctrl\+C\)\.$"):
        tavrel.bed_packed_signed_hash_f32(packed, 4, flip, maf, 6400, sample_indices=np.zeros(2000, np.int64),
                                          threads=1)


# ---- bed_packed_signed_hash_ztz_stats_f64 ---------------------------------------------------------------------

def test_ztz_stats_equal_reference():
    codes, packed, flip, maf = dataset(m=300, n=40, seed=8)
    train = np.array([5, 1, 39, 5, 12, 30, 2, 8, 9, 10, 11], dtype=np.int64)
    y = np.random.default_rng(3).normal(size=len(train))
    ztz, z_sum, z_sumsq, zty, scale, kept = tavrel.bed_packed_signed_hash_ztz_stats_f64(
        packed, 40, flip, maf, 24, train, y, sample_block=4)
    z_raw, want_kept = reference_features(codes, flip, maf, 24, samples=train)
    zt = z_raw.astype(np.float64).T  # n_train x B
    assert kept == want_kept
    want_scale = np.sqrt((zt ** 2).sum() / len(train))
    assert scale == pytest.approx(want_scale, rel=1e-12)
    assert ztz.dtype == np.float64 and ztz.shape == (24, 24)
    np.testing.assert_allclose(z_sum * scale, zt.sum(axis=0), rtol=1e-12, atol=1e-9)
    np.testing.assert_allclose(z_sumsq * scale ** 2, (zt ** 2).sum(axis=0), rtol=1e-12)
    np.testing.assert_allclose(zty * scale, zt.T @ y, rtol=1e-10, atol=1e-9)
    np.testing.assert_allclose(ztz * scale ** 2, zt.T @ zt, rtol=1e-4, atol=1e-4 * np.abs(zt.T @ zt).max())
    np.testing.assert_array_equal(ztz, ztz.T)
    np.testing.assert_allclose(np.diag(ztz), z_sumsq, rtol=1e-5)
    assert z_sumsq.sum() == pytest.approx(len(train), rel=1e-12)


def test_ztz_unscaled_features_equal_the_hashed_features_bit_for_bit():
    codes, packed, flip, maf = dataset(m=250, n=30, seed=9)
    train = np.array([4, 17, 29], dtype=np.int64)
    z, scale_z, _ = tavrel.bed_packed_signed_hash_f32(packed, 30, flip, maf, 20, sample_indices=train)
    z_raw, _ = reference_features(codes, flip, maf, 20, samples=train)
    np.testing.assert_array_equal(z, exact_scaled(z_raw, scale_z))
    for t in range(len(train)):
        y = np.zeros(len(train))
        y[t] = 1.0
        *_, zty, scale, _ = tavrel.bed_packed_signed_hash_ztz_stats_f64(packed, 30, flip, maf, 20, train, y)
        np.testing.assert_array_equal((zty * scale).astype(np.float32), z_raw[:, t])


def test_ztz_blocks_progress_and_nan_phenotype():
    _, packed, flip, maf = dataset(m=100, n=10, seed=10)
    train = np.arange(10, dtype=np.int64)
    y = np.linspace(-1, 1, 10)
    calls = []
    base = tavrel.bed_packed_signed_hash_ztz_stats_f64(packed, 10, flip, maf, 8, train, y, sample_block=0,
                                                       progress_callback=lambda *a: calls.append(a))
    assert calls == [(k, 10) for k in range(1, 11)]
    calls.clear()
    one = tavrel.bed_packed_signed_hash_ztz_stats_f64(packed, 10, flip, maf, 8, train, y, sample_block=64,
                                                      progress_callback=lambda *a: calls.append(a))
    assert calls == [(10, 10)]
    calls.clear()
    tavrel.bed_packed_signed_hash_ztz_stats_f64(packed, 10, flip, maf, 8, train, y, sample_block=3,
                                                progress_every=5, progress_callback=lambda *a: calls.append(a))
    assert calls == [(6, 10), (10, 10)]
    for a, b in zip(base[1:4], one[1:4]):
        np.testing.assert_allclose(a, b, rtol=1e-12)
    np.testing.assert_allclose(base[0], one[0], rtol=1e-5, atol=1e-6)
    y_nan = y.copy()
    y_nan[4] = np.nan
    nan = tavrel.bed_packed_signed_hash_ztz_stats_f64(packed, 10, flip, maf, 8, train, y_nan)
    assert np.isnan(nan[3]).all()
    np.testing.assert_array_equal(nan[2], one[2])


@pytest.mark.parametrize("change, exc, message", [
    (dict(train_sample_indices=np.zeros(0, np.int64), y_train=np.zeros(0)), RuntimeError,
     "train_sample_indices must not be empty"),
    (dict(y_train=np.zeros(8)), RuntimeError, "y_train length mismatch: got 8, expected 9"),
    (dict(train_sample_indices=np.arange(18, dtype=np.int64)[::2]), TypeError, "The given array is not contiguous"),
    (dict(train_sample_indices=np.array([0, -1], np.int64), y_train=np.zeros(2)), RuntimeError,
     "train_sample_indices[1]"),
    (dict(n_buckets=0), RuntimeError, "n_buckets must be > 0"),
    (dict(n_buckets=0, train_sample_indices=np.arange(18, dtype=np.int64)[::2]), RuntimeError,
     "n_buckets must be > 0"),
    (dict(train_sample_indices=None), TypeError, "argument 'train_sample_indices'"),
])
def test_ztz_argument_errors(change, exc, message):
    args = {**good_args(), "train_sample_indices": np.arange(9, dtype=np.int64), "y_train": np.zeros(9)}
    with pytest.raises(exc) as info:
        tavrel.bed_packed_signed_hash_ztz_stats_f64(**{**args, **change})
    assert message in str(info.value)


def test_text_signatures():
    assert tavrel.bed_packed_signed_hash_f32.__text_signature__ == (
        "(packed, n_samples, row_flip, row_maf, n_buckets, seed=20260428, sample_indices=None, row_missing=None, "
        "min_maf=0.0, max_missing=1.0, standardize=True, threads=0, progress_callback=None, progress_every=0)")
    assert tavrel.bed_packed_signed_hash_ztz_stats_f64.__text_signature__ == (
        "(packed, n_samples, row_flip, row_maf, n_buckets, train_sample_indices, y_train, seed=20260428, "
        "row_missing=None, min_maf=0.0, max_missing=1.0, standardize=True, threads=0, sample_block=1024, "
        "progress_callback=None, progress_every=0)")


# ---- bed_packed_signed_hash_kernels_f64 -----------------------------------------------------------------------

def reference_kernels(codes, flip, maf, n_buckets, train, test, **kw):
    """The centred-feature kernels in float64 from the reference features."""
    samples = np.concatenate([train, test]).astype(np.int64)
    z, kept = reference_features(codes, flip, maf, n_buckets, samples=samples, **kw)
    z = z.astype(np.float64)
    zt, zs = z[:, :len(train)], z[:, len(train):]
    mu = zt.mean(axis=1, keepdims=True)
    zt, zs = zt - mu, zs - mu
    d = (zt ** 2).mean(axis=1).sum()
    return zt.T @ zt / d, zs.T @ zt / d, kept


@pytest.mark.parametrize("standardize", [True, False])
@pytest.mark.parametrize("bucket_block", [0, 7, 64, 1000])
def test_kernels_equal_numpy_centred_feature_kernels(standardize, bucket_block):
    codes, packed, flip, maf = dataset(m=400, n=60, seed=11)
    train = np.array([0, 5, 7, 9, 11, 13, 20, 21, 33, 40, 41, 42, 50, 59, 5], dtype=np.int64)
    test = np.array([1, 2, 7, 58], dtype=np.int64)  # 7 is also a training sample
    k_train, k_test, kept = tavrel.bed_packed_signed_hash_kernels_f64(
        packed, 60, flip, maf, 96, train, test, standardize=standardize, bucket_block=bucket_block)
    want_train, want_test, want_kept = reference_kernels(codes, flip, maf, 96, train, test, standardize=standardize)
    assert kept == want_kept
    assert k_train.dtype == np.float64 and k_train.shape == (15, 15) and k_test.shape == (4, 15)
    np.testing.assert_allclose(k_train, want_train, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(k_test, want_test, rtol=1e-4, atol=1e-5)
    np.testing.assert_array_equal(k_train, k_train.T)
    assert np.mean(np.diag(k_train)) == pytest.approx(1.0, rel=1e-5)
    np.testing.assert_array_equal(k_train[1], k_train[14])  # repeated training sample
    np.testing.assert_allclose(k_test[2], k_train[2], rtol=1e-5, atol=1e-6)


def test_kernels_without_test_samples_threads_and_layouts():
    codes, packed, flip, maf = dataset(m=300, n=40, seed=12)
    train = np.arange(0, 40, 3, dtype=np.int64)
    base = tavrel.bed_packed_signed_hash_kernels_f64(packed, 40, flip, maf, 50, train)
    assert base[1].shape == (0, len(train))
    empty = tavrel.bed_packed_signed_hash_kernels_f64(packed, 40, flip, maf, 50, train, np.zeros(0, np.int64))
    np.testing.assert_array_equal(empty[0], base[0])
    assert empty[1].shape == (0, len(train))
    variants = [dict(threads=1), dict(threads=4), dict(packed=np.asfortranarray(packed)),
                dict(row_maf=np.repeat(maf, 2)[::2])]
    for kw in variants:
        args = dict(packed=packed, n_samples=40, row_flip=flip, row_maf=maf, n_buckets=50,
                    train_sample_indices=train)
        other = tavrel.bed_packed_signed_hash_kernels_f64(**{**args, **kw})
        np.testing.assert_array_equal(other[0], base[0])


def test_kernels_do_not_depend_on_the_blas_back_end():
    code = """
import numpy as np, tavrel, sys
sys.path[:0] = [%r, %r]
from test_packed_hash import dataset
_, packed, flip, maf = dataset(m=200, n=30, seed=13)
k, t, _ = tavrel.bed_packed_signed_hash_kernels_f64(packed, 30, flip, maf, 40, np.arange(20), np.arange(20, 30))
print(k.tobytes().hex() + t.tobytes().hex())
""" % (os.path.dirname(__file__), os.path.dirname(os.path.dirname(__file__)))
    outputs = {run_python(code, env=env).stdout for env in ({"TQ_BLAS_BACKEND": "builtin"}, {})}
    assert len(outputs) == 1


def test_kernels_progress_and_failures():
    codes, packed, flip, maf = dataset(m=150, n=12, seed=14, missing_rate=0.0)
    maf[:] = 0.25
    calls = []
    _, _, kept = tavrel.bed_packed_signed_hash_kernels_f64(packed, 12, flip, maf, 60, np.arange(12), bucket_block=7,
                                                           progress_callback=lambda *a: calls.append(a))
    rows_per_block = np.bincount([slot(i, SEED, 60)[0] // 7 for i in range(150)], minlength=9)
    done = np.cumsum(rows_per_block)
    assert kept == 150
    assert calls == [(int(d), 150) for r, d in zip(rows_per_block, done) if r > 0 or d == 150]
    with pytest.raises(RuntimeError) as info:
        tavrel.bed_packed_signed_hash_kernels_f64(packed, 12, flip, maf, 60, np.array([3], np.int64))
    assert str(info.value) == "Invalid hashed GBLUP denominator (sum(var)<=0)."
    with pytest.raises(RuntimeError, match="^ValueError: stop$"):
        tavrel.bed_packed_signed_hash_kernels_f64(packed, 12, flip, maf, 60, np.arange(12), progress_callback=stop)


@pytest.mark.parametrize("change, exc, message", [
    (dict(train_sample_indices=np.zeros(0, np.int64)), RuntimeError, "train_sample_indices must not be empty"),
    (dict(test_sample_indices=np.arange(8, dtype=np.int64)[::2]), TypeError, "The given array is not contiguous"),
    (dict(train_sample_indices=np.zeros(0, np.int64), test_sample_indices=np.arange(8, dtype=np.int64)[::2]),
     RuntimeError, "train_sample_indices must not be empty"),
    (dict(test_sample_indices=np.array([9], np.int64)), RuntimeError, "test_sample_indices[0]"),
    (dict(max_missing=-0.5), RuntimeError, "max_missing must be finite and in [0, 1]"),
    (dict(row_maf=np.full(20, np.nan, np.float32)), RuntimeError, "No SNPs left after signed hashing filters"),
])
def test_kernels_argument_errors(change, exc, message):
    args = {**good_args(), "train_sample_indices": np.arange(9, dtype=np.int64)}
    with pytest.raises(exc) as info:
        tavrel.bed_packed_signed_hash_kernels_f64(**{**args, **change})
    assert message in str(info.value)
    assert tavrel.bed_packed_signed_hash_kernels_f64.__text_signature__ == (
        "(packed, n_samples, row_flip, row_maf, n_buckets, train_sample_indices, test_sample_indices=None, "
        "seed=20260428, row_missing=None, min_maf=0.0, max_missing=1.0, standardize=True, threads=0, "
        "bucket_block=64, progress_callback=None, progress_every=0)")
