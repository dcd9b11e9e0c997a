"""Explore and label acquisitions in the browser (``veltrax view``, or ``veltrax.view(scan)``
in a notebook); needs the ``view`` extra (Panel on Bokeh).

- :mod:`~veltrax.view.cscan`: C-scans of a time window or surface gate, time-of-flight and
  depth maps, A-scans and B-scans, on the one int8 copy of the signals;
- :mod:`~veltrax.view.acquisition`: the files a viewer may open and their background read;
- :mod:`~veltrax.view.labelling`: labels from drawn shapes, undo, Save and Save as;
- :mod:`~veltrax.view.exporting`: the C-scan shown as PNG, NPY, CSV or TIFF;
- :mod:`~veltrax.view.app`: the page; :mod:`~veltrax.view.server` and
  :mod:`~veltrax.view.command`: the server and the command.
"""
from __future__ import annotations

import os
import sys
import types
from typing import Any

from _veltrax import SAMScan


def view(scan_or_path: SAMScan | str | os.PathLike[str]) -> Any:
    """The viewer of one acquisition (a scan, or the path of a .h5sam file) as a Panel object that
    a notebook shows inline."""
    import importlib

    from veltrax.view.acquisition import Acquisition, Catalog, Library
    from veltrax.view.app import ViewerApp

    importlib.import_module("panel").extension()
    if isinstance(scan_or_path, SAMScan):
        return ViewerApp(acquisition=Acquisition.from_scan(scan_or_path)).layout
    return ViewerApp(Library(Catalog([scan_or_path]))).layout


class _CallableModule(types.ModuleType):
    """``veltrax.view`` is both this package and the function that shows an acquisition."""

    def __call__(self, scan_or_path: SAMScan | str | os.PathLike[str]) -> Any:
        return view(scan_or_path)


sys.modules[__name__].__class__ = _CallableModule
