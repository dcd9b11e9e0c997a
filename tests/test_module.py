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
