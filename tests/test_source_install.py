"""Building from source as a new user does: `python -m build` (sdist, then the wheel from the
sdist) in a fresh virtual environment with build isolation, from a checkout that the build must
leave as it was. Slow (minutes, reaches the package index): runs when VELTRAX_TEST_SDIST=1 (CI)."""
import os
import shutil
import subprocess
import sys
import tarfile
import zipfile

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

pytestmark = pytest.mark.skipif(os.environ.get("VELTRAX_TEST_SDIST") != "1",
                                reason="set VELTRAX_TEST_SDIST=1 to build from source in a clean venv")


def tree_state():
    """git's view of the checkout, the names at its top level, and the entries of build/ with
    their times (an in-tree build would leave or update its directory there)."""
    out = subprocess.run(["git", "status", "--porcelain"], cwd=REPO, capture_output=True, text=True, check=True)
    top = sorted(e.name for e in os.scandir(REPO) if e.name not in ("__pycache__", ".pytest_cache"))
    build = os.path.join(REPO, "build")
    entries = sorted((e.name, e.stat(follow_symlinks=False).st_mtime_ns) for e in os.scandir(build)) \
        if os.path.isdir(build) else []
    return sorted(out.stdout.splitlines()), top, entries


def test_build_from_a_clean_venv_leaves_the_tree_alone(tmp_path):
    if shutil.which("git") is None or not os.path.exists(os.path.join(REPO, ".git")):
        pytest.skip("needs a git checkout")
    before = tree_state()
    venv = tmp_path / "venv"
    subprocess.run([getattr(sys, "_base_executable", sys.executable), "-m", "venv", str(venv)], check=True)
    py = str(venv / "bin" / "python")
    pip = [py, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
    subprocess.run([*pip, "build"], check=True, capture_output=True, timeout=600)
    dist = tmp_path / "dist"
    # Not the machine's pocketfft header: the build must get its own.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("CMAKE_", "SKBUILD"))}
    env["VELTRAX_DOWNLOAD_CACHE"] = str(tmp_path / "downloads")
    run = subprocess.run([py, "-m", "build", "--outdir", str(dist), REPO], capture_output=True, text=True,
                         timeout=1800, env=env, cwd=tmp_path)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    assert tree_state() == before

    sdist, = dist.glob("veltrax-*.tar.gz")
    with tarfile.open(sdist) as tar:
        names = {n.split("/", 1)[1] for n in tar.getnames() if "/" in n}
    for needed in ["pyproject.toml", "CMakeLists.txt", "LICENSE", "README.md", "cmake/pocketfft.cmake",
                   "cmake/fetch_pocketfft.py", "cmake/stub_patterns.txt", "python/veltrax/__init__.py",
                   "src/python/module.cpp"]:
        assert needed in names, needed
    assert not [n for n in names if n.startswith((".venv/", "build/", "dist/"))]

    wheel, = dist.glob("veltrax-*.whl")
    with zipfile.ZipFile(wheel) as z:
        meta = z.read(next(n for n in z.namelist() if n.endswith(".dist-info/METADATA"))).decode()
        assert any(n.endswith(".dist-info/licenses/LICENSE") for n in z.namelist())
    for field in ["License-Expression: MIT", "Project-URL: ", "Classifier: ", "Description-Content-Type: text/markdown",
                  "Provides-Extra: plot", "Provides-Extra: torch", "Provides-Extra: dask", "Requires-Dist: numpy"]:
        assert field in meta, field
    assert "## Install" in meta  # the readme is the long description

    subprocess.run([*pip, str(wheel)], check=True, capture_output=True, timeout=600)
    check = ("import numpy as np, _veltrax as vx, sys; p = sys.argv[1]; "
             "s = vx.SAMScan.from_data(np.ones((6, 16), np.int8), vx.SAMHeader(3, 2, 16, 100.0, 0, 1.0)); "
             "s.to_h5sam(p); assert (vx.io.read_h5sam(p)[0] == 1).all(); print('ok')")
    out = subprocess.run([py, "-c", check, str(tmp_path / "a.h5sam")], capture_output=True, text=True, cwd=tmp_path)
    assert out.stdout.strip() == "ok", out.stderr
