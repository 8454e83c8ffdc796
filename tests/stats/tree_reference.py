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
