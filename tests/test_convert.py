"""Streaming conversion of .h5sam files into a .h5samd file."""
import os
import subprocess
import sys

import h5py
import numpy as np
import pytest

import _veltrax as vx
from dataset_files import chunk_rows, leftovers, padded, random_int8, write_h5sam

UNLABELED_CUBE_1 = ("Cube 1 is unlabeled but dataset is supervised. Either set unsupervised=true or ensure all "
                    "cubes have labels.")


@pytest.fixture
def pair(tmp_path):
    """Two labelled inputs (scan lengths 100 and 80) whose classes merge by name."""
    rng = np.random.default_rng(1)
    a = random_int8(rng, 6, 100)
    b = random_int8(rng, 4, 80)
    pa = write_h5sam(tmp_path / "a.h5sam", a, 2, 3, resolution=10.0, labels=[0, 1, 1, 0, 0, 1],
                     names=["healthy", "crack"])
    pb = write_h5sam(tmp_path / "b.h5sam", b, 1, 4, resolution=5.0, labels=[2, 1, -1, 0],
                     names=["healthy", "void", "Crack"])
    return [pa, pb], [a, b]


def test_two_inputs_written_as_the_dataset_layout(tmp_path, pair):
    paths, blocks = pair
    out = str(tmp_path / "out.h5samd")
    assert vx.io.convert_h5sam_to_h5samd(paths, out, pad_value=7.0) is None
    with h5py.File(out, "r") as f:
        assert sorted(f) == ["X", "cube_resolutions", "cube_shapes", "label_names", "labels", "scanlens",
                             "unsupervised"]
        x = f["X"]
        assert x.dtype == np.float32 and x.shape == (10, 100)
        assert x.chunks == (chunk_rows(10, 100), 100)
        assert x.compression == "gzip" and x.compression_opts == 3
        np.testing.assert_array_equal(x[()], padded(blocks, 7.0))
        np.testing.assert_array_equal(f["labels"][()], [0, 1, 1, 0, 0, 1, 1, 2, -1, 0])
        assert f["labels"].dtype == np.int8
        assert [n.decode() for n in f["label_names"][()]] == ["healthy", "crack", "void"]
        np.testing.assert_array_equal(f["cube_shapes"][()], [[2, 3], [1, 4]])
        assert f["cube_shapes"].dtype == np.int32 and f["cube_shapes"].chunks is None
        np.testing.assert_array_equal(f["cube_resolutions"][()], [10.0, 5.0])
        assert f["cube_resolutions"].dtype == np.float64
        np.testing.assert_array_equal(f["scanlens"][()], [100, 80])
        assert f["scanlens"].dtype == np.int32
        assert f["unsupervised"].shape == () and f["unsupervised"].dtype == np.uint8
        assert f["unsupervised"][()] == 0


def test_convert_from_paths_loads_the_output(tmp_path, pair):
    paths, blocks = pair
    out = str(tmp_path / "out.h5samd")
    ds = vx.SAMDataset.convert_from_paths(paths, out, pad_value=-1.0)
    assert isinstance(ds, vx.SAMDataset)
    assert ds.pad_value == 0.0
    np.testing.assert_array_equal(ds.X, padded(blocks, -1.0))
    assert ds.scanlens == [100, 80] and ds.cube_shapes == [(2, 3), (1, 4)]
    assert ds.labels.label_names == ["healthy", "crack", "void"]
    np.testing.assert_array_equal(ds.train_indices, np.arange(10))
    assert ds.test_indices.size == 0 and ds.shuffled is False


def test_single_input_keeps_its_label_set_unchanged(tmp_path):
    rng = np.random.default_rng(2)
    data = random_int8(rng, 4, 50)
    p = write_h5sam(tmp_path / "one.h5sam", data, 2, 2, labels=[0, 5, 5, -1], names=["Healthy", "x"])
    out = str(tmp_path / "one.h5samd")
    vx.io.convert_h5sam_to_h5samd([p], out)
    with h5py.File(out, "r") as f:
        assert f["X"].shape == (4, 50)
        np.testing.assert_array_equal(f["X"][()], data.astype(np.float32))
        # A copy, not a merge: values are not compacted, names kept as they are.
        np.testing.assert_array_equal(f["labels"][()], [0, 5, 5, -1])
        assert [n.decode() for n in f["label_names"][()]] == ["Healthy", "x"]


def test_unsupervised_auto_detected_still_stores_merged_labels(tmp_path):
    rng = np.random.default_rng(3)
    pa = write_h5sam(tmp_path / "a.h5sam", random_int8(rng, 2, 10), 1, 2, labels=[0, 1], names=["healthy", "c"])
    pb = write_h5sam(tmp_path / "b.h5sam", random_int8(rng, 3, 10), 1, 3)  # no labels: all -1
    out = str(tmp_path / "u.h5samd")
    ds = vx.SAMDataset.convert_from_paths([pa, pb], out)
    with h5py.File(out, "r") as f:
        assert f["unsupervised"][()] == 1
        np.testing.assert_array_equal(f["labels"][()], [0, 1, -1, -1, -1])
        assert [n.decode() for n in f["label_names"][()]] == ["healthy", "c"]
    assert ds.unsupervised is True and ds.labels is None


def test_supervised_with_unlabelled_input_fails_before_the_output_exists(tmp_path, pair):
    rng = np.random.default_rng(4)
    pb = write_h5sam(tmp_path / "nolabels.h5sam", random_int8(rng, 3, 10), 1, 3)
    out = tmp_path / "never.h5samd"
    with pytest.raises(ValueError) as e:
        vx.io.convert_h5sam_to_h5samd([pair[0][0], pb], str(out), unsupervised=False)
    assert str(e.value) == UNLABELED_CUBE_1
    assert not out.exists() and leftovers(tmp_path) == []


def test_failed_checks_leave_an_existing_output_untouched(tmp_path, pair):
    out = tmp_path / "keep.h5samd"
    out.write_bytes(b"previous contents")
    rng = np.random.default_rng(5)
    pb = write_h5sam(tmp_path / "nolabels.h5sam", random_int8(rng, 3, 10), 1, 3)
    with pytest.raises(ValueError):
        vx.io.convert_h5sam_to_h5samd([pair[0][0], pb], str(out), unsupervised=False)
    assert out.read_bytes() == b"previous contents"


# Run under a file size limit, so that the storage library fails after the
# output was begun (in a child process: the limit is process-wide).
OVER_THE_SIZE_LIMIT = """
import resource, signal, sys
import _veltrax as vx
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))
try:
    vx.io.convert_h5sam_to_h5samd([sys.argv[1]], sys.argv[2])
except RuntimeError as e:
    print(e)
"""


def test_failure_while_writing_keeps_the_previous_output_and_no_partial_file(tmp_path):
    p = write_h5sam(tmp_path / "in.h5sam", random_int8(np.random.default_rng(0), 400, 1000), 20, 20)
    out = tmp_path / "keep.h5samd"
    out.write_bytes(b"previous contents")
    r = subprocess.run([sys.executable, "-c", OVER_THE_SIZE_LIMIT, p, str(out)], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"convert_h5sam_to_h5samd({out}): ")
    assert out.read_bytes() == b"previous contents"
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("output, inputs, message", [
    ("out.h5", ["a.h5sam"], "Output path must end with .h5samd"),
    ("out.H5SAMD", ["a.h5sam"], "Output path must end with .h5samd"),
    ("out.h5samd.bak", [], "Output path must end with .h5samd"),  # the output is checked first
    (".h5samd", ["a.h5sam"], "Output path must end with .h5samd"),
    ("out.h5samd", [], "At least one input path is required."),
    ("out.h5samd", ["a.h5sam", "b.h5samd"], "Input path must be a .h5sam file: b.h5samd"),
    ("out.h5samd", ["c.H5SAM", "b.h5samd"], "Input path must be a .h5sam file: c.H5SAM"),
])
def test_argument_checks_run_before_any_file_is_touched(tmp_path, monkeypatch, output, inputs, message):
    # None of the inputs exist: the checks must fail before anything is read.
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as e:
        vx.io.convert_h5sam_to_h5samd(inputs, output)
    assert str(e.value) == message
    assert os.listdir(tmp_path) == []


def test_unreadable_input_reports_the_scan_reader_error(tmp_path, pair):
    missing = str(tmp_path / "missing.h5sam")
    with pytest.raises(RuntimeError) as e:
        vx.io.convert_h5sam_to_h5samd([pair[0][0], missing], str(tmp_path / "o.h5samd"))
    assert str(e.value).startswith(f"read_h5sam({missing}): ")
    assert not (tmp_path / "o.h5samd").exists()


def test_merge_failure_is_reported_whatever_the_supervision(tmp_path):
    # 64 + 64 distinct class names do not fit the 127 positive label values.
    rng = np.random.default_rng(6)
    paths = []
    for prefix in "ab":
        names = ["healthy"] + [f"{prefix}{k}" for k in range(64)]
        paths.append(write_h5sam(tmp_path / f"{prefix}.h5sam", random_int8(rng, 64, 4), 8, 8,
                                 labels=np.arange(1, 65), names=names))
    with pytest.raises(ValueError, match="too many classes"):
        vx.io.convert_h5sam_to_h5samd(paths, str(tmp_path / "o.h5samd"), unsupervised=True)


def test_header_grid_that_disagrees_with_the_data_is_rejected(tmp_path, pair):
    rng = np.random.default_rng(7)
    bad = write_h5sam(tmp_path / "bad.h5sam", random_int8(rng, 6, 10), 2, 2, labels=[0] * 6, names=["healthy"])
    with pytest.raises(ValueError, match="data mismatch with header"):
        vx.io.convert_h5sam_to_h5samd([pair[0][0], bad], str(tmp_path / "o.h5samd"))
    assert not (tmp_path / "o.h5samd").exists()


def test_label_count_that_disagrees_with_the_data_is_rejected_when_supervised(tmp_path, pair):
    rng = np.random.default_rng(8)
    bad = write_h5sam(tmp_path / "bad.h5sam", random_int8(rng, 4, 10), 2, 2, labels=[0, 1, 1], names=["healthy", "c"])
    with pytest.raises(ValueError, match="3 labels for 4 signals"):
        vx.io.convert_h5sam_to_h5samd([pair[0][0], bad], str(tmp_path / "o.h5samd"))
    # Unsupervised outputs ignore the labels, so they convert.
    vx.io.convert_h5sam_to_h5samd([pair[0][0], bad], str(tmp_path / "o.h5samd"), unsupervised=True)


def test_blocks_that_do_not_align_with_chunks(tmp_path):
    # 1024 columns give 256-row chunks; inputs of 300, 500 and 7 rows cross
    # chunk boundaries in the middle of a chunk.
    rng = np.random.default_rng(9)
    blocks = [random_int8(rng, 300, 1024), random_int8(rng, 500, 700), random_int8(rng, 7, 1024)]
    paths = [write_h5sam(tmp_path / f"{i}.h5sam", b, 1, b.shape[0], labels=np.zeros(b.shape[0]),
                         names=["healthy"]) for i, b in enumerate(blocks)]
    out = str(tmp_path / "big.h5samd")
    vx.io.convert_h5sam_to_h5samd(paths, out, pad_value=0.5)
    with h5py.File(out, "r") as f:
        assert f["X"].chunks == (256, 1024)
        np.testing.assert_array_equal(f["X"][()], padded(blocks, 0.5))


def test_argument_conversion(tmp_path, pair):
    with pytest.raises(TypeError):
        vx.io.convert_h5sam_to_h5samd(pair[0], str(tmp_path / "o.h5samd"), unsupervised=1)
    with pytest.raises(TypeError):
        vx.SAMDataset.convert_from_paths(pair[0], str(tmp_path / "o.h5samd"), unsupervised=0)
    assert vx.io.convert_h5sam_to_h5samd.__doc__.startswith(
        "convert_h5sam_to_h5samd(input_paths: collections.abc.Sequence[str], output_path: str, pad_value: float = "
        "0.0, unsupervised: bool | None = None) -> None")
    assert vx.SAMDataset.convert_from_paths.__doc__.startswith(
        "convert_from_paths(input_paths: collections.abc.Sequence[str], output_path: str, pad_value: float = 0.0, "
        "unsupervised: bool | None = None) -> SAMDataset")


def test_signals_that_cannot_be_read_fail_in_the_second_pass_and_keep_the_output(tmp_path, pair):
    # Shape, header and labels are sound, so only reading the signals fails:
    # after the output was begun, which must then be left as it was.
    bad = write_h5sam(tmp_path / "bad.h5sam", random_int8(np.random.default_rng(2), 3, 10), 1, 3,
                      labels=[0, 0, 0], names=["healthy"])
    with h5py.File(bad, "a") as f:
        del f["data"]
        f.create_dataset("data", data=np.full((3, 10), b"ab", dtype="S2"))
    out = tmp_path / "keep.h5samd"
    out.write_bytes(b"previous contents")
    with pytest.raises(RuntimeError) as e:
        vx.io.convert_h5sam_to_h5samd([pair[0][0], bad], str(out))
    assert str(e.value).startswith(f"read_h5sam({bad}): ")
    assert out.read_bytes() == b"previous contents"
    assert leftovers(tmp_path) == []
