"""veltrax: Scanning Acoustic Microscopy acquisitions and datasets for Python.

The native module ``_veltrax`` does the work; this package re-exports its API and adds the
conveniences written in Python: pictures (:mod:`veltrax.plot`), C-scans as data files
(:mod:`veltrax.export`), the ``veltrax`` command line (:mod:`veltrax.cli`) and progress bars
(:func:`progress`).
"""
from importlib import metadata as _metadata

from _veltrax import SAMDataset, SAMHeader, SAMLabels, SAMScan, io, merge_labels, preprocessing, utils

from veltrax._progress import progress
from veltrax._signature import signature, signatures

try:
    __version__: str = _metadata.version("veltrax")
except _metadata.PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"


def __getattr__(name: str) -> object:
    # The viewer (and Panel under it) is imported only when asked for: veltrax.view(...).
    if name == "view":
        import importlib
        return importlib.import_module("veltrax.view")
    raise AttributeError(f"module 'veltrax' has no attribute {name!r}")


__all__ = [
    "SAMDataset",
    "SAMHeader",
    "SAMLabels",
    "SAMScan",
    "__version__",
    "io",
    "merge_labels",
    "preprocessing",
    "progress",
    "signature",
    "signatures",
    "utils",
]
