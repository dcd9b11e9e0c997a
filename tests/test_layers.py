"""The C++ sources depend one way: base -> dsp -> model -> io -> dataset -> bindings.

A source may include headers of its own layer and of the layers below it only.
"""

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"

# Folder under src/ -> rank of its layer (lower ranks are further down).
LAYERS = {"base": 0, "dsp": 1, "core": 2, "io": 3, "dataset": 4, "python": 5}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def upward_includes(src: Path):
    """(source, included header) pairs where the header's layer lies above the source's."""
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".hpp", ".cpp", ".cc") or not path.is_file():
            continue
        own = path.relative_to(src).parts[0]
        if own not in LAYERS:
            found.append((str(path.relative_to(src)), f"<source outside the layer folders: {own}>"))
            continue
        for header in INCLUDE.findall(path.read_text(encoding="utf-8")):
            layer = header.split("/", 1)[0]
            if layer not in LAYERS:
                found.append((str(path.relative_to(src)), header))
            elif LAYERS[layer] > LAYERS[own]:
                found.append((str(path.relative_to(src)), header))
    return found


def test_sources_include_only_their_own_layer_and_those_below():
    assert SRC.is_dir()
    assert upward_includes(SRC) == []


def _tree(root: Path, files: dict) -> Path:
    for name, text in files.items():
        p = root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    return root


@pytest.mark.parametrize(
    "files, expected",
    [
        # downward and same-layer includes are fine
        ({"core/a.cpp": '#include "core/a.h"\n#include "dsp/f.h"\n#include "base/array.h"\n'}, []),
        ({"python/m.cpp": '#include "dataset/d.h"\n#include "io/x.h"\n#include <vector>\n'}, []),
        # upward ones are not, wherever they sit in the file
        ({"core/sam_scan.cpp": 'int x;\n  #  include "io/h5sam.h"\n'}, [("core/sam_scan.cpp", "io/h5sam.h")]),
        ({"dsp/s.h": '#include "core/sam_scan.h"\n'}, [("dsp/s.h", "core/sam_scan.h")]),
        ({"io/h5samd.h": '#include "dataset/sam_dataset.h"\n'}, [("io/h5samd.h", "dataset/sam_dataset.h")]),
        ({"base/array.h": '#include "python/convert.h"\n'}, [("base/array.h", "python/convert.h")]),
        # a header outside every layer cannot be placed, so it is reported too
        ({"io/x.cpp": '#include "misc/y.h"\n'}, [("io/x.cpp", "misc/y.h")]),
    ],
)
def test_checker_reports_upward_includes(tmp_path, files, expected):
    assert upward_includes(_tree(tmp_path, files)) == expected
