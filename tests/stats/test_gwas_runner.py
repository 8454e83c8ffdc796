"""gwas_packed_unified_to_tsv: the job runner and its four routes against the stand-alone table scans, the job
events, the runner's errors and the lenient reading of job-dict values."""
import os
import pathlib
import re

import numpy as np
import pytest

import tavrel
from conftest import pack_bed_rows

N = 48  # samples
M = 30  # packed rows


def exactly(text):
    return "^" + re.escape(text) + "$"


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    geno = rng.binomial(2, rng.uniform(0.1, 0.5, M)[:, None], size=(M, N)).astype(float)
    geno[rng.random(geno.shape) < 0.05] = -9
    g = np.where(geno < 0, 1.0, geno)
    K = (g - g.mean(1, keepdims=True)).T @ (g - g.mean(1, keepdims=True)) / M + 0.1 * np.eye(N)
    s, U = np.linalg.eigh(K)
    X = np.column_stack([np.ones(N), rng.normal(size=N)])
    y = 0.7 * g[3] + X @ [0.5, 0.3] + rng.normal(size=N)
    shared = dict(packed=pack_bed_rows(geno), n_samples=N, row_flip=rng.random(M) < 0.3,
                  row_maf=rng.uniform(0.1, 0.5, M).astype(np.float32), chrom=["1"] * 20 + ["2"] * 10,
                  pos=[int(p) for p in (np.arange(M) * 150_000 + 1000)], allele0=["A"] * M, allele1=["G"] * M)
    return dict(shared=shared, y=y, X=X, s=s, U=U, xcov=U.T @ X, y_rot=U.T @ y,
                u_t=np.ascontiguousarray(U.T, dtype=np.float32), u32=U.astype(np.float32), s32=s.astype(np.float32),
                x_cov=X[:, 1:].copy())


def sites(d):
    sh = d["shared"]
    return sh["chrom"], sh["pos"], sh["allele0"], sh["allele1"]


def packed_args(d):
    sh = d["shared"]
    return sh["packed"], sh["n_samples"], sh["row_flip"], sh["row_maf"]


def run(d, jobs, **kw):
    return tavrel.gwas_packed_unified_to_tsv(jobs, **d["shared"], **kw)


def lm_job(d, out, **kw):
    return dict(dict(model="lm", trait="t", out_tsv=str(out), y=d["y"], x=d["X"]), **kw)


def lmm_job(d, out, **kw):
    return dict(dict(model="lmm", trait="t", out_tsv=str(out), s=d["s"], xcov=d["xcov"], y_rot=d["y_rot"],
                     u_t=d["u_t"]), **kw)


def fastlmm_job(d, out, **kw):
    return dict(dict(model="fastlmm", trait="t", out_tsv=str(out), y=d["y"], u=d["u32"], s=d["s32"], x=d["X"]),
                **kw)


def farmcpu_job(d, out, **kw):
    return dict(dict(model="farmcpu", trait="t", out_tsv=str(out), y=d["y"], x_cov=d["x_cov"]), **kw)


def read(path):
    return pathlib.Path(path).read_bytes()


# ---- one job per model: the stand-alone entries' tables, byte for byte ----------------------------------------


def test_each_route_writes_the_stand_alone_table(data, tmp_path):
    d = data
    ixx = np.linalg.inv(d["X"].T @ d["X"])
    nullml = float(tavrel.lmm_reml_null_f32(d["s"], d["xcov"], d["y_rot"], -5.0, 5.0)[1])
    rows = np.array([0, 3, 5, 7, 11, 29, 2], dtype=np.int64)
    d = dict(data, shared=dict(data["shared"], row_flip=data["shared"]["row_flip"][rows],
                               row_maf=data["shared"]["row_maf"][rows],
                               **{k: [v[i] for i in rows] for k, v in zip(("chrom", "pos", "allele0", "allele1"),
                                                                          sites(data))}))
    p = {k: tmp_path / f"{k}.tsv" for k in ("lm", "lm_ixx", "lmm", "fastlmm", "farmcpu", "pseudo")}
    jobs = [lm_job(d, p["lm"], step=3), lm_job(d, p["lm_ixx"], ixx=ixx), lmm_job(d, p["lmm"], nullml=nullml),
            fastlmm_job(d, p["fastlmm"], fixed_lbd=0.8),
            farmcpu_job(d, p["farmcpu"], pseudo_tsv=pathlib.Path(p["pseudo"]), threshold=0.5)]
    res = run(d, jobs, row_indices=rows)

    ref = tmp_path / "ref.tsv"
    for key, ixx_given, step in (("lm", None, 3), ("lm_ixx", ixx, 10000)):
        n = tavrel.glmf32_packed_assoc_to_tsv(d["y"], d["X"], ixx_given, *packed_args(d), *sites(d), str(ref),
                                             None, rows, step)
        assert read(p[key]) == read(ref)
        assert res[0 if key == "lm" else 1]["written_rows"] == n
    n = tavrel.lmm_reml_assoc_packed_f32_to_tsv(*packed_args(d), d["s"], d["xcov"], d["y_rot"], d["u_t"],
                                                *sites(d), str(ref), row_indices=rows, nullml=nullml)
    assert read(p["lmm"]) == read(ref) and res[2]["written_rows"] == n
    assert b"plrt" in read(p["lmm"]).splitlines()[0]
    lbd, ml0, reml0 = tavrel.fastlmm_assoc_packed_f32_to_tsv(
        *packed_args(d), d["u32"], d["s32"], d["y"], d["X"], None, -5.0, 5.0, 50, 0.01, 0.0, 0, "add", *sites(d),
        str(ref), None, 0, 0.8, None, rows)
    assert read(p["fastlmm"]) == read(ref)
    assert res[3] == dict(model="fastlmm", trait="t", out_tsv=str(p["fastlmm"]), lbd=lbd, ml0=ml0, reml0=reml0)
    ref_pseudo = tmp_path / "ref_pseudo.tsv"
    m, q, q2 = tavrel.farmcpu_packed_to_tsv(d["y"], d["x_cov"], *sites(d), *packed_args(d), str(ref),
                                            row_indices=rows, threshold=0.5, pseudo_tsv=str(ref_pseudo))
    assert read(p["farmcpu"]) == read(ref) and read(p["pseudo"]) == read(ref_pseudo)
    assert list(res[4]) == ["model", "trait", "out_tsv", "qtn_count", "pseudo_rows", "written_rows"]
    assert (res[4]["qtn_count"], res[4]["pseudo_rows"], res[4]["written_rows"]) == (q, q2, m)
    assert [list(r) for r in res[:3]] == [["model", "trait", "out_tsv", "written_rows"]] * 3
    assert m == len(read(p["farmcpu"]).splitlines()) - 1


def test_lmm_without_nullml_has_no_plrt_column(data, tmp_path):
    out = tmp_path / "a.tsv"
    run(data, [lmm_job(data, out)])
    assert b"plrt" not in read(out).splitlines()[0]


# ---- job events, normalisation, the list changing under the run ---------------------------------------------


def test_events_of_two_jobs_and_normalised_names(data, tmp_path):
    events = []
    jobs = [dict(lm_job(data, tmp_path / "a.tsv"), model=" \u00a0LM\t", trait=" x "),
            dict(lmm_job(data, tmp_path / "b.tsv"), model="LmM")]
    del jobs[1]["trait"]
    res = run(data, jobs, progress_callback=lambda *e: events.append(e))
    assert events == [("start", 0, 2, "lm", " x ", 0, 0), ("done", 1, 2, "lm", " x ", 0, 0),
                      ("start", 1, 2, "lmm", "", 0, 0), ("done", 2, 2, "lmm", "", 0, 0)]
    assert [(r["model"], r["trait"]) for r in res] == [("lm", " x "), ("lmm", "")]
    assert run(data, [lm_job(data, tmp_path / "c.tsv", trait=7)])[0]["trait"] == ""


def test_empty_list_never_calls_the_callback(data):
    assert run(data, [], progress_callback=5) == []


def test_a_callback_that_shortens_or_grows_the_list(data, tmp_path):
    jobs = [lm_job(data, tmp_path / f"{i}.tsv") for i in range(3)]
    events = []

    def shorten(*e):
        events.append(e[:3])
        if e[0] == "done" and e[1] == 1:
            del jobs[1:]
            jobs.append(lm_job(data, tmp_path / "late.tsv"))  # the list is length 2 again, item 1 is new
    res = run(data, jobs, progress_callback=shorten)
    assert len(res) == 2 and res[1]["out_tsv"] == str(tmp_path / "late.tsv")
    assert events[-1] == ("done", 2, 3)

    jobs2 = [lm_job(data, tmp_path / "x.tsv")]
    assert len(run(data, jobs2, progress_callback=lambda *e: jobs2.append(lm_job(data, tmp_path / "y.tsv")))) == 1


# ---- the runner's errors ----------------------------------------------------------------------------------------


def test_runner_errors(data, tmp_path):
    d = data
    ok = lm_job(d, tmp_path / "ok.tsv")
    with pytest.raises(RuntimeError, match=exactly("n_samples must be > 0")):
        tavrel.gwas_packed_unified_to_tsv((ok,), *packed_args(d)[:1], 0, *packed_args(d)[2:], *sites(d))
    with pytest.raises(RuntimeError, match=exactly("n_samples must be > 0")):
        tavrel.gwas_packed_unified_to_tsv([], *packed_args(d)[:1], 0, *packed_args(d)[2:], *sites(d))
    with pytest.raises(ValueError, match=exactly("jobs must be a list of dict task objects")):
        run(d, (ok,))
    with pytest.raises(ValueError, match=exactly("jobs[1] must be a dict task object")):
        run(d, [ok, 5])
    assert (tmp_path / "ok.tsv").exists()
    with pytest.raises(ValueError, match=exactly("jobs[2] must be a dict task object")):
        run(d, [ok, lm_job(d, tmp_path / "ok2.tsv"), [ok]])
    for key in ("model", "out_tsv", "y", "x"):
        job = dict(ok)
        del job[key]
        with pytest.raises(ValueError, match=exactly(f"gwas_packed_unified_to_tsv job missing required key '{key}'")):
            run(d, [job])
    events = []
    with pytest.raises(ValueError, match=exactly(
            "jobs[1] has unsupported model 'bayesb'; expected one of: lm, lmm, fastlmm, farmcpu")):
        run(d, [ok, dict(ok, model=" BayesB ", out_tsv=str(tmp_path / "b.tsv"))], progress_callback=lambda *e: events.append(e[:2]))
    assert events == [("start", 0), ("done", 1), ("start", 1)]
    with pytest.raises(TypeError, match=exactly("'NoneType' object cannot be cast as 'ndarray'")):
        run(d, [dict(ok, y=None)])
    with pytest.raises(TypeError, match=exactly("'list' object cannot be cast as 'ndarray'")):
        run(d, [dict(ok, y=list(d["y"]))])
    with pytest.raises(TypeError, match=exactly("'ndarray' object cannot be cast as 'ndarray'")):
        run(d, [dict(ok, ixx=np.eye(2, dtype=np.float32))])
    with pytest.raises(TypeError, match="cannot be cast as 'ndarray'"):
        run(d, [lmm_job(d, tmp_path / "u.tsv", u_t=d["u_t"].astype(np.float64))])
    with pytest.raises(TypeError, match="cannot be cast as 'ndarray'"):
        run(d, [fastlmm_job(d, tmp_path / "f.tsv", s=d["s"])])
    for key, value in (("model", None), ("out_tsv", tmp_path / "p.tsv"), ("model", 3)):
        events = []
        with pytest.raises(TypeError, match=exactly(f"'{type(value).__name__}' object cannot be cast as 'str'")):
            run(d, [dict(ok, **{key: value})], progress_callback=lambda *e: events.append(e))
        assert events == []
    with pytest.raises(TypeError):
        run(d, [ok], progress_callback=5)  # not callable: fails at the first start event

    class Boom(Exception):
        pass

    def raising(*e):
        raise Boom

    with pytest.raises(Boom):
        run(d, [ok], progress_callback=raising)


def test_two_jobs_naming_one_output_are_refused_before_any_runs(data, tmp_path):
    d = data
    a, b = tmp_path / "a.tsv", tmp_path / "b.tsv"
    a.write_text("earlier a")
    dangling = tmp_path / "to_b.tsv"
    dangling.symlink_to("b.tsv")  # names b.tsv, which does not exist yet
    cases = [
        ([lm_job(d, a), lmm_job(d, a)], "jobs[1] out_tsv names the same file as jobs[0] out_tsv: " + str(a)),
        ([lm_job(d, a), lm_job(d, b), fastlmm_job(d, f"{tmp_path}/./b.tsv")],
         f"jobs[2] out_tsv names the same file as jobs[1] out_tsv: {tmp_path}/./b.tsv"),
        ([lm_job(d, b), farmcpu_job(d, tmp_path / "f.tsv", pseudo_tsv=str(dangling))],
         f"jobs[1] pseudo_tsv names the same file as jobs[0] out_tsv: {dangling}"),
        ([farmcpu_job(d, tmp_path / "f.tsv", pseudo_tsv=str(a)), lm_job(d, a)],
         f"jobs[1] out_tsv names the same file as jobs[0] pseudo_tsv: {a}"),
    ]
    for jobs, message in cases:
        events = []
        with pytest.raises(ValueError, match=exactly(message)):
            run(d, jobs, progress_callback=lambda *e: events.append(e))
        assert events == []
        assert a.read_text() == "earlier a" and not b.exists()
        assert sorted(p.name for p in tmp_path.iterdir()) == ["a.tsv", "to_b.tsv"]
    # A pseudo_tsv is an output of FarmCPU jobs only; one job's own two outputs keep the route's own check.
    run(d, [lm_job(d, a, pseudo_tsv=str(b)), lm_job(d, b)])
    a.write_text("earlier a")
    with pytest.raises(ValueError, match=exactly(f"pseudo_tsv names the same file as out_tsv: {a}")):
        run(d, [farmcpu_job(d, a, pseudo_tsv=str(a))])
    assert a.read_text() == "earlier a"


def test_a_job_put_in_by_a_callback_cannot_replace_a_written_table(data, tmp_path):
    d = data
    first = tmp_path / "first.tsv"
    jobs = [lm_job(d, first), lm_job(d, tmp_path / "second.tsv")]

    def swap(*e):
        if e[0] == "done" and e[1] == 1:
            jobs[1] = lm_job(d, first)
    with pytest.raises(ValueError, match=exactly(f"jobs[1] out_tsv names the same file as jobs[0] out_tsv: {first}")):
        run(d, jobs, progress_callback=swap)
    assert len(read(first).splitlines()) == M + 1 and not (tmp_path / "second.tsv").exists()


def test_lookup_ignores_subclass_hooks_and_propagates_lookup_errors(data, tmp_path):
    class Hooked(dict):
        def __missing__(self, key):
            return "lm"

        def __getitem__(self, key):
            return "lm"

    job = Hooked(lm_job(data, tmp_path / "h.tsv"))
    del job["model"]
    with pytest.raises(ValueError, match="missing required key 'model'"):
        run(data, [job])

    class BadKey(str):
        def __hash__(self):
            return hash("model")

        def __eq__(self, other):
            raise KeyError("boom in eq")

    job = lm_job(data, tmp_path / "k.tsv")
    del job["model"]
    job[BadKey("other")] = 1
    with pytest.raises(KeyError, match="boom in eq"):
        run(data, [job])


def test_a_failing_third_job_leaves_two_tables(data, tmp_path):
    jobs = [lm_job(data, tmp_path / "1.tsv"), lmm_job(data, tmp_path / "2.tsv"),
            lm_job(data, tmp_path / "3.tsv", x=data["X"][:10])]
    with pytest.raises(RuntimeError):
        run(data, jobs)
    assert (tmp_path / "1.tsv").exists() and (tmp_path / "2.tsv").exists()
    assert len(read(tmp_path / "1.tsv").splitlines()) == M + 1


def test_scan_errors_and_scan_callback_pass_through(data, tmp_path):
    calls = []
    run(data, [lm_job(data, tmp_path / "a.tsv", step=4, progress_every=1,
                      scan_progress_callback=lambda done, total: calls.append((done, total)))])
    assert calls and calls[-1][0] == calls[-1][1] == M
    with pytest.raises(RuntimeError, match=exactly("model must be one of: add, dom, rec, het")):
        run(data, [lmm_job(data, tmp_path / "b.tsv", genetic_model="xyz")])
    strided = np.repeat(data["y"], 2)[::2]
    for job in (lm_job(data, tmp_path / "c.tsv", y=strided), fastlmm_job(data, tmp_path / "d.tsv", y=strided),
                farmcpu_job(data, tmp_path / "e.tsv", y=strided)):
        with pytest.raises(TypeError, match=exactly("The given array is not contiguous")):
            run(data, [job])


# ---- lenient values ---------------------------------------------------------------------------------------------


def lmm_table(d, tmp_path, name, **kw):
    out = tmp_path / name
    run(d, [lmm_job(d, out, **kw)])
    return read(out)


@pytest.mark.parametrize("value", [10.0, "5", -1, 2**64, None])
def test_lenient_unsigned_falls_back_to_the_default(data, tmp_path, value):
    assert lmm_table(data, tmp_path, "a.tsv", max_iter=value) == lmm_table(data, tmp_path, "b.tsv", max_iter=50)


def test_lenient_readers_accept_their_kinds(data, tmp_path):
    d = data
    assert lmm_table(d, tmp_path, "a.tsv", max_iter=True) == lmm_table(d, tmp_path, "b.tsv", max_iter=1)
    assert lmm_table(d, tmp_path, "a.tsv", max_iter=np.uint8(3)) == lmm_table(d, tmp_path, "b.tsv", max_iter=3)
    assert lmm_table(d, tmp_path, "a.tsv", max_iter=3) != lmm_table(d, tmp_path, "b.tsv", max_iter=50)
    assert lmm_table(d, tmp_path, "a.tsv", high=2) == lmm_table(d, tmp_path, "b.tsv", high=2.0)
    assert lmm_table(d, tmp_path, "a.tsv", high="2") == lmm_table(d, tmp_path, "b.tsv", high=10**400)
    assert lmm_table(d, tmp_path, "a.tsv", high=10**400) == lmm_table(d, tmp_path, "b.tsv")
    assert lmm_table(d, tmp_path, "a.tsv", high=2) != lmm_table(d, tmp_path, "b.tsv")
    assert lmm_table(d, tmp_path, "a.tsv", genetic_model=1) == lmm_table(d, tmp_path, "b.tsv", genetic_model="add")
    assert lmm_table(d, tmp_path, "a.tsv", genetic_model=b"dom") == lmm_table(d, tmp_path, "b.tsv")

    class Text(str):
        pass

    assert lmm_table(d, tmp_path, "a.tsv", genetic_model=Text("dom")) == lmm_table(d, tmp_path, "b.tsv",
                                                                                  genetic_model="dom")
    assert lmm_table(d, tmp_path, "a.tsv", genetic_model="\ud800") == lmm_table(d, tmp_path, "b.tsv")


def test_job_step_and_progress_every(data, tmp_path):
    d = data
    seen = {}
    for name, kw in (("s0", dict(step=0)), ("s1", dict(step=1)), ("sstr", dict(step="7")), ("sneg", dict(step=-1)),
                     ("pnone", dict(progress_every=None))):
        calls = []
        run(d, [lm_job(d, tmp_path / f"{name}.tsv", scan_progress_callback=lambda a, b: calls.append(a), **kw)],
            step=5, progress_every=1)
        seen[name] = calls
    assert seen["s0"] == seen["s1"] == list(range(1, M + 1))
    assert seen["sstr"] == seen["sneg"] == seen["pnone"] == [5, 10, 15, 20, 25, 30]


@pytest.mark.parametrize("szbin", ["2000000", [2e6, "x"], 5, None])
def test_farmcpu_szbin_rejected_gives_the_defaults(data, tmp_path, szbin):
    def table(name, **kw):
        out = tmp_path / name
        run(data, [farmcpu_job(data, out, threshold=0.5, **kw)])
        return read(out)
    assert table("a.tsv", szbin=szbin) == table("b.tsv", szbin=[500000.0, 5000000.0, 50000000.0])


def test_farmcpu_pseudo_tsv_lenient(data, tmp_path):
    run(data, [farmcpu_job(data, tmp_path / "a.tsv", threshold=0.5, pseudo_tsv=5, progress_every=3, step=2)])
    assert os.listdir(tmp_path) == ["a.tsv"]


@pytest.mark.parametrize("szbin", [[2e6], (1e6, np.float64(3e6)), []])
def test_farmcpu_szbin_accepted_reaches_the_scan(data, tmp_path, szbin):
    out, ref = tmp_path / "a.tsv", tmp_path / "ref.tsv"
    run(data, [farmcpu_job(data, out, threshold=0.5, nbin=2, szbin=szbin)])
    tavrel.farmcpu_packed_to_tsv(data["y"], data["x_cov"], *sites(data), *packed_args(data), str(ref),
                                 threshold=0.5, nbin=2, szbin=list(szbin))
    assert read(out) == read(ref)
