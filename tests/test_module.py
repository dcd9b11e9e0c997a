"""The module entry: names, their order, docstrings and the error conventions."""
import _veltrax


def test_module_names_in_registration_order():
    names = [n for n in vars(_veltrax) if not n.startswith("__") or n == "__doc__"]
    expected = ["SAMHeader", "SAMLabels", "merge_labels", "SAMScan", "SAMDataset",
                "preprocessing", "utils", "io"]
    present = [n for n in names if n in expected]
    assert present == [n for n in expected if hasattr(_veltrax, n)]
    for sub in ("preprocessing", "utils", "io"):
        assert hasattr(_veltrax, sub)


def test_module_docstrings():
    doc = _veltrax.__doc__
    assert doc.startswith("veltrax:") and "libveltrax" in doc and "\n" not in doc
    assert _veltrax.utils.__doc__ == "Utility functions for signal analysis."
    assert _veltrax.io.__doc__ == "Reading and writing .h5sam / .h5samd files."
    assert _veltrax.preprocessing.__doc__.startswith(
        "Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n\n")


def _bound_callables():
    for owner in (_veltrax, _veltrax.io, _veltrax.utils, _veltrax.preprocessing, _veltrax.SAMHeader,
                  _veltrax.SAMLabels, _veltrax.SAMScan, _veltrax.SAMDataset):
        for name, value in vars(owner).items():
            if isinstance(value, property):
                value = value.fget
            if callable(value) and getattr(value, "__doc__", None):
                yield f"{getattr(owner, '__name__', owner)}.{name}", value.__doc__


def test_signatures_name_classes_plainly():
    # Signatures show a class by its own name (SAMScan), not module-qualified.
    qualified = [name for name, doc in _bound_callables() if "_veltrax." in doc]
    assert qualified == []
    assert _veltrax.SAMHeader.copy.__doc__.startswith("copy(self) -> SAMHeader\n")
    assert _veltrax.merge_labels.__doc__.startswith(
        "merge_labels(instances: collections.abc.Sequence[SAMLabels]) -> SAMLabels\n")
