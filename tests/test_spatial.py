"""Rotation, mirroring and cropping of a scan's grid, checked against NumPy's
rot90/flip/slicing of the same grid; labels and starts follow their A-scans."""
import numpy as np
import pytest

import _veltrax as vx

LABELS = [0, 1, 1, 0, -1, 1]


def numbered(cols=3, lines=2, scanlen=4, with_parts=True):
    """A-scan r holds r in every sample; labels LABELS-like, starts 10 * r."""
    n = cols * lines
    data = np.repeat(np.arange(n, dtype=np.int8)[:, None], scanlen, axis=1)
    h = vx.SAMHeader(cols, lines, scanlen, 100.0, 7, 5.0, mode="echo", extra={"gain": 2.5})
    labels = vx.SAMLabels([LABELS[i % 6] for i in range(n)], ["healthy", "crack"]) if with_parts else None
    starts = [10 * i for i in range(n)] if with_parts else None
    s = vx.SAMScan.from_data(data, h, starts, labels)
    s.path = "origin.h5sam"
    return s


def order(s):
    return s.data[:, 0].tolist()


def grid_ref(cols, lines):
    return np.arange(cols * lines).reshape(lines, cols)


# Each transform: the in-place call, the copy call, and NumPy's version of the grid.
TRANSFORMS = [
    ("rot90", lambda s: s._rotate(90), lambda s: s._rotated(90), lambda g: np.rot90(g, -1)),
    ("rot180", lambda s: s._rotate(180), lambda s: s._rotated(180), lambda g: np.rot90(g, 2)),
    ("rot270", lambda s: s._rotate(270), lambda s: s._rotated(270), lambda g: np.rot90(g, 1)),
    ("rot-90", lambda s: s._rotate(-90), lambda s: s._rotated(-90), lambda g: np.rot90(g, 1)),
    ("rot450", lambda s: s._rotate(450), lambda s: s._rotated(450), lambda g: np.rot90(g, -1)),
    ("mirror-x", lambda s: s._mirror("x"), lambda s: s._mirrored("x"), lambda g: g[:, ::-1]),
    ("mirror-Y", lambda s: s._mirror("Y"), lambda s: s._mirrored("Y"), lambda g: g[::-1, :]),
]


@pytest.mark.parametrize("name, in_place, copy_form, ref", TRANSFORMS, ids=[t[0] for t in TRANSFORMS])
@pytest.mark.parametrize("cols, lines", [(3, 2), (5, 7), (1, 4)])
def test_transforms_match_numpy(name, in_place, copy_form, ref, cols, lines):
    expected = ref(grid_ref(cols, lines))
    source = numbered(cols, lines)
    out = copy_form(source)
    assert order(source) == list(range(cols * lines))  # the copy form leaves its source alone
    s = numbered(cols, lines)
    assert in_place(s) is None
    for t in (s, out):
        assert order(t) == expected.ravel().tolist()
        assert t.shape == expected.shape and t.nlines == expected.shape[0] and t.cols == expected.shape[1]
        assert list(t.labels) == [LABELS[i % 6] for i in expected.ravel()]
        assert t.starts.tolist() == [10 * i for i in expected.ravel()]
        assert t.label_names == ["healthy", "crack"] and t.path == "origin.h5sam"
        assert t.scanlen == 4 and t.header.tzero == 7 and t.header.extra == {"gain": 2.5}


@pytest.mark.parametrize("op, expected, shape", [
    (lambda s: s._rotate(90), [3, 0, 4, 1, 5, 2], (3, 2)),
    (lambda s: s._rotate(180), [5, 4, 3, 2, 1, 0], (2, 3)),
    (lambda s: s._rotate(270), [2, 5, 1, 4, 0, 3], (3, 2)),
    (lambda s: s._mirror("x"), [2, 1, 0, 5, 4, 3], (2, 3)),
    (lambda s: s._mirror("Y"), [3, 4, 5, 0, 1, 2], (2, 3)),
])
def test_documented_orders(op, expected, shape):
    s = numbered()
    op(s)
    assert order(s) == expected and s.shape == shape


@pytest.mark.parametrize("degrees", [0, 360, -360, 720])
def test_full_turns_change_nothing(degrees):
    s = numbered()
    d = s.data
    s._rotate(degrees)
    assert np.shares_memory(d, s.data) and order(s) == list(range(6))
    r = s._rotated(degrees)
    assert order(r) == list(range(6)) and not np.shares_memory(r.data, d) and r.path == "origin.h5sam"


def test_four_quarter_turns_restore():
    s = numbered(5, 3)
    for _ in range(4):
        s._rotate(90)
    assert order(s) == list(range(15)) and s.shape == (3, 5)
    assert s.starts.tolist() == [10 * i for i in range(15)]


def test_parts_absent_stay_absent():
    s = numbered(with_parts=False)
    s._rotate(90)
    assert s.starts is None and list(s.labels) == [-1] * 6 and s.label_names == ["healthy"]


@pytest.mark.parametrize("op, msg", [
    (lambda s: s._rotate(45), "degrees must be 90, 180, or 270."),
    (lambda s: s._rotated(-45), "degrees must be 90, 180, or 270."),
    (lambda s: s._rotate(1), "degrees must be 90, 180, or 270."),
    (lambda s: s._mirror("xy"), "orientation must be 'x' or 'y'"),
    (lambda s: s._mirror(""), "orientation must be 'x' or 'y'"),
    (lambda s: s._mirrored("z"), "orientation must be 'x' or 'y'"),
    (lambda s: s._rectangle_select(0, 3, 0, 1), "Line range out of bounds for nlines=2"),
    (lambda s: s._rectangle_select(-1, 1, 0, 1), "Line range out of bounds for nlines=2"),
    (lambda s: s._rectangle_select(1, 1, 0, 1), "Line range out of bounds for nlines=2"),
    (lambda s: s._rectangle_select_ip(0, 1, 2, 2), "Column range out of bounds for cols=3"),
    (lambda s: s._rectangle_select(0, 1, -1, 2), "Column range out of bounds for cols=3"),
    (lambda s: s._rectangle_select_ip(0, 1, 0, 4), "Column range out of bounds for cols=3"),
    (lambda s: s._rectangle_select(5, 9, 5, 2), "Line range out of bounds for nlines=2"),
])
def test_errors_leave_the_scan_unchanged(op, msg):
    s = numbered()
    d = s.data
    with pytest.raises(ValueError) as e:
        op(s)
    assert str(e.value) == msg
    assert np.shares_memory(d, s.data) and order(s) == list(range(6)) and s.shape == (2, 3)
    assert s.path == "origin.h5sam"


def test_argument_ranges_are_checked_at_the_boundary():
    s = numbered()
    with pytest.raises(TypeError):
        s._rotate(2**31)
    with pytest.raises(TypeError):
        s._rectangle_select(0, 2**63, 0, 1)


def test_rectangle_select():
    s = numbered()
    r = s._rectangle_select(0, 2, 1, 3)
    assert order(r) == [1, 2, 4, 5] and r.shape == (2, 2) and r.path == "" and r.loaded
    assert list(r.labels) == [1, 1, -1, 1] and r.label_names == ["healthy", "crack"]
    assert r.starts.tolist() == [10, 20, 40, 50]
    assert r.header.tzero == 7 and r.header.mode == "echo" and r.header.extra == {"gain": 2.5}
    assert order(s) == list(range(6)) and s.path == "origin.h5sam"
    s._rectangle_select_ip(1, 2, 0, 3)
    assert order(s) == [3, 4, 5] and s.shape == (1, 3) and s.path == ""


@pytest.mark.parametrize("box", [(0, 7, 0, 5), (2, 5, 1, 4), (6, 7, 4, 5), (0, 1, 0, 5), (3, 6, 2, 3)])
def test_rectangle_select_matches_numpy(box):
    l0, l1, c0, c1 = box
    s = numbered(5, 7)
    r = s._rectangle_select(l0, l1, c0, c1)
    expected = grid_ref(5, 7)[l0:l1, c0:c1]
    assert order(r) == expected.ravel().tolist() and r.shape == expected.shape
    assert r.starts.tolist() == [10 * i for i in expected.ravel()]


def test_rectangle_select_without_starts_keeps_names():
    s = numbered(with_parts=False)
    s.samlabels = vx.SAMLabels([0, 1, 0, 1, 0, 1], ["Healthy", "a"])
    r = s._rectangle_select(0, 1, 0, 2)
    assert r.starts is None and list(r.labels) == [0, 1] and r.label_names == ["Healthy", "a"]


def test_signals_move_as_whole_rows():
    rng = np.random.default_rng(2)
    data = rng.integers(-128, 128, (12, 33), dtype=np.int8)
    s = vx.SAMScan.from_data(data, vx.SAMHeader(4, 3, 33, 1.0, 0, 1.0))
    grid = data.reshape(3, 4, 33)
    np.testing.assert_array_equal(s._rotated(90).data, np.rot90(grid, -1).reshape(12, 33))
    np.testing.assert_array_equal(s._mirrored("x").data, grid[:, ::-1].reshape(12, 33))
    np.testing.assert_array_equal(s._rectangle_select(1, 3, 1, 3).data, grid[1:3, 1:3].reshape(4, 33))


def test_lazy_scans_are_loaded(tmp_path):
    p = str(tmp_path / "s.h5sam")
    numbered().to_h5sam(p)
    for op in (lambda s: s._rotated(90), lambda s: s._mirrored("y"), lambda s: s._rotate(0),
               lambda s: s._rectangle_select(0, 1, 0, 1)):
        s = vx.SAMScan(p, mmap=True)
        out = op(s)
        assert s.loaded
        if out is not None:
            assert out.loaded
    s = vx.SAMScan(p, mmap=True)
    with pytest.raises(ValueError):
        s._mirror("q")
    assert not s.loaded  # the orientation is checked before anything is read
    r = vx.SAMScan(p, mmap=True)._rotated(90)
    assert r.path == p and order(r) == [3, 0, 4, 1, 5, 2]
