"""farmcpu_q_packed_grm_pca_f32: the GRM of the single-precision builder and the eigenvectors of its largest
eigenvalues."""
import re

import numpy as np
import pytest

import tavrel
from conftest import PackedCodec

N = 40


@pytest.fixture(scope="module")
def payload():
    codes = PackedCodec.random_codes(90, N, seed=4, missing_rate=0.05)
    rng = np.random.default_rng(2)
    return PackedCodec.pack(codes), rng.random(90) < 0.3, rng.uniform(0.05, 0.5, 90).astype(np.float32)


@pytest.mark.parametrize("sel", [None, np.array([7, 3, 30, 1, 12, 25, 39, 0, 8, 9, 10, 11])])
def test_top_eigenvectors(payload, sel):
    packed, flip, maf = payload
    K, Q, label, secs = tavrel.farmcpu_q_packed_grm_pca_f32(packed, N, flip, maf, 3, sample_indices=sel)
    want_K = tavrel.grm_packed_f32(packed, N, flip, maf, sample_indices=sel, block_cols=2048)
    np.testing.assert_array_equal(K, want_K)
    n = N if sel is None else len(sel)
    assert K.dtype == np.float32 and Q.dtype == np.float32 and Q.shape == (n, 3) and Q.flags.c_contiguous
    assert label and secs >= 0
    w, U = np.linalg.eigh(K.astype(np.float64))
    for j in range(3):
        assert abs(float(U[:, n - 3 + j] @ Q[:, j].astype(np.float64))) > 1 - 1e-6
    # The last column belongs to the largest eigenvalue.
    Kq = K.astype(np.float64) @ Q[:, -1]
    assert float(Q[:, -1] @ Kq) == pytest.approx(w[-1], rel=1e-5)


def test_qdim_zero_and_range(payload):
    packed, flip, maf = payload
    K, Q, label, secs = tavrel.farmcpu_q_packed_grm_pca_f32(packed, N, flip, maf, 0)
    assert K.shape == (N, N) and Q.shape == (N, 0) and label == "none" and secs == 0.0
    assert tavrel.farmcpu_q_packed_grm_pca_f32(packed, N, flip, maf, N - 1)[1].shape == (N, N - 1)
    with pytest.raises(RuntimeError, match="^" + re.escape(f"qdim out of range: got {N}, valid=[0..{N - 1}]") + "$"):
        tavrel.farmcpu_q_packed_grm_pca_f32(packed, N, flip, maf, N)
    # The builder's checks and progress come first.
    with pytest.raises(RuntimeError, match="n_samples must be > 0"):
        tavrel.farmcpu_q_packed_grm_pca_f32(packed, 0, flip, maf, 500)
    calls = []
    tavrel.farmcpu_q_packed_grm_pca_f32(packed, N, flip, maf, 2, block_cols=30,
                                        progress_callback=lambda d, t: calls.append(d))
    assert calls == [30, 60, 90]
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        tavrel.farmcpu_q_packed_grm_pca_f32(packed, N, flip, maf, 2, sample_indices=np.arange(N)[::2])
