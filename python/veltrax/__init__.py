"""veltrax: Scanning Acoustic Microscopy data for Python, over the native module ``_veltrax``.

The native API is re-exported here; optional integrations live in submodules
(``veltrax.torch`` needs PyTorch, ``veltrax.dask`` needs dask.distributed).
"""
from importlib.metadata import PackageNotFoundError, version as _version

from _veltrax import *  # noqa: F401,F403
from _veltrax import SAMDataset, SAMHeader, SAMLabels, SAMScan, io, merge_labels, preprocessing, utils  # noqa: F401

try:
    __version__ = _version("veltrax")
except PackageNotFoundError:  # running from a source tree
    __version__ = "0.0.0"
