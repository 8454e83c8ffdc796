"""A NumPy transcription of the simulation's streams, for the tests: the ChaCha12 generator seeded from a 64-bit
value, the per-SNP genotype draws (unrelated individuals and sire x dam families) and the Box-Muller effects with
glibc's single-precision logf, cosf and sinf (through ctypes)."""
import ctypes
import ctypes.util

import numpy as np

M64 = (1 << 64) - 1
F32 = np.float32
_CONST = np.array([0x61707865, 0x3320646E, 0x79622D32, 0x6B206574], dtype=np.uint32)


def key_from_seed(v):
    t, key = v & M64, []
    for _ in range(8):
        t = (t * 0x5851F42D4C957F2D + 0xA17654E46FBE17F3) & M64
        x = ((t >> 45) ^ (t >> 27)) & 0xFFFFFFFF
        r = t >> 59
        key.append(((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF)
    return np.array(key, dtype=np.uint32)


def _rotl(v, r):
    return (v << np.uint32(r)) | (v >> np.uint32(32 - r))


def chacha12_words(seed, nwords):
    """The first nwords 32-bit outputs of the generator seeded with `seed`."""
    nblocks = max(1, -(-nwords // 16))
    ctr = np.arange(nblocks, dtype=np.uint64)
    st = np.zeros((16, nblocks), dtype=np.uint32)
    st[0:4] = _CONST[:, None]
    st[4:12] = key_from_seed(seed)[:, None]
    st[12] = (ctr & np.uint64(0xFFFFFFFF)).astype(np.uint32)
    st[13] = (ctr >> np.uint64(32)).astype(np.uint32)
    x = st.copy()

    def qr(a, b, c, d):
        x[a] += x[b]
        x[d] = _rotl(x[d] ^ x[a], 16)
        x[c] += x[d]
        x[b] = _rotl(x[b] ^ x[c], 12)
        x[a] += x[b]
        x[d] = _rotl(x[d] ^ x[a], 8)
        x[c] += x[d]
        x[b] = _rotl(x[b] ^ x[c], 7)

    for _ in range(6):
        qr(0, 4, 8, 12), qr(1, 5, 9, 13), qr(2, 6, 10, 14), qr(3, 7, 11, 15)
        qr(0, 5, 10, 15), qr(1, 6, 11, 12), qr(2, 7, 8, 13), qr(3, 4, 9, 14)
    return (x + st).T.reshape(-1)[:nwords]


def uniforms(words):
    return (words >> np.uint32(8)).astype(F32) * F32(2.0**-24)


def snp_seed(seed_mix, k):
    z = ((0x9E3779B97F4A7C15 * k) & M64) ^ seed_mix
    z ^= z >> 30
    z = (z * 0xBF58476D1CE4E5B9) & M64
    z ^= z >> 27
    z = (z * 0x94D049BB133111EB) & M64
    z ^= z >> 31
    return z


def generate(nsnp, nidv, maf_low=0.02, maf_high=0.45, seed=1, homo=False, sire_idx=(), dam_idx=(),
             child_groups=(), unrelated_idx=()):
    """All nsnp rows (int8, nsnp x nidv) and the drawn allele frequencies, drawn as the simulation does."""
    lo, hi = F32(maf_low), F32(maf_high)
    maf = uniforms(chacha12_words(seed, nsnp)) * (hi - lo) + lo
    seed_mix = seed ^ 0xA5A55A5AD3C1BA7E
    n_pairs, k_slots = len(sire_idx), len(child_groups)
    unrelated = list(unrelated_idx) or list(range(n_pairs * (k_slots + 2), nidv))
    need = 2 * n_pairs + n_pairs * k_slots * (1 if homo else 2) + len(unrelated)
    geno = np.zeros((nsnp, nidv), dtype=np.int8)
    for k in range(nsnp):
        p = maf[k]
        us = iter(uniforms(chacha12_words(snp_seed(seed_mix, k), need)))
        q0 = (F32(1) - p) * (F32(1) - p)
        q1 = (p + p) * (F32(1) - p) + q0

        def parent(u):
            if homo:
                return 2 if u < p else 0
            return 0 if u < q0 else (1 if u < q1 else 2)

        row = geno[k]
        for i in range(n_pairs):
            s, d = parent(next(us)), parent(next(us))
            row[sire_idx[i]] = s
            row[dam_idx[i]] = d
            for c in range(k_slots):
                j = child_groups[c][i]
                if homo:
                    row[j] = s if next(us) < F32(0.5) else d
                else:
                    u1, u2 = next(us), next(us)
                    row[j] = int(F32(s) > u1 + u1) + int(F32(d) > u2 + u2)
        for j in unrelated:
            row[j] = parent(next(us))
    return geno, maf


_libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("logf", "cosf", "sinf"):
    getattr(_libm, _name).restype = ctypes.c_float
    getattr(_libm, _name).argtypes = [ctypes.c_float]


def effects(sizes, sd, seed=1):
    """The effects of consecutive calls drawing `sizes` values each from one effect generator."""
    total = sum(2 * (-(-m // 2)) for m in sizes)
    us = iter(uniforms(chacha12_words(seed, total)))
    sd = F32(sd)
    out = []
    for m in sizes:
        e = np.zeros(m, dtype=F32)
        for i in range(0, m, 2):
            u1, u2 = next(us), next(us)
            c = min(F32(1 - 2.0**-23), max(F32(2.0**-126), u1))
            r = np.sqrt(F32(-2) * F32(_libm.logf(c))) * sd
            theta = u2 * F32(6.2831855)
            e[i] = F32(_libm.cosf(theta)) * r
            if i + 1 < m:
                e[i + 1] = F32(_libm.sinf(theta)) * r
        out.append(e)
    return out


def accumulate(y, g, beta):
    """y + sum_i g[i, j] * beta[i] per individual, in SNP order, in float32 (a new array)."""
    s = np.zeros(g.shape[1], dtype=F32)
    gf = g.astype(F32)
    for i in range(g.shape[0]):
        s = s + gf[i] * beta[i]
    return s + y
