"""The README's Python examples run as written, one after the other in one directory."""
import pathlib
import re
import runpy

import matplotlib

matplotlib.use("Agg")

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def test_readme_python_examples_run(tmp_path, monkeypatch, capsys):
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), flags=re.S)
    assert len(blocks) >= 2, "the README shows the module and the pictures"
    monkeypatch.chdir(tmp_path)
    for i, block in enumerate(blocks):
        script = tmp_path / f"example{i}.py"
        script.write_text(block)
        runpy.run_path(str(script), run_name="__main__")
    assert "(4096, 512)" in capsys.readouterr().out
    assert (tmp_path / "acq.h5sam").exists() and (tmp_path / "pooled.h5samd").exists()
    assert (tmp_path / "scan.png").read_bytes()[:8] == PNG_SIGNATURE
    assert (tmp_path / "one.h5samd").exists()
