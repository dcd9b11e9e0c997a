"""Shared fixtures and helpers of the test suite."""
import os
import pickle
import subprocess
import sys
import textwrap

import pytest


def run_with_threads(code, threads):
    """Runs `code` in a fresh interpreter with OMP_NUM_THREADS=threads.

    The code must assign its result to a variable named `result`; the value is
    returned (pickled across the process boundary).
    """
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    script = textwrap.dedent(code) + "\nimport pickle, sys\nsys.stdout.buffer.write(pickle.dumps(result))\n"
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, check=True)
    return pickle.loads(out.stdout)


@pytest.fixture
def thread_runner():
    return run_with_threads


@pytest.fixture(scope="session")
def defect_file(tmp_path_factory):
    """A .h5sam file of `synthetic_scans.defect_scan()`."""
    from synthetic_scans import defect_scan

    path = tmp_path_factory.mktemp("acq") / "defect.h5sam"
    defect_scan().to_h5sam(str(path))
    return path
