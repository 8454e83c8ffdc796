"""NumPy/Python references of the phylogeny foundations: the alignment rule, neighbour joining of a distance
matrix written from its description (a matrix grown by one row per join), and a Newick reader that turns a tree into
its splits."""
import math

import numpy as np

HET = {frozenset("AC"): "M", frozenset("AG"): "R", frozenset("AT"): "W", frozenset("CG"): "S",
       frozenset("CT"): "Y", frozenset("GT"): "K"}


def base_letter(b):
    c = chr(b).upper() if 97 <= b <= 122 else chr(b)
    return c if c in "ACGT" else "N"


def site_letters(ref, alt):
    r, a = base_letter(ref), base_letter(alt)
    if r == "N" and a == "N":
        r, a = "A", "G"
    elif r == "N":
        r = "C" if a == "A" else "A"
    elif a == "N":
        a = "T" if r == "G" else "G"
    return r, a, (r if r == a else HET[frozenset(r + a)])


def alignment_select(geno, ref_codes, alt_codes):
    """np.select over the dosage classes, then a transpose: samples x sites."""
    geno = np.asarray(geno, dtype=np.float32)
    letters = np.array([[ord(c) for c in site_letters(r, a)] for r, a in zip(ref_codes, alt_codes)],
                       dtype=np.uint8).reshape(-1, 3)
    ref, alt, het = (letters[:, k][:, None] for k in range(3))
    missing = ~np.isfinite(geno) | (geno < 0)
    out = np.select([missing, geno <= 0.5, geno >= 1.5], [np.uint8(ord("N")), ref, alt], het)
    return np.ascontiguousarray(out.T)


def nj_reference(dist, names):
    """Neighbour joining of a clean symmetric matrix, step by step as described: pair walk in list order, ties to
    the smaller (first, second), lengths cleaned, a matrix grown by one row per join."""
    n = len(names)
    d = [list(map(float, row)) for row in dist]
    nodes = [("leaf", nm) for nm in names]
    active = list(range(n))

    def clean(v):
        return v if math.isfinite(v) and math.copysign(1.0, v) > 0 else 0.0

    while len(active) >= 3:
        m = len(active)
        r = [0.0] * len(d)
        for x in range(m):
            for y in range(x + 1, m):
                a, b = active[x], active[y]
                r[a] += d[a][b]
                r[b] += d[a][b]
        k = float(m - 2)
        best, f, g = math.inf, active[0], active[1]
        for x in range(m):
            for y in range(x + 1, m):
                a, b = active[x], active[y]
                q = d[a][b] * k - r[a] - r[b]
                if q < best or (q == best and (a < f or (a == f and b < g))):
                    best, f, g = q, a, b
        if not math.isfinite(best):
            raise ValueError("failed to build NJ tree: no valid pair found")
        e = d[f][g]
        lf = e * 0.5 + (r[f] - r[g]) / (2 * max(k, 1.0))
        lg = e - lf
        nodes.append(("join", f, g, clean(lf), clean(lg)))
        u = len(d)
        for row in d:
            row.append(0.0)
        d.append([0.0] * (u + 1))
        for kk in active:
            if kk in (f, g):
                continue
            v = clean((d[f][kk] + d[g][kk] - e) * 0.5)
            d[u][kk] = d[kk][u] = v
        active = [x for x in active if x not in (f, g)] + [u]
    a, b = active
    w = d[a][b]
    ln = w * 0.5 if math.isfinite(w) and w >= 0 else 0.0
    nodes.append(("join", a, b, ln, ln))
    return nodes


def parse_newick(text):
    """(children, lengths, names) of a Newick text; node 0 is the root. "(" starts the first child of the current
    node, "," a sibling of the current node, ")" goes back to the parent. Quoted labels keep their inner text."""
    text = "".join(text.split()) if "'" not in text else text.strip()
    children, length, name = [[]], [0.0], [None]
    stack, cur, i = [], 0, 0
    while i < len(text):
        c = text[i]
        if c == "(":
            children.append([]), length.append(0.0), name.append(None)
            node = len(children) - 1
            children[cur].append(node)
            stack.append(cur)
            cur = node
            i += 1
        elif c == ",":
            cur = stack[-1]
            children.append([]), length.append(0.0), name.append(None)
            node = len(children) - 1
            children[cur].append(node)
            cur = node
            i += 1
        elif c == ")":
            cur = stack.pop()
            i += 1
        elif c == ":":
            j = i + 1
            while j < len(text) and text[j] not in ",);":
                j += 1
            length[cur] = float(text[i + 1:j])
            i = j
        elif c == ";":
            break
        elif c == "'":
            j = text.index("'", i + 1)
            name[cur] = text[i + 1:j]
            i = j + 1
        else:
            j = i
            while j < len(text) and text[j] not in ":,);":
                j += 1
            if children[cur] == [] and name[cur] is None:
                name[cur] = text[i:j]
            i = j
    return children, length, name


def splits(text, all_names):
    """{split: length} of the unrooted tree: each edge as the frozenset of leaf names on the side without the first
    name; the two edges at a binary root become one edge (their lengths added)."""
    children, length, name = parse_newick(text)
    root = 0
    below = {}
    order = []
    stack = [root]
    while stack:
        v = stack.pop()
        order.append(v)
        stack.extend(children[v])
    for v in reversed(order):
        below[v] = frozenset([name[v]]) if not children[v] else frozenset().union(*(below[c] for c in children[v]))
    ref = sorted(all_names)[0]
    full = frozenset(all_names)
    out = {}
    for v in order:
        if v == root:
            continue
        side = below[v] if ref not in below[v] else full - below[v]
        out[side] = out.get(side, 0.0) + length[v]
    return out


def render_nj(nodes, root=None):
    """Newick text of reference nodes (recursive; small trees only)."""
    def label(nm):
        ok = all(ch.isascii() and (ch.isalnum() or ch in "-._") for ch in nm)
        return nm if ok else "'" + nm.replace("'", "_") + "'"

    def rec(k):
        nd = nodes[k]
        if nd[0] == "leaf":
            return label(nd[1])
        return f"({rec(nd[1])}:{nd[3] + 0.0:.10f},{rec(nd[2])}:{nd[4] + 0.0:.10f})"

    return rec(len(nodes) - 1 if root is None else root) + ";"


JC_MAX_P = 0.749999999999


def jc_counts(aln, min_overlap=1):
    """(valid, p, overlap) matrices of an alignment: a site counts where both rows hold A, C, G or T (any case)."""
    up = np.asarray(aln, dtype=np.uint8).copy()
    up[(up >= 97) & (up <= 122)] -= 32
    onehot = np.stack([(up == ord(c)) for c in "ACGT"]).astype(np.float64)
    present = onehot.sum(axis=0)
    overlap = present @ present.T
    matches = sum(onehot[b] @ onehot[b].T for b in range(4))
    valid = overlap >= max(min_overlap, 1)
    with np.errstate(divide="ignore", invalid="ignore"):
        p = np.where(valid, (overlap - matches) / np.where(overlap > 0, overlap, 1), 0.0)
    return valid, p, overlap


def jc_matrix(aln, min_overlap=1):
    """The JC69 matrix: 1.0 for pairs without min_overlap shared bases, zero diagonal."""
    valid, p, _ = jc_counts(aln, min_overlap)
    pc = np.clip(p, 0, JC_MAX_P)
    d = -0.75 * np.log(np.maximum(1 + (-4 * pc) / 3, 1e-12))
    d = np.where(np.isfinite(d), np.maximum(d, 0), 1.0)
    d = np.where(valid, d, 1.0)
    np.fill_diagonal(d, 0.0)
    return d


def variance_matrix(aln, mode, min_overlap=1):
    """The BIONJ variances: binomial variance of p, scaled for JC69 (jc) or replaced by the distance (dist)."""
    valid, p, overlap = jc_counts(aln, min_overlap)
    q = np.clip(p, 0, 1)
    with np.errstate(divide="ignore", invalid="ignore"):
        v = np.maximum((1 - q) * q / np.where(overlap > 0, overlap, 1), 1e-12)
    if mode == "dist":
        v = np.maximum(jc_matrix(aln, min_overlap), 1e-12)
    elif mode == "jc":
        x = np.maximum(1 - 4 * np.minimum(q, JC_MAX_P) / 3, 1e-12)
        v = np.maximum(v / (x * x), 1e-12)
    v = np.where(valid, v, 1.0)
    np.fill_diagonal(v, 0.0)
    return v


def bionj_reference(dist, var, names):
    """BIONJ step by step as described: full row sums and first-minimum Q scan in list order, lambda from the
    variances, a matrix grown by one row per join. Returns (nodes, total length)."""
    n = len(names)
    d = [list(map(float, row)) for row in dist]
    v = [list(map(float, row)) for row in var]
    nodes = [("leaf", nm) for nm in names]
    active = list(range(n))

    def clean(x):
        return max(x, 0.0) if math.isfinite(x) else 0.0

    while len(active) >= 3:
        m = len(active)
        r = {a: sum(d[a][b] for b in active if b != a) for a in active}
        best, fa, fb = math.inf, active[0], active[1]
        for x in range(m):
            for y in range(x + 1, m):
                a, b = active[x], active[y]
                q = d[a][b] * (m - 2) - r[a] - r[b]
                if q < best:
                    best, fa, fb = q, a, b
        a, b = fa, fb
        lam = 0.5
        if m != 3:
            s = sum(v[b][k] - v[a][k] for k in active if k not in (a, b))
            den = 2 * (m - 2) * max(v[a][b], 1e-12)
            lam = s / den + 0.5 if den > 1e-18 else 0.5
            lam = min(max(lam if math.isfinite(lam) else 0.5, 0.0), 1.0)
        dab = d[a][b]
        la_raw = ((r[a] - r[b]) / (m - 2) + dab) * 0.5
        la, lb = clean(la_raw), clean(dab - la_raw)
        u = len(d)
        for mat in (d, v):
            for row in mat:
                row.append(0.0)
            mat.append([0.0] * (u + 1))
        for k in active:
            if k in (a, b):
                continue
            x = lam * (d[a][k] - la) + (1 - lam) * (d[b][k] - lb)
            if not math.isfinite(x) or x < 0:
                x = (d[a][k] + d[b][k] - dab) * 0.5
            d[u][k] = d[k][u] = x if math.isfinite(x) and x > 0 else 0.0
            y = (1 - lam) * v[b][k] + lam * v[a][k] - lam * (1 - lam) * v[a][b]
            if not math.isfinite(y) or y < 0:
                y = (v[a][k] + v[b][k]) * 0.5
            v[u][k] = v[k][u] = y if math.isfinite(y) and y > 1e-12 else 1e-12
        nodes.append(("join", a, b, la, lb))
        active = [x for x in active if x not in (a, b)] + [u]
    x, y = active
    w = d[x][y]
    ln = 0.5 * w if math.isfinite(w) and w >= 0 else 0.0
    nodes.append(("join", x, y, ln, ln))
    total = sum((nd[3] if nd[3] > 0 else 0) + (nd[4] if nd[4] > 0 else 0) for nd in nodes if nd[0] == "join")
    return nodes, total
