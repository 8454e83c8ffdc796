"""The module's Python surface stays as recorded: every entry's text signature, docstring and binding errors.

module_surface.json is the record. After a deliberate change of an entry (or when adding one), regenerate it with
`TAVREL_WRITE_SURFACE=1 .venv/bin/python -m pytest tests/test_module_surface.py` and review the diff.
"""
import inspect
import json
import os
from pathlib import Path

import pytest

import tavrel

RECORD = Path(__file__).with_name("data") / "module_surface.json"
CLASS_DUNDERS = ("__new__", "__init__", "__enter__", "__exit__", "__iter__", "__next__", "__len__")


class Unconvertible:
    """An argument that no converter accepts."""


def error_text(f, *args, **kwargs):
    try:
        f(*args, **kwargs)
    except BaseException as e:  # noqa: BLE001 - the text of whatever the call raises is what is recorded
        return f"{type(e).__name__}: {e}"
    return "ok"


def describe(obj):
    rec = {"doc": obj.__doc__, "sig": getattr(obj, "__text_signature__", None)}
    if isinstance(obj, type):
        rec["methods"] = {
            name: {"doc": getattr(m, "__doc__", None), "sig": getattr(m, "__text_signature__", None)}
            for name, m in sorted(vars(obj).items())
            if not name.startswith("__") or name in CLASS_DUNDERS
        }
        rec["errors"] = {"no_args": error_text(obj), "bad_kw": error_text(obj, zz_no_such=1)}
        return rec
    errors = {"no_args": error_text(obj), "bad_kw": error_text(obj, zz_no_such=1),
              "too_many": error_text(obj, *([None] * 40))}
    if rec["sig"]:
        params = list(inspect.signature(obj).parameters.values())
        positional = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
        keyword = {p.name: Unconvertible() for p in params if p.kind == p.KEYWORD_ONLY and p.default is p.empty}
        errors["all_weird"] = error_text(obj, *[Unconvertible()] * len(positional), **keyword)
    rec["errors"] = errors
    return rec


def current_surface():
    return {name: describe(getattr(tavrel, name)) for name in tavrel.__all__}


def test_surface_matches_record():
    surface = current_surface()
    if os.environ.get("TAVREL_WRITE_SURFACE"):
        RECORD.write_text(json.dumps(surface, indent=1, sort_keys=True) + "\n")
        pytest.skip("record rewritten")
    record = json.loads(RECORD.read_text())
    unrecorded = sorted(set(surface) - set(record))
    assert not unrecorded, f"entries missing from {RECORD.name} (regenerate it): {unrecorded}"
    gone = sorted(set(record) - set(surface))
    assert not gone, f"recorded entries no longer registered: {gone}"
    for name in record:
        assert surface[name] == record[name], name
