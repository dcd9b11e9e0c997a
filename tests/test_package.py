"""The veltrax package: what it re-exports, readable reprs, help, signatures and progress bars."""
import inspect
import io
import pathlib
import pydoc
import re
import sys
import tomllib

import numpy as np
import pytest

import _veltrax
import veltrax
from synthetic_scans import COLS, LINES, SCANLEN, defect_scan

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_version_is_the_project_version():
    with open(ROOT / "pyproject.toml", "rb") as f:
        assert veltrax.__version__ == tomllib.load(f)["project"]["version"]


def test_reexports_the_native_api():
    for name in ["SAMHeader", "SAMLabels", "SAMScan", "SAMDataset", "merge_labels", "preprocessing", "utils", "io"]:
        assert getattr(veltrax, name) is getattr(_veltrax, name)
        assert name in veltrax.__all__
    # Importing the package does not pull in matplotlib (pictures are an optional extra).
    import subprocess
    code = "import sys, veltrax; print('matplotlib' in sys.modules)"
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True).stdout.strip() == "False"


def test_reprs(defect_file):
    lazy = veltrax.SAMScan(str(defect_file), mmap=True)
    assert repr(lazy) == f"<SAMScan {LINES}×{COLS}×{SCANLEN} int8, 200 MHz, tzero 1000 ns, 2 classes, lazy>"
    assert not lazy.loaded, "a repr reads no signals"
    lazy.load()
    assert repr(lazy).endswith("2 classes>")
    gated = lazy._zgate_copy(0.5, 100)
    assert repr(gated).endswith(", aligned>")
    assert repr(lazy.header) == (f"<SAMHeader {LINES}×{COLS}×{SCANLEN}, 200 MHz, tzero 1000 ns, 50 µm/pixel, "
                                 f"mode 'echo', cell 'c-7', 2 extra fields>")
    assert repr(lazy.samlabels) == f"<SAMLabels {LINES * COLS} labels, 2 names (healthy, void), 0 unlabeled>"
    many = veltrax.SAMLabels(np.array([-1, 0, 7], np.int8), ["healthy"] + [f"c{i}" for i in range(1, 8)])
    assert repr(many) == "<SAMLabels 3 labels, 8 names (healthy, c1, c2, c3, c4, c5, …), 1 unlabeled>"
    ds = veltrax.SAMDataset([lazy, lazy])
    ds.Z = np.zeros((2 * LINES * COLS, 4), np.float32)
    assert repr(ds) == (f"<SAMDataset {2 * LINES * COLS}×{SCANLEN} float32, 2 cubes, 2 classes, "
                        f"Z {2 * LINES * COLS}×4, train {len(ds.train_indices)} / test {len(ds.test_indices)}>")
    assert "unsupervised" in repr(veltrax.SAMDataset([lazy], unsupervised=True))
    assert repr(veltrax.SAMScan()) == "<SAMScan 0×0×0 int8, 0 MHz, tzero 0 ns, unlabeled>"
    assert str(lazy.header) == lazy.header.json_str(), "str stays the JSON text"


@pytest.mark.parametrize("cls", [_veltrax.SAMScan, _veltrax.SAMLabels, _veltrax.SAMDataset])
def test_help_lists_underscore_members(cls):
    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    private = [n for n in vars(cls) if n.startswith("_") and not n.startswith("__")]
    assert private
    for name in private:
        assert re.search(rf"^ \|  {name}\(self", text, flags=re.M), name


def test_signatures_of_native_functions():
    sig = veltrax.signature(veltrax.SAMScan._downsample)
    assert str(sig) == "(self, factor: 'int', mode: 'str' = 'decimate') -> 'None'"
    me = object()
    assert sig.bind(me, 2).arguments == {"self": me, "factor": 2}
    header = veltrax.signatures(veltrax.SAMHeader.__init__)
    assert len(header) == 2 and header[1].parameters["quality"].default is True
    assert list(veltrax.signature(veltrax.SAMScan._assign).parameters.values())[1].kind is \
        inspect.Parameter.POSITIONAL_ONLY
    getitem = veltrax.signatures(veltrax.SAMScan.__getitem__)
    assert [list(s.parameters)[1] for s in getitem] == ["index", "s", "pos"]
    # Every native function's signature parses.
    for owner in [_veltrax, _veltrax.io, _veltrax.utils, _veltrax.preprocessing, _veltrax.SAMHeader,
                  _veltrax.SAMLabels, _veltrax.SAMScan, _veltrax.SAMDataset]:
        for name, member in vars(owner).items():
            if hasattr(member, "__nb_signature__"):
                assert veltrax.signatures(member), name
    # Python callables go through inspect.
    assert veltrax.signature(veltrax.progress) == inspect.signature(veltrax.progress)


@pytest.fixture
def native_hook(monkeypatch):
    """Stands in for the native progress hook: records what gets installed."""
    installed = []

    def set_progress_callback(callback, interval=0.25):
        installed.append((callback, interval))

    monkeypatch.setattr(_veltrax, "_set_progress_callback", set_progress_callback)
    return installed


def test_progress_draws_one_bar_per_call(native_hook):
    out = io.StringIO()
    with veltrax.progress(enable=True, file=out, interval=0.5) as bar:
        assert native_hook == [(bar, 0.5)]
        for done in (0, 4, 8):
            bar(done, 10, "compress")
        bar(1, 3, "write")  # another call: the first one returned, complete
        bar(0, 7, "write")  # a count going back is the next call too
        bar(3, 7, "write")
    assert native_hook[-1] == (None, 0.25), "leaving the block removes the callback"
    text = out.getvalue()
    # Three bars, each ending full: the last because the block ended normally.
    assert "compress: 100%" in text and text.count("write: 100%") == 2
    assert bar.reports == 6


def test_progress_interrupted_bar_stays_partial(native_hook):
    out = io.StringIO()
    with pytest.raises(KeyboardInterrupt):
        with veltrax.progress(enable=True, file=out) as bar:
            bar(2, 10, "bp")
            raise KeyboardInterrupt
    assert "bp:  20%" in out.getvalue() and "100%" not in out.getvalue()
    assert native_hook[-1][0] is None


def test_progress_nesting_and_terminal_detection(native_hook):
    with veltrax.progress(enable=True, file=io.StringIO()) as outer:
        quiet = io.StringIO()
        with veltrax.progress(file=quiet) as inner:  # a StringIO is not a terminal: no bar
            assert native_hook[-1][0] is None and not inner.enabled
            inner(5, 10, "convert")
        assert native_hook[-1][0] is outer
        with veltrax.progress(enable=False):
            assert native_hook[-1][0] is None
        assert native_hook[-1][0] is outer
    assert native_hook[-1][0] is None
    assert quiet.getvalue() == "" and inner.reports == 1


def test_progress_without_tqdm(native_hook, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import fails
    out = io.StringIO()
    with veltrax.progress(enable=True, file=out) as bar:
        bar(2, 4, "convert")
        bar(4, 4, "convert")
    assert "convert: 4/4 (100%)" in out.getvalue()


def test_progress_without_the_native_hook(monkeypatch):
    monkeypatch.delattr(_veltrax, "_set_progress_callback", raising=False)
    with veltrax.progress(enable=True, file=io.StringIO()) as bar:
        bar(1, 1, "python loop")
    assert bar.reports == 1


def test_progress_of_a_native_call():
    x = np.random.default_rng(0).standard_normal((4000, 2048)).astype(np.float32)
    out = io.StringIO()
    with veltrax.progress(enable=True, file=out, interval=0.0) as bar:
        veltrax.preprocessing.bp(x, 5e6, 25e6, 100e6)
    assert bar.reports > 0
    assert "bp" in out.getvalue()
