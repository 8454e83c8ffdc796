"""The SiteInfo class and the shared behaviour of the module's class objects."""
import weakref

import pytest

from tavrel import SiteInfo


def test_fields_and_keywords():
    s = SiteInfo("1", 12345, "A", alt_allele="G")
    assert (s.chrom, s.pos, s.ref_allele, s.alt_allele) == ("1", 12345, "A", "G")
    t = SiteInfo(pos=-1, chrom="", alt_allele="-", ref_allele="AT")
    assert (t.chrom, t.pos, t.ref_allele, t.alt_allele) == ("", -1, "AT", "-")
    assert SiteInfo("1", 2**31 - 1, "A", "G").pos == 2**31 - 1


def test_type_object():
    assert SiteInfo.__module__ == "builtins"
    assert SiteInfo.__name__ == "SiteInfo" and SiteInfo.__qualname__ == "SiteInfo"
    assert SiteInfo.__text_signature__ == "(chrom, pos, ref_allele, alt_allele)"
    assert list(k for k, v in vars(SiteInfo).items() if isinstance(v, type(SiteInfo.chrom))) == \
        ["chrom", "pos", "ref_allele", "alt_allele"]


def test_read_only_and_closed():
    s = SiteInfo("1", 5, "A", "G")
    with pytest.raises(AttributeError):
        s.chrom = "2"
    with pytest.raises(AttributeError):
        s.pos = 6
    with pytest.raises(AttributeError):
        s.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(s)
    with pytest.raises(TypeError):
        class Derived(SiteInfo):
            pass


def test_getter_on_wrong_type():
    getter = vars(SiteInfo)["chrom"]
    with pytest.raises(TypeError):
        getter.__get__(object())


def test_type_attributes_are_settable():
    SiteInfo.custom_marker = 1
    try:
        assert SiteInfo("1", 1, "A", "G").custom_marker == 1
    finally:
        del SiteInfo.custom_marker
