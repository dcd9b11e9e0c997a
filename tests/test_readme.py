"""The README's Python example runs as written."""
import gc
import pathlib
import re
import runpy

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def test_readme_python_example_runs(tmp_path, monkeypatch, capsys):
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), flags=re.S)
    assert blocks, "the README shows a Python example"
    script = tmp_path / "example.py"
    script.write_text(blocks[0])
    monkeypatch.chdir(tmp_path)
    runpy.run_path(str(script), run_name="__main__")
    assert "(4096, 512)" in capsys.readouterr().out
    assert (tmp_path / "acq.h5sam").exists() and (tmp_path / "pooled.h5samd").exists()


def test_readme_training_example_runs(tmp_path, monkeypatch, capsys):
    """The training section continues the main example: both run in one namespace."""
    pytest.importorskip("torch")
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), flags=re.S)
    assert len(blocks) >= 2, "the README shows training from a .h5samd file"
    script = tmp_path / "example.py"
    script.write_text(blocks[0] + "\n" + blocks[1])
    monkeypatch.chdir(tmp_path)
    namespace = runpy.run_path(str(script), run_name="__main__")
    assert "trained 5 steps" in capsys.readouterr().out
    namespace.clear()  # the loader, its unfinished iterator and worker processes go now
    gc.collect()
