"""SAMLabels: construction, name lookups, queries, masks, integrity, dict form."""
import gc

import numpy as np
import pytest

from _veltrax import SAMLabels

WARNING = ("Warning: label_names provided but label 0 name is not 'healthy'. "
           "Changing first label name to 'healthy'.\n")


@pytest.fixture
def A():
    return SAMLabels([0, 1, 2, -1], ["healthy", "crack", "void"])


# ---------------------------------------------------------------- class surface

def test_members_in_registration_order():
    order = ["labels", "label_names", "__len__", "__getitem__", "label_name", "label_name_val", "name_to_value",
             "has_name", "is_labeled", "max_label", "num_classes", "unique_labels", "verify_integrity",
             "_healthy_mask", "_labeled_mask", "_unlabeled_mask", "_mask", "to_binary", "class_distribution",
             "to_one_hot", "clean_labels", "relabel", "merge", "copy", "take", "create_unlabeled", "to_dict",
             "from_dict"]
    assert [n for n in vars(SAMLabels) if n in order] == order


def test_class_constants_and_docstrings():
    assert (SAMLabels.LABEL_UNLABELED, SAMLabels.LABEL_NAME_UNLABELED) == (-1, "unlabeled")
    assert (SAMLabels.LABEL_HEALTHY, SAMLabels.LABEL_NAME_HEALTHY) == (0, "healthy")
    assert SAMLabels.__doc__.startswith("Per-scan class labels (int8; -1 = unlabeled) together with their "
                                        "names.  Label 0 is always named 'healthy'.")
    assert "LABEL_NAME_HEALTHY" in SAMLabels.__doc__
    init = SAMLabels.__init__.__doc__
    assert ("__init__(self, labels: numpy.typing.NDArray[numpy.signedinteger] | collections.abc.Sequence[int], "
            "label_names: collections.abc.Sequence[str] = []) -> None") in init
    assert "Create labels from an array of int8 class ids and an optional list of label names." in init
    docs = {"labels": "The per-scan label values as an int8 array.",
            "label_names": "The list of class label names.",
            "num_classes": "Number of distinct labeled classes (excludes unlabeled).",
            "unique_labels": "The distinct numeric label values present."}
    for name, doc in docs.items():
        assert getattr(SAMLabels, name).__doc__ == doc
    methods = {"__len__": "Number of labels.",
               "__getitem__": "Label value at index ``i`` (negative indices count from the end).",
               "label_name": "Name of the label of the scan at ``index``.",
               "label_name_val": "Name of the given numeric label value.",
               "is_labeled": "Whether any label is not unlabeled (-1).",
               "max_label": "Largest numeric label value present.",
               "verify_integrity": "Raise if the labels are inconsistent with their names.",
               "create_unlabeled": "Create ``num_signals`` unlabeled (-1) labels.",
               "from_dict": "Recreate labels from a ``to_dict`` dict."}
    for name, doc in methods.items():
        assert doc in getattr(SAMLabels, name).__doc__, name
    assert SAMLabels.to_dict.__doc__.startswith("to_dict(self) -> dict[str, object]")
    assert SAMLabels.class_distribution.__doc__.startswith("class_distribution(self) -> dict[str, int]")
    assert SAMLabels.from_dict.__doc__.startswith("from_dict(data: dict[str, object]) -> SAMLabels")


# ---------------------------------------------------------------- construction

def test_construction_stores_values_and_names(A, capfd):
    assert A.labels.dtype == np.int8 and A.labels.tolist() == [0, 1, 2, -1]
    assert A.label_names == ["healthy", "crack", "void"] and len(A) == 4
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("labels", [np.array([0, 1, -1], dtype=np.int64), (0, 1, -1), np.int8([0, 1, -1]),
                                    [np.int16(0), True, -1]])
def test_construction_accepts_sequences_and_arrays(labels):
    assert SAMLabels(labels, ["healthy"]).labels.tolist() == [0, 1, -1]


@pytest.mark.parametrize("labels", [
    np.array([0, 1, -1], dtype=np.int64)[::-1][::-1], np.arange(6, dtype=np.int32)[::2] - 1,
    np.array([0, 1, -1], dtype=">i2"), np.array([0, 1, 127], dtype=np.uint64), np.array([0, 1], dtype=object),
    np.array([-128, 127], dtype=np.int16), memoryview(np.int8([1, 2, -3])), bytearray([1, 2, 127])])
def test_integer_arrays_read_like_sequences(labels):
    assert SAMLabels(labels).labels.tolist() == [int(v) for v in labels]


@pytest.mark.parametrize("labels,names", [([128], []), ([-129], []), ([1.0], []), ("ab", []), ([0], [1]),
                                          ([0], "healthy"), (np.zeros((2, 2), np.int8), []),
                                          (np.array([0, 128]), []), (np.array([0, -129], np.int32), []),
                                          (np.array([200], np.uint8), []), (np.array([1.0, 2.0]), []),
                                          (np.int8(3), []), (b"\x01", []), (np.array([True]), []),
                                          (np.array([2**63], np.uint64), [])])
def test_construction_rejects_unconvertible_arguments(labels, names):
    with pytest.raises(TypeError):
        SAMLabels(labels, names)


@pytest.mark.parametrize("labels", [[], np.array([], dtype=np.int8)])
def test_construction_rejects_empty_labels(labels):
    with pytest.raises(ValueError, match=r"^Labels array cannot be empty\.$"):
        SAMLabels(labels, ["healthy"])


def test_first_name_replaced_with_one_native_warning(capfd):
    s = SAMLabels([0, 1], ["background", "crack"])
    assert s.label_names == ["healthy", "crack"]
    assert capfd.readouterr().out == WARNING


def test_first_name_differing_in_case_kept_silently(capfd):
    s = SAMLabels([0, 1, -1], ["Healthy", "crack"])
    assert s.label_names == ["Healthy", "crack"]
    assert capfd.readouterr().out == ""
    with pytest.raises(ValueError, match=r"^First label name must be 'healthy' if label names are provided\.$"):
        s.verify_integrity()


def test_keyword_arguments_and_defaults():
    s = SAMLabels(labels=[5, -7], label_names=["healthy"])
    assert s.labels.tolist() == [5, -7]
    assert SAMLabels([3]).label_names == []


# ---------------------------------------------------------------- indexing and names

def test_getitem_wraps_once(A):
    assert A[0] == 0 and A[-1] == -1 and A[-4] == 0
    for i in (4, -5, 2**62):
        with pytest.raises(IndexError, match=r"^label index out of range$"):
            A[i]


def test_label_name_checks_index(A):
    assert [A.label_name(i) for i in range(4)] == ["healthy", "crack", "void", "unlabeled"]
    assert A.label_name(index=1) == "crack"
    for i in (4, -1, -100):  # no wrapping of negative indices
        with pytest.raises(IndexError, match=r"^label index out of range$"):
            A.label_name(i)


@pytest.mark.parametrize("labels,names,value,name", [
    ([0], [], 0, "healthy"),
    ([0], ["healthy", "a"], 1, "a"),
    ([0], ["healthy", "a"], 2, "label2"),
    ([0], [], 127, "label127"),
    ([0], ["healthy"], -1, "unlabeled"),
    ([0], ["healthy"], -5, "N/A"),
    ([0], ["healthy"], -128, "N/A"),
])
def test_label_name_val(labels, names, value, name):
    assert SAMLabels(labels, names).label_name_val(value) == name


@pytest.mark.parametrize("value", [128, -129])
def test_label_name_val_rejects_non_int8(value):
    with pytest.raises(TypeError):
        SAMLabels([0]).label_name_val(value)


@pytest.mark.parametrize("labels,names,query,value", [
    ([0, 2, 2], ["healthy", "a"], "LABEL2", 2),
    ([0, 2, 2], ["healthy", "a"], "A", 1),
    ([0, 2, 2], ["healthy", "a"], "", -1),
    ([0, 2, 2], ["healthy", "a"], "Healthy", 0),
    ([0, 2, 2], ["healthy", "a"], "UNLABELED", -1),
    ([0, 2, 2], ["healthy", "a"], "nosuch", -1),
    ([0, 1], ["healthy", "x"], "label7", -1),  # value 7 does not occur
    ([0, 3], ["healthy"], "label 3", 3),
    ([0, 3], ["healthy"], "label3x", 3),
    ([0, 3], ["healthy"], "label+3", 3),
    ([0, 3], ["healthy"], "label\t 03", 3),
    ([0, 3], ["healthy"], "label", -1),
    ([0, 3], ["healthy"], "label0", -1),
    ([0, 3], ["healthy"], "label-3", -1),
    ([0, 3], ["healthy"], "labelx3", -1),
    ([0, 3], ["healthy"], "label4294967299", -1),  # beyond 32 bits, even though it wraps to 3
    ([0, 3], ["healthy"], "label259", -1),  # 259 would wrap onto 3 in 8 bits
    ([0, -56], ["healthy"], "label200", -1),  # 200 would wrap onto -56
    ([0, 3], ["healthy", "x", "label3"], "label3", 2),  # a registered name wins
    ([0], ["healthy", "dup", "DUP"], "Dup", 1),  # first match by index
])
def test_name_to_value(labels, names, query, value):
    assert SAMLabels(labels, names).name_to_value(query) == value


def test_name_beyond_int8_range_is_not_found():
    names = ["healthy"] + [f"n{i}" for i in range(1, 200)]
    s = SAMLabels([0, 1], names)
    assert s.name_to_value("n127") == 127
    assert s.name_to_value("n150") == -1
    assert s._mask("n200").tolist() == s._unlabeled_mask().tolist()


@pytest.mark.parametrize("name,expect", [("HEALTHY", True), ("unlabeled", True), ("Crack", True),
                                         ("void", True), ("label1", False), ("cra", False), ("", False)])
def test_has_name(A, name, expect):
    assert A.has_name(name) is expect


def test_has_name_does_not_know_auto_names():
    s = SAMLabels([0, 2, 2], ["healthy", "a"])
    assert s.has_name("label2") is False and s.name_to_value("label2") == 2


# ---------------------------------------------------------------- queries

@pytest.mark.parametrize("values,num_classes,unique,max_label,labeled", [
    ([-1, 0, 3, 3], 2, [0, 3], 3, True),
    ([-1, -1], 0, [], -1, False),
    ([-3, -1, 5], 1, [-3, 5], 5, True),
    ([127, -128, 0], 2, [-128, 0, 127], 127, True),
])
def test_queries(values, num_classes, unique, max_label, labeled):
    s = SAMLabels(values)
    assert s.num_classes == num_classes and s.unique_labels == unique
    assert s.max_label() == max_label and s.is_labeled() is labeled


def test_empty_label_set():
    s = SAMLabels()
    assert len(s) == 0 and s.is_labeled() is False and s.num_classes == 0 and s.unique_labels == []
    assert s.class_distribution() == {} and s.labels.shape == (0,) and s.label_names == []
    for mask in (s._healthy_mask(), s._labeled_mask(), s._unlabeled_mask(), s._mask(0), s._mask("x")):
        assert mask.dtype == np.uint8 and mask.shape == (0,)
    with pytest.raises(ValueError, match=r"^Labels array empty\.$"):
        s.max_label()
    with pytest.raises(ValueError, match=r"^Labels array empty\.$"):
        s.verify_integrity()
    with pytest.raises(IndexError, match="label index out of range"):
        s[0]
    with pytest.raises(IndexError, match="label index out of range"):
        s.label_name(0)


def test_class_distribution_counts_by_name_in_name_order():
    s = SAMLabels([1, 0, 0, -1], ["healthy", "crack"])
    d = s.class_distribution()
    assert list(d.items()) == [("crack", 1), ("healthy", 2), ("unlabeled", 1)]
    # Names sort by bytes (upper case first); values below -1 are "N/A".
    s = SAMLabels([2, 1, -4, 3, 3], ["healthy", "b", "Z"])
    assert list(s.class_distribution().items()) == [("N/A", 1), ("Z", 1), ("b", 1), ("label3", 2)]


def test_class_distribution_later_value_replaces_same_name():
    s = SAMLabels([1, 2, 2], ["healthy", "label2"])  # value 1 is named like value 2's auto name
    assert s.class_distribution() == {"label2": 2}


# ---------------------------------------------------------------- masks

def test_masks(A):
    expect = {"_healthy_mask": [1, 0, 0, 0], "_labeled_mask": [1, 1, 1, 0], "_unlabeled_mask": [0, 0, 0, 1]}
    for name, values in expect.items():
        m = getattr(A, name)()
        assert m.dtype == np.uint8 and m.tolist() == values
    assert A._mask(2).tolist() == [0, 0, 1, 0]
    assert A._mask("CRACK").tolist() == [0, 1, 0, 0]
    assert A._mask("no such name").tolist() == A._unlabeled_mask().tolist()
    assert A._mask(np.int64(1)).tolist() == [0, 1, 0, 0]
    with pytest.raises(TypeError):
        A._mask(128)


# ---------------------------------------------------------------- integrity

@pytest.mark.parametrize("labels,names,message", [
    ([0, -2, 1], ["healthy", "a"], "Labels array contains invalid values (less than -1)."),
    ([0, 2, 2], ["healthy", "a"], "Label names list does not cover all label indices."),
    ([0, 1, 1], ["healthy", "x", "x"], "Duplicate label name found: x"),
    ([0, 1], [], None),
    ([0, 5], [], None),
    ([-1, -1], ["healthy"], None),
    ([0, 1, 1], ["healthy", "X", "x"], None),
    ([0, 1], ["healthy", "a", "unused"], None),
])
def test_verify_integrity(labels, names, message):
    s = SAMLabels(labels, names)
    if message is None:
        assert s.verify_integrity() is None
    else:
        with pytest.raises(ValueError) as info:
            s.verify_integrity()
        assert str(info.value) == message


def test_verify_integrity_duplicates_checked_without_names_coverage():
    s = SAMLabels([0], ["healthy", "healthy"])
    with pytest.raises(ValueError, match=r"^Duplicate label name found: healthy$"):
        s.verify_integrity()


# ---------------------------------------------------------------- create_unlabeled and dict form

def test_create_unlabeled():
    s = SAMLabels.create_unlabeled(3)
    assert s.labels.tolist() == [-1, -1, -1] and s.label_names == ["healthy"]
    s.verify_integrity()
    assert SAMLabels.create_unlabeled(num_signals=1).labels.tolist() == [-1]
    with pytest.raises(ValueError, match=r"^Labels array cannot be empty\.$"):
        SAMLabels.create_unlabeled(0)
    with pytest.raises(TypeError):
        SAMLabels.create_unlabeled(-1)


def test_dict_round_trip(A):
    d = A.to_dict()
    assert d == {"labels": [0, 1, 2, -1], "label_names": ["healthy", "crack", "void"]}
    assert list(d) == ["labels", "label_names"]
    B = SAMLabels.from_dict(d)
    assert B.labels.tolist() == A.labels.tolist() and B.label_names == A.label_names


@pytest.mark.parametrize("data,labels,names", [
    ({"labels": [1]}, [1], ["healthy"]),
    ({"labels": [1, -1], "label_names": ["healthy", "a"], "other": 3}, [1, -1], ["healthy", "a"]),
    ({"labels": [1], "label_names": ("ignored",)}, [1], ["healthy"]),
    ({"labels": [np.int64(2), True]}, [2, 1], ["healthy"]),
])
def test_from_dict(data, labels, names):
    s = SAMLabels.from_dict(data)
    assert s.labels.tolist() == labels and s.label_names == names


@pytest.mark.parametrize("data,exc,message", [
    ({}, ValueError, "Labels array cannot be empty."),
    ({"labels": (1, 2)}, ValueError, "Labels array cannot be empty."),
    ({"labels": []}, ValueError, "Labels array cannot be empty."),
    ([("labels", [1])], RuntimeError, "bad cast"),
    ({"labels": [200]}, RuntimeError, "bad cast"),
    ({"labels": ["1"]}, RuntimeError, "bad cast"),
    ({"labels": [1], "label_names": ["healthy", 3]}, RuntimeError, "bad cast"),
])
def test_from_dict_errors(data, exc, message):
    with pytest.raises(exc) as info:
        SAMLabels.from_dict(data)
    assert str(info.value) == message


# ---------------------------------------------------------------- the labels view

def test_labels_view_is_writable_and_zero_copy(A):
    view = A.labels
    assert view.flags.writeable
    view[1] = 7
    assert A[1] == 7 and A.labels.tolist() == [0, 7, 2, -1]
    assert np.shares_memory(A.labels, view)


def test_labels_view_outlives_its_label_set():
    s = SAMLabels([4, 5, 6])
    view = s.labels
    del s
    gc.collect()
    junk = [SAMLabels([9] * 3) for _ in range(50)]  # reuse freed memory if it was freed
    assert view.tolist() == [4, 5, 6]
    del junk


@pytest.mark.parametrize("operation", [lambda s: s.clean_labels(), lambda s: s.relabel({5: 1})])
def test_labels_view_survives_buffer_replacement(operation):
    s = SAMLabels([5, 5, -1, 0], ["healthy"])
    view = s.labels
    operation(s)
    gc.collect()
    junk = [np.full(4, 99, np.int8) for _ in range(50)]
    # The old view keeps the values it had; the set itself holds the new ones.
    assert view.tolist() == [5, 5, -1, 0]
    assert s.labels.tolist() == [1, 1, -1, 0]
    del junk
