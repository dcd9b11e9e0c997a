"""SAMHeader: fields, extra conversion, JSON form, time axis, equality and the stable hash."""
import json
import math
import struct

import numpy as np
import pytest

from _veltrax import SAMHeader

FIELDS = ["scanspline", "nlines", "interpolated", "scanlen", "samplerate", "tzero", "quality",
          "resolution", "mode", "transducer_in", "transducer_through", "cellid", "downsample_factor"]


def hdr(**kw):
    return SAMHeader(1, 1, 1, 1.0, 0, 1.0, **kw)


def full_header(**over):
    kw = dict(scanspline=100, nlines=50, scanlen=1024, samplerate=250.5, tzero=1200, resolution=12.5,
              interpolated=True, quality=False, mode="echo", transducer_in="T50", transducer_through="T10",
              cellid="c-7", downsample_factor=2, extra={"a": 1})
    kw.update(over)
    return SAMHeader(**kw)


# ---------------------------------------------------------------- construction and properties

def test_default_header():
    h = SAMHeader()
    assert (h.scanspline, h.nlines, h.scanlen, h.tzero) == (0, 0, 0, 0)
    assert (h.samplerate, h.resolution) == (0.0, 0.0)
    assert h.interpolated is False and h.quality is True and h.downsample_factor == 1
    assert (h.mode, h.transducer_in, h.transducer_through, h.cellid) == ("", "", "", "")
    assert h.extra == {}


def test_constructor_stores_values_unchanged_and_accepts_keywords():
    h = full_header(nlines=-3, samplerate=-1.5)
    assert (h.scanspline, h.nlines, h.scanlen, h.samplerate, h.tzero, h.resolution) == \
        (100, -3, 1024, -1.5, 1200, 12.5)
    assert (h.interpolated, h.quality, h.mode, h.transducer_in, h.transducer_through, h.cellid,
            h.downsample_factor, h.extra) == (True, False, "echo", "T50", "T10", "c-7", 2, {"a": 1})
    positional = SAMHeader(1, 2, 3, 4.0, 5, 6.0)
    assert positional.quality is True and positional.extra == {}


@pytest.mark.parametrize("kw", [dict(quality=1), dict(interpolated=0), dict(nlines=2.5), dict(mode=1),
                                dict(scanspline=2**63), dict(samplerate="1")])
def test_constructor_rejects_wrong_types(kw):
    with pytest.raises(TypeError):
        full_header(**kw)


def test_properties_read_write_in_registration_order():
    names = [n for n in vars(SAMHeader) if n in FIELDS + ["extra"]]
    assert names == ["scanspline", "nlines", "interpolated", "scanlen", "samplerate", "tzero", "quality",
                     "resolution", "mode", "transducer_in", "transducer_through", "cellid",
                     "downsample_factor", "extra"]
    h = SAMHeader()
    h.scanspline, h.nlines, h.scanlen, h.tzero, h.downsample_factor = 7, 8, 9, -10, 4
    h.samplerate = 3  # int accepted by conversion
    h.resolution = np.float32(0.5)
    h.interpolated, h.quality = True, False
    h.mode, h.transducer_in, h.transducer_through, h.cellid = "through", "a", "b", "ü"
    assert (h.scanspline, h.nlines, h.scanlen, h.tzero, h.downsample_factor) == (7, 8, 9, -10, 4)
    assert h.samplerate == 3.0 and isinstance(h.samplerate, float) and h.resolution == 0.5
    assert (h.interpolated, h.quality, h.mode, h.cellid) == (True, False, "through", "ü")


@pytest.mark.parametrize("name,value", [("quality", 1), ("nlines", 2.5), ("mode", b"x"), ("tzero", "0")])
def test_property_setters_reject_wrong_types(name, value):
    with pytest.raises(TypeError):
        setattr(SAMHeader(), name, value)


def test_docstrings():
    assert SAMHeader.__doc__.startswith("Metadata describing a SAM acquisition: grid geometry, sampling, "
                                        "timing and acquisition settings.")
    props = {"scanspline": "Scans per line (grid columns).", "nlines": "Number of lines (grid rows).",
             "interpolated": "Whether the acquisition was interpolated.", "scanlen": "Samples per A-scan.",
             "samplerate": "Sampling rate in MHz.", "tzero": "Time origin in ns.",
             "quality": "Quality flag of the acquisition.", "resolution": "Lateral resolution in um per pixel.",
             "mode": "Acquisition mode.", "transducer_in": "Input transducer.",
             "transducer_through": "Through transducer.", "cellid": "Cell identifier.",
             "downsample_factor": "Downsampling factor applied to the acquisition.",
             "extra": "Additional metadata as a dict."}
    for name, doc in props.items():
        assert getattr(SAMHeader, name).__doc__ == doc, name
    methods = {
        "to_json": ("to_json(self) -> dict[str, object]", "Serialize the header to a JSON-compatible dict."),
        "json_str": ("json_str(self) -> str", "Serialize the header to a JSON string."),
        "time": ("time(self, start: int = 0, end: int = -1) -> numpy.typing.NDArray[numpy.float64]",
                 "Time axis in ns for samples ``start``..``end``."),
        "copy": ("copy(self) -> ", "Return a copy of the header."),
        "__str__": ("__str__(self) -> str", "JSON string representation of the header."),
        "__hash__": ("__hash__(self) -> int", "Stable hash of the header."),
        "__eq__": ("__eq__(self, arg: object, /) -> bool", "Compare two headers for equality."),
    }
    for name, (sig, doc) in methods.items():
        text = getattr(SAMHeader, name).__doc__
        assert text.startswith(sig) and doc in text, name
    assert "Create a SAM header." in SAMHeader.__init__.__doc__


# ---------------------------------------------------------------- extra

def test_extra_round_trip_by_kind():
    class MyInt(int):
        pass

    h = SAMHeader()
    h.extra = {"b": [3, 1], "a": 1, "c": {"y": 1, "x": 2}, "f": np.float64(2.5), "g": 1.0, "t": True,
               "s": "plain", "j": "[1, 2]", "k": "[not json", "e": "", "i": MyInt(4), "big": -2**63,
               "nested": [(1, 2), {"2": None}]}
    back = h.extra
    assert back == {"a": 1, "b": [3, 1], "c": {"x": 2, "y": 1}, "f": 2.5, "g": 1.0, "t": True, "s": "plain",
                    "j": [1, 2], "k": "[not json", "e": "", "i": 4, "big": -2**63, "nested": [[1, 2], {"2": None}]}
    assert list(back) == sorted(back)  # key order, not insertion order
    assert list(back["c"]) == ["x", "y"]
    assert type(back["i"]) is int and type(back["f"]) is float and back["t"] is True
    assert type(back["g"]) is float
    assert h.to_json()["b"] == "[3,1]"  # stored JSON text, not parsed
    assert h.to_json()["c"] == '{"x":2,"y":1}'
    assert h.extra is not h.extra  # a new dict every read


def test_extra_none_empties_and_keys_order_by_bytes():
    h = hdr(extra={"z": 1})
    h.extra = None
    assert h.extra == {}
    h.extra = {"é": 1, "z": 2, "Z": 3, "ab": 4, "a": 5}
    assert list(h.extra) == sorted(h.extra, key=lambda k: k.encode())


@pytest.mark.parametrize("value,exc,msg", [
    ({"x": None}, ValueError, "cannot convert value to JSON"),
    ({"x": (1, 2)}, ValueError, "cannot convert value to JSON"),
    ({"x": {1, 2}}, ValueError, "cannot convert value to JSON"),
    ({"x": np.int64(3)}, ValueError, "cannot convert value to JSON"),
    ({"x": np.bool_(True)}, ValueError, "cannot convert value to JSON"),
    ({1: 1}, RuntimeError, "bad cast"),
    ({"x": 2**63}, RuntimeError, "bad cast"),
    ({"x": -2**63 - 1}, RuntimeError, "bad cast"),
    ([("x", 1)], RuntimeError, "bad cast"),
    ("x", RuntimeError, "bad cast"),
])
def test_extra_conversion_errors_leave_extra_unchanged(value, exc, msg):
    h = hdr(extra={"keep": 1})
    with pytest.raises(exc) as info:
        h.extra = value
    assert str(info.value) == msg
    assert h.extra == {"keep": 1}
    with pytest.raises(exc, match=msg):
        SAMHeader(1, 1, 1, 1.0, 0, 1.0, extra=value)


def test_extra_json_error_propagates_unchanged():
    h = hdr(extra={"keep": 1})
    with pytest.raises(TypeError, match="not JSON serializable"):
        h.extra = {"a": 1, "b": [object()]}
    assert h.extra == {"keep": 1}


def test_extra_dict_subclass_accepted():
    class D(dict):
        pass

    assert SAMHeader(1, 1, 1, 1.0, 0, 1.0, extra=D(k="v")).extra == {"k": "v"}


# ---------------------------------------------------------------- JSON form

def test_to_json_fields_in_order_then_extra_overrides():
    h = full_header(extra={"nlines": 7, "zz": "[1]", "aa": 0.5})
    d = h.to_json()
    assert list(d)[:13] == FIELDS
    assert d["nlines"] == 7 and h.nlines == 50
    assert d["zz"] == "[1]" and d["aa"] == 0.5
    assert d["samplerate"] == 250.5 and d["interpolated"] is True and d["cellid"] == "c-7"


def test_json_str_is_compact_sorted_json():
    h = SAMHeader()
    text = h.json_str()
    assert text == str(h)
    assert list(json.loads(text)) == ["cellid", "downsample_factor", "interpolated", "mode", "nlines", "quality",
                                      "resolution", "samplerate", "scanlen", "scanspline", "transducer_in",
                                      "transducer_through", "tzero"]
    assert text == json.dumps(h.to_json(), separators=(",", ":"), sort_keys=True)
    assert '"resolution":0.0' in text and '"quality":true' in text
    odd = full_header(samplerate=float("nan"), resolution=float("inf"), mode='q"\\\n', extra={"b": "ü"})
    assert odd.json_str() == json.dumps(odd.to_json(), separators=(",", ":"), sort_keys=True)
    assert "NaN" in odd.json_str() and "Infinity" in odd.json_str()


# ---------------------------------------------------------------- time axis

@pytest.mark.parametrize("header,start,end,expect", [
    # Sample times one period apart: the axis ends at sample end-1, not at end.
    ((10, 20, 500, 100.0, 0, 5.0), 0, -1, np.arange(500) * 10.0),
    ((1, 1, 1024, 250.0, 1200, 1.0), 0, -1, 1200 + np.arange(1024) * 4.0),
    ((1, 1, 100, 3.0, 7, 1.0), 3, 4, [7 + 3 * 1000 / 3.0]),
    ((1, 1, 5, 100.0, 0, 1.0), 5, 5, []),
    ((1, 1, 5, 100.0, 0, 1.0), 5, 2, []),
    ((1, 1, 10, 100.0, 0, 1.0), 5, 2, np.arange(5, 10) * 10.0),
    ((1, 1, 10, 100.0, -50, 1.0), -3, 2, -50 + np.arange(-3, 2) * 10.0),
    ((1, 1, 10, 100.0, 0, 1.0), 8, 14, np.arange(8, 14) * 10.0),
    ((1, 1, 10, 100.0, 0, 1.0), 12, -1, []),
])
def test_time_axis(header, start, end, expect):
    t = SAMHeader(*header).time(start, end)
    assert t.dtype == np.float64 and t.ndim == 1
    np.testing.assert_allclose(t, np.asarray(expect, dtype=np.float64), rtol=1e-15, atol=0)


def test_time_by_keyword_and_first_axis_value():
    h = SAMHeader(10, 20, 500, 100.0, 0, 5.0)
    t = h.time(start=2, end=5)
    assert t.tolist() == [20.0, 30.0, 40.0]
    assert h.time()[-1] == 4990.0


@pytest.mark.parametrize("rate", [0.0, -250.0, math.nan, math.inf, -math.inf, 5e-324])
def test_time_refuses_a_rate_that_is_not_positive_and_finite(rate):
    h = SAMHeader(1, 1, 3, rate, 0, 1.0)
    for call in (h.time, lambda: h.time(0, 1), lambda: h.time(1, 1)):
        with pytest.raises(ValueError, match=r"^samplerate must be positive and finite$"):
            call()
    assert math.isnan(h.samplerate) if math.isnan(rate) else h.samplerate == rate  # stored as given


# ---------------------------------------------------------------- equality, copy, hash

def test_equality_by_field_and_extra():
    a, b = full_header(), full_header()
    assert a == b and hash(a) == hash(b)
    assert (a == 5) is False and (a == None) is False  # noqa: E711
    assert a != 5
    for name, value in [("scanspline", 1), ("nlines", 1), ("scanlen", 1), ("samplerate", 1.0), ("tzero", 1),
                        ("resolution", 1.0), ("interpolated", False), ("quality", True), ("mode", "x"),
                        ("transducer_in", "x"), ("transducer_through", "x"), ("cellid", "x"),
                        ("downsample_factor", 3), ("extra", {"a": 1, "b": 2})]:
        c = full_header()
        setattr(c, name, value)
        assert c != a, name
        assert c.__hash__() != a.__hash__(), name
    assert full_header(extra={"a": 1}) != full_header(extra={"a": 1.0})  # kinds differ
    assert full_header(extra={"a": 1}) != full_header(extra={"a": True})


def test_signed_zero_equal_but_hash_by_bit_pattern():
    a, b = full_header(samplerate=0.0), full_header(samplerate=-0.0)
    assert a == b and a.__hash__() != b.__hash__()


def test_copy_is_independent():
    a = full_header(extra={"k": [1]})
    b = a.copy()
    assert b == a and b is not a
    b.nlines = 3
    b.extra = {}
    assert a.nlines == 50 and a.extra == {"k": [1]}


# Independent model of the stable hash: FNV-1a per field, combined with the
# 32-bit golden-ratio constant.
M64 = (1 << 64) - 1


def fnv1a(data):
    h = 0xCBF29CE484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & M64
    return h


def combine(acc, h):
    return acc ^ ((h + 0x9E3779B9 + ((acc << 6) & M64) + (acc >> 2)) & M64)


def model_hash(h):
    i64 = lambda v: struct.pack("<q", v)  # noqa: E731
    f64 = lambda v: struct.pack("<d", v)  # noqa: E731
    parts = [i64(h.scanspline), i64(h.nlines), i64(h.scanlen), f64(h.samplerate), i64(h.tzero),
             f64(h.resolution), bytes([h.interpolated]), bytes([h.quality]), h.mode.encode(),
             h.transducer_in.encode(), h.transducer_through.encode(), h.cellid.encode(), i64(h.downsample_factor)]
    extra = h._model_extra
    for key in sorted(extra, key=lambda k: k.encode()):
        v = extra[key]
        parts.append(key.encode())
        if isinstance(v, bool):
            parts.append(bytes([v]))
        elif isinstance(v, int):
            parts.append(i64(v))
        elif isinstance(v, float):
            parts.append(f64(v))
        elif isinstance(v, str):
            parts.append(v.encode())
        else:
            parts.append(json.dumps(v, separators=(",", ":"), sort_keys=True).encode())
    acc = 0
    for p in parts:
        acc = combine(acc, fnv1a(p))
    return acc


def test_hash_check_values():
    assert SAMHeader().__hash__() == 0x7BF31F43B0D39563 == 8931516861595751779
    h = SAMHeader(100, 50, 1024, 250.5, 1200, 12.5, True, False, downsample_factor=2)
    assert h.__hash__() == 0xDC7C7959C414A06B


class _Fields:
    """Plain attribute holder with the model's view of a header."""


def random_header(rng):
    def rstr():
        alphabet = "abcXYZ09 _-\"\\üß€\n"
        return "".join(rng.choice(list(alphabet), size=int(rng.integers(0, 8))))

    def rint():
        return int(rng.integers(-2**63, 2**63 - 1, dtype=np.int64, endpoint=True))

    def rfloat():
        return float(rng.choice([0.0, -0.0, rng.normal() * 1e3, float(rng.integers(-5, 5)), 1e308, 5e-324]))

    kinds = [rint, rfloat, lambda: bool(rng.integers(2)), rstr,
             lambda: [int(rng.integers(-9, 9)), rstr(), {"q": 1.5}],
             lambda: {rstr(): int(rng.integers(0, 5)) for _ in range(3)}]
    extra = {}
    for _ in range(int(rng.integers(0, 7))):
        extra["k" + rstr()] = kinds[int(rng.integers(len(kinds)))]()
    s = _Fields()
    s.scanspline, s.nlines, s.scanlen, s.tzero, s.downsample_factor = (rint() for _ in range(5))
    s.samplerate, s.resolution = rfloat(), rfloat()
    s.interpolated, s.quality = bool(rng.integers(2)), bool(rng.integers(2))
    s.mode, s.transducer_in, s.transducer_through, s.cellid = (rstr() for _ in range(4))
    s._model_extra = extra
    h = SAMHeader(s.scanspline, s.nlines, s.scanlen, s.samplerate, s.tzero, s.resolution, s.interpolated,
                  s.quality, s.mode, s.transducer_in, s.transducer_through, s.cellid, s.downsample_factor, extra)
    return h, s


def test_hash_matches_independent_model_on_random_headers():
    rng = np.random.default_rng(2024)
    for _ in range(300):
        h, s = random_header(rng)
        value = h.__hash__()
        assert 0 <= value < 2**64
        assert value == model_hash(s)
        # Python keeps values that fit a signed 64-bit hash and reduces larger ones.
        assert hash(h) == (value if value < 2**63 else hash(value))
        assert h.copy().__hash__() == value


def test_hash_ignores_extra_insertion_order_but_not_kind():
    a = hdr(extra={"x": 1, "y": "s", "z": 2.0})
    b = hdr(extra={"z": 2.0, "y": "s", "x": 1})
    assert a == b and a.__hash__() == b.__hash__()
    assert hdr(extra={"x": 1}).__hash__() != hdr(extra={"x": True}).__hash__()
    # Kinds are not hashed, only bytes: a string and its same-byte twin collide by design.
    assert hdr(extra={"x": "[1]"}).__hash__() == hdr(extra={"x": [1]}).__hash__()
