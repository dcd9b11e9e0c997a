"""Types: the stubs and markers in the installed package, and mypy over the package, the
examples and the README."""
import pathlib
import re
import subprocess
import sys

import pytest


ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """Runs mypy from a scratch directory (so that only installed packages are found), with one
    shared cache; returns (exit status, output)."""
    work = tmp_path_factory.mktemp("mypy")

    def run(*args):
        r = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(work / "cache"),
                            "--no-error-summary", "--hide-error-context", *map(str, args)],
                           capture_output=True, text=True, cwd=work)
        return r.returncode, r.stdout + r.stderr

    run.work = work
    return run


def test_installed_stubs_and_markers():
    import veltrax

    # The wheel puts the stubs beside the package (the module itself may be loaded from
    # elsewhere, a sanitized build for instance).
    stubs = pathlib.Path(veltrax.__file__).parent.parent / "_veltrax-stubs"
    assert sorted(p.name for p in stubs.glob("*.pyi")) == ["__init__.pyi", "io.pyi", "preprocessing.pyi",
                                                           "utils.pyi"]
    main = (stubs / "__init__.pyi").read_text()
    for member in ["_zgate_ip", "_time_range_select", "_compute_stft", "_rotated", "_mask", "_preprocess",
                   "_relabel", "_assign", "_load_file"]:
        assert re.search(rf"^    def {member}\(", main, flags=re.M), member
    io_stub = (stubs / "io.pyi").read_text()
    for name in ("read_h5sam", "write_h5sam", "read_h5samd", "open_h5sam", "open_h5samd"):
        assert f"def {name}(path: str | os.PathLike" in io_stub, name
    assert "input_paths: Sequence[str | os.PathLike], output_path: str | os.PathLike" in io_stub
    for member in ("__init__(self, path", "from_file(path", "load(path", "save(self, arg", "to_h5sam(self, arg"):
        assert f"{member}: str | os.PathLike" in main, member
    assert "handlers: Sequence[SAMScan | str | os.PathLike]" in main
    assert (pathlib.Path(veltrax.__file__).parent / "py.typed").is_file()


def test_package_is_strictly_typed(mypy):
    status, out = mypy("--strict", "-p", "veltrax")
    assert status == 0, out


def test_examples_and_readme_type_check(mypy):
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), flags=re.S)
    files = [ROOT / "examples" / "pipeline.py"]
    for i, block in enumerate(blocks):
        files.append(mypy.work / f"readme_{i}.py")
        files[-1].write_text(block)
    status, out = mypy("--check-untyped-defs", *files)
    assert status == 0, out


def test_stubs_give_real_types(mypy):
    """Mistakes against the native API are caught (the stubs are used, not Any)."""
    code = mypy.work / "mistakes.py"
    code.write_text(
        "import veltrax\n"
        "import veltrax.plot\n"
        "scan = veltrax.SAMScan('a.h5sam', mmap=True)\n"
        "reveal_type(scan._rotated(90))\n"
        "reveal_type(veltrax.io.read_h5sam('a.h5sam')[1])\n"
        "scan._zgate_ip('high', 100)\n"
        "veltrax.preprocessing.envelope([1.0, 2.0], 3)\n"
        "veltrax.plot.cscan(scan, mode=3)\n"
        "n: str = len(scan)\n")
    status, out = mypy(code)
    assert status == 1
    assert 'Revealed type is "_veltrax.SAMScan"' in out
    assert 'Revealed type is "_veltrax.SAMHeader"' in out
    for line in (6, 7, 8, 9):
        assert f"mistakes.py:{line}: error" in out, out
