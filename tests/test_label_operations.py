"""Label operations: binarisation, one-hot, compaction, relabel, merge, take, copy."""
import numpy as np
import pytest

import _veltrax
from _veltrax import SAMLabels, merge_labels

TOO_MANY = "too many classes: at most 127 positive labels"


@pytest.fixture
def A():
    return SAMLabels([0, 1, 2, -1], ["healthy", "crack", "void"])


def state(s):
    return s.labels.tolist(), s.label_names


def test_signatures_and_docstrings():
    assert SAMLabels.to_binary.__doc__.startswith(
        "to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]\n\n"
        "Convert the labels to binary classification labels.")
    assert SAMLabels.to_one_hot.__doc__ == (
        "to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]\n\n"
        "One-hot matrix (n, num_classes) float32; unlabeled rows are all zero.")
    assert SAMLabels.relabel.__doc__.startswith(
        "relabel(self, mapping: dict[int | str, int | str]) -> None\n\n"
        "Remap label values and/or names according to ``mapping`` (keys and values may be integers or names).")
    assert "KeyError" in SAMLabels.relabel.__doc__
    assert "Compact the label space in place so label values are consecutive integers starting from 0." \
        in SAMLabels.clean_labels.__doc__
    assert ("Merge ``other`` into this object by label name (case-insensitive); labels sharing a name keep "
            "the same value in the result.") in SAMLabels.merge.__doc__
    assert "Return a deep copy of the labels." in SAMLabels.copy.__doc__
    assert "Return the labels at the given scan indices." in SAMLabels.take.__doc__
    assert "Merge a list of label objects into a single one." in merge_labels.__doc__
    names = list(vars(_veltrax))
    assert names.index("merge_labels") == names.index("SAMLabels") + 1


# ---------------------------------------------------------------- to_binary / to_one_hot

@pytest.mark.parametrize("positive,expect", [
    (1, [0, 1, 0, -1]), ("CRACK", [0, 1, 0, -1]), (-1, [0, 0, 0, 1]), ("unlabeled", [0, 0, 0, 1]),
    ("healthy", [1, 0, 0, -1]), (0, [1, 0, 0, -1]), ("nosuch", [0, 0, 0, -1]), (5, [0, 0, 0, -1]),
    ("label2", [0, 0, 1, -1]), (np.int64(2), [0, 0, 1, -1]), (True, [0, 1, 0, -1]),
])
def test_to_binary(A, positive, expect):
    out = A.to_binary(positive)
    assert out.dtype == np.int8 and out.tolist() == expect


@pytest.mark.parametrize("positive", [128, -129, 1.5, None, b"crack"])
def test_to_binary_rejects_other_types(A, positive):
    with pytest.raises(TypeError):
        A.to_binary(positive)


@pytest.mark.parametrize("values,expect", [
    ([0, 1, 2, -1], [[1, 0, 0], [0, 1, 0], [0, 0, 1], [0, 0, 0]]),
    ([0, 2, -1], [[1, 0], [0, 0], [0, 0]]),
    ([-1, -1], [[0], [0]]),
    ([3, -5, 0], [[0, 0], [0, 0], [1, 0]]),
])
def test_to_one_hot(values, expect):
    out = SAMLabels(values).to_one_hot()
    assert out.dtype == np.float32 and out.tolist() == expect


def test_to_one_hot_matches_numpy_eye_after_clean():
    rng = np.random.default_rng(3)
    s = SAMLabels(rng.integers(-1, 30, size=500), ["healthy"])
    s.clean_labels()
    v = s.labels.astype(np.int64)
    k = s.num_classes
    expect = np.where((v >= 0)[:, None], np.eye(k, dtype=np.float32)[np.clip(v, 0, None)], 0)
    if 0 not in v:  # columns are the values themselves; the top value has no column then
        expect = np.where((v < k)[:, None], expect, 0)
    np.testing.assert_array_equal(s.to_one_hot(), expect)


# ---------------------------------------------------------------- clean_labels

@pytest.mark.parametrize("values,names,new_values,new_names", [
    ([-1, 5, 5, 2], ["healthy", "a", "b"], [-1, 2, 2, 1], ["healthy", "b", "label5"]),
    ([-1, -1], ["healthy", "x"], [-1, -1], ["healthy"]),
    ([0, 1, 2, -1], ["healthy", "crack", "void"], [0, 1, 2, -1], ["healthy", "crack", "void"]),
    ([3, 3], [], [1, 1], ["healthy", "label3"]),
    ([-3, 0, 7], ["healthy"], [1, 0, 2], ["healthy", "label-3", "label7"]),
    ([0, 0], ["healthy", "unused"], [0, 0], ["healthy"]),
])
def test_clean_labels(values, names, new_values, new_names):
    s = SAMLabels(values, names)
    assert s.clean_labels() is None
    assert state(s) == (new_values, new_names)


def test_clean_labels_rejects_more_than_127_classes_unchanged():
    s = SAMLabels(list(range(-128, 128)), ["healthy"])  # 254 non-zero values besides -1
    with pytest.raises(ValueError, match=f"^{TOO_MANY}$"):
        s.clean_labels()
    assert state(s) == (list(range(-128, 128)), ["healthy"])


def test_clean_labels_accepts_exactly_127_classes():
    s = SAMLabels(list(range(-128, -1)) + [0], ["healthy"])  # 127 negative classes plus healthy
    s.clean_labels()
    assert s.labels.tolist() == list(range(1, 128)) + [0] and s.max_label() == 127
    assert len(s.label_names) == 128


# ---------------------------------------------------------------- relabel

@pytest.mark.parametrize("mapping,values,names", [
    ({2: 1}, [0, 1, 1, -1], ["healthy", "crack"]),
    ({"crack": "defect"}, [0, 1, 2, -1], ["healthy", "defect", "void"]),
    ({"void": "CRACK"}, [0, 1, 1, -1], ["healthy", "CRACK"]),
    ({1: -1}, [0, -1, 1, -1], ["healthy", "void"]),
    ({1: "unlabeled"}, [0, 1, 2, -1], ["healthy", "unlabeled", "void"]),
    ({1: 2, 2: 1}, [0, 2, 1, -1], ["healthy", "crack", "void"]),
    ({"Crack": 0}, [0, 0, 1, -1], ["healthy", "void"]),
    ({-1: 5}, [0, 1, 2, 3], ["healthy", "crack", "void", "label5"]),
    ({"unlabeled": "void"}, [0, 1, 2, 2], ["healthy", "crack", "void"]),
    ({1: 9, "void": 9}, [0, 1, 1, -1], ["healthy", "label9"]),  # two classes into one new value
    ({True: 2}, [0, 1, 1, -1], ["healthy", "void"]),  # True is the int 1
    ({2: "label1"}, [0, 1, 1, -1], ["healthy", "label1"]),  # label1 is an occurring auto name
    ({127: 3}, [0, 1, 2, -1], ["healthy", "crack", "void"]),  # absent value: nothing moves
])
def test_relabel(A, mapping, values, names):
    assert A.relabel(mapping) is None
    assert state(A) == (values, names)


def test_relabel_swap_keeps_names_with_values():
    # The values move; the names stay at their indices, so the signals change class.
    A = SAMLabels([0, 1, 2, -1], ["healthy", "crack", "void"])
    A.relabel({"crack": "void", "void": "crack"})
    assert state(A) == ([0, 2, 1, -1], ["healthy", "crack", "void"])


def test_relabel_processes_int_keys_then_names():
    s = SAMLabels([0, 1, 2], ["healthy", "a", "b"])
    # Entries are resolved against the unchanged set, int keys first.
    s.relabel({"b": "z", 1: 2})
    assert state(s) == ([0, 1, 1], ["healthy", "z"])


@pytest.mark.parametrize("mapping,message", [
    ({257: 0}, "label value out of range: 257"),
    ({1: 128}, "label value out of range: 128"),
    ({1: -129}, "label value out of range: -129"),
    ({-2**63: 1}, f"label value out of range: {-2**63}"),
    ({"crack": 1000}, "label value out of range: 1000"),
])
def test_relabel_rejects_non_int8_values_unchanged(A, mapping, message):
    with pytest.raises(ValueError) as info:
        A.relabel(mapping)
    assert str(info.value) == message
    assert state(A) == ([0, 1, 2, -1], ["healthy", "crack", "void"])


def test_relabel_unknown_name_is_key_error_unchanged(A):
    view = A.labels
    with pytest.raises(KeyError) as info:
        A.relabel({1: 2, "nosuch": 1})
    assert info.value.args == ("Label name not found: nosuch",)
    assert state(A) == ([0, 1, 2, -1], ["healthy", "crack", "void"])
    assert np.shares_memory(view, A.labels)


@pytest.mark.parametrize("mapping,exc,message", [
    ({1.5: 1}, RuntimeError, "bad cast"),
    ({1: None}, RuntimeError, "bad cast"),
    ({1: 2.0}, RuntimeError, "bad cast"),
    ({2**64: 1}, RuntimeError, "bad cast"),
    ({1: -2**63 - 1}, RuntimeError, "bad cast"),
    ({np.int64(1): 2}, RuntimeError, "bad cast"),
    ([(1, 2)], TypeError, None),
])
def test_relabel_conversion_errors(A, mapping, exc, message):
    with pytest.raises(exc) as info:
        A.relabel(mapping)
    if message:
        assert str(info.value) == message
    assert state(A) == ([0, 1, 2, -1], ["healthy", "crack", "void"])


def test_relabel_mapping_is_positional_only(A):
    with pytest.raises(TypeError):
        A.relabel(mapping={1: 2})


def test_relabel_rejects_more_than_127_classes_unchanged():
    values = list(range(-128, 128))
    s = SAMLabels(values, ["healthy"])
    with pytest.raises(ValueError, match=f"^{TOO_MANY}$"):
        s.relabel({5: 6})
    assert state(s) == (values, ["healthy"])
    s.relabel({v: -1 for v in range(-128, -1)})  # fewer classes afterwards: fine
    assert s.num_classes == 128 and s.max_label() == 127


# ---------------------------------------------------------------- merge_labels and merge

def test_merge_by_name():
    P = SAMLabels([0, 1, 1], ["healthy", "crack"])
    Q = SAMLabels([2, 1, -1], ["healthy", "void", "Crack"])
    M = merge_labels([P, Q])
    assert state(M) == ([0, 1, 1, 1, 2, -1], ["healthy", "crack", "void"])
    assert state(P) == ([0, 1, 1], ["healthy", "crack"])
    assert state(Q) == ([2, 1, -1], ["healthy", "void", "Crack"])
    assert state(P.merge(Q)) == state(M)
    assert state(merge_labels(instances=(P, Q))) == state(M)


@pytest.mark.parametrize("sets,values,names", [
    # a positive class named healthy (any case) merges into 0
    ([([1, 0], ["healthy", "HEALTHY"]), ([2], ["healthy", "a", "b"])], [0, 0, 1], ["healthy", "b"]),
    # an auto-generated name of one set meets a real name of another
    ([([3], ["healthy"]), ([1, 2], ["healthy", "label3", "x"])], [1, 1, 2], ["healthy", "label3", "x"]),
    # an all-unlabeled set contributes only -1
    ([([-1, -1], ["healthy", "x"]), ([4], [])], [-1, -1, 1], ["healthy", "label4"]),
    ([([-1], []), ([-1], [])], [-1, -1], ["healthy"]),
    # first appearance order: instance order, then ascending value
    ([([2, 1], ["healthy", "b", "a"]), ([1, 2], ["healthy", "a", "c"])], [2, 1, 2, 3], ["healthy", "b", "a", "c"]),
    # values below -1 get auto names and are carried as classes
    ([([-3], ["healthy"]), ([1], ["healthy", "label-3"])], [1, 1], ["healthy", "label-3"]),
])
def test_merge_labels_cases(sets, values, names):
    assert state(merge_labels([SAMLabels(v, n) for v, n in sets])) == (values, names)


def test_merge_labels_errors():
    P = SAMLabels([0, 1], ["healthy", "a"])
    for bad in ([], [P]):
        with pytest.raises(ValueError, match=r"^At least two SAMLabels instances are required to merge\.$"):
            merge_labels(bad)
    with pytest.raises(ValueError, match=r"^Labels array cannot be empty\.$"):
        merge_labels([SAMLabels(), SAMLabels()])
    with pytest.raises(ValueError, match=r"^Labels array cannot be empty\.$"):
        SAMLabels().merge(P)  # merge works on copies, and an empty set cannot be copied
    assert state(merge_labels([SAMLabels(), P])) == ([0, 1], ["healthy", "a"])
    with pytest.raises(TypeError):
        merge_labels([P, None])


def test_merge_labels_rejects_more_than_127_classes():
    a = SAMLabels(list(range(0, 100)), ["healthy"] + [f"a{i}" for i in range(1, 100)])
    b = SAMLabels(list(range(0, 100)), ["healthy"] + [f"b{i}" for i in range(1, 100)])
    with pytest.raises(ValueError, match=f"^{TOO_MANY}$"):
        merge_labels([a, b])
    c = SAMLabels(list(range(0, 29)), ["healthy"] + [f"c{i}" for i in range(1, 29)])
    m = merge_labels([a, c])  # 99 + 28 = 127 positive classes exactly
    assert m.max_label() == 127 and len(m.label_names) == 128


def fold(s):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in s)


def model_merge(sets):
    """Independent model: merge by folded name, then compact."""
    merged, maps = ["healthy"], []
    for values, names in sets:
        m = {}
        for v in sorted(set(values) - {-1}):
            if v == 0:
                m[v] = 0
                continue
            name = names[v] if 0 <= v < len(names) else f"label{v}"
            folded = [fold(n) for n in merged]
            if fold(name) in folded:
                m[v] = folded.index(fold(name))
            else:
                merged.append(name)
                m[v] = len(merged) - 1
        maps.append(m)
    out = [-1 if v == -1 else m[v] for (values, _), m in zip(sets, maps) for v in values]
    used = sorted(set(out) - {-1})
    remap, clean_names = {}, ["healthy"]
    for v in used:
        if v != 0:
            remap[v] = len(clean_names)
            clean_names.append(merged[v])
    return [remap.get(v, v) for v in out], clean_names


def test_merge_labels_matches_model_on_random_sets():
    rng = np.random.default_rng(11)
    pool = ["crack", "Crack", "VOID", "void", "delam", "label2", "label5", "Healthy", "x", "ü"]
    for _ in range(200):
        sets = []
        for _ in range(int(rng.integers(2, 5))):
            n_names = int(rng.integers(0, 6))
            names = ["healthy"] + list(rng.choice(pool, size=n_names)) if n_names else []
            values = rng.integers(-1, 8, size=int(rng.integers(1, 12))).tolist()
            sets.append((values, names))
        got = merge_labels([SAMLabels(v, n) for v, n in sets])
        assert state(got) == model_merge(sets)


# ---------------------------------------------------------------- take and copy

def test_take(A):
    t = A.take([3, 0, 0])
    assert state(t) == ([-1, 0, 0], ["healthy", "crack", "void"])
    assert state(A.take(np.array([1, 2], dtype=np.uint64))) == ([1, 2], ["healthy", "crack", "void"])


@pytest.mark.parametrize("indices,exc,message", [
    ([], ValueError, "Cannot take an empty index set."),
    ([0, 4], IndexError, "label index out of range"),
    ([2**64 - 1], IndexError, "label index out of range"),
    ([-1], TypeError, None),
])
def test_take_errors(A, indices, exc, message):
    with pytest.raises(exc) as info:
        A.take(indices)
    if message:
        assert str(info.value) == message


def test_copy_is_deep(A):
    B = A.copy()
    assert state(B) == state(A) and not np.shares_memory(A.labels, B.labels)
    B.labels[0] = 5
    B.relabel({"crack": "x"})
    assert state(A) == ([0, 1, 2, -1], ["healthy", "crack", "void"])
    with pytest.raises(ValueError, match=r"^Labels array cannot be empty\.$"):
        SAMLabels().copy()
