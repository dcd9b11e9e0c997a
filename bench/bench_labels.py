"""Label-set operations on a few million signals against the same work done with NumPy."""
import numpy as np

import _veltrax as vx
from common import best_time, peak_rss_mib, report

N = 4_000_000


def numpy_merge(a, b, lut_b):
    out = np.concatenate([a, lut_b[b.astype(np.int64) + 128]])
    return out


def main():
    rng = np.random.default_rng(1)
    va = rng.integers(-1, 6, size=N).astype(np.int8)
    vb = rng.integers(-1, 6, size=N).astype(np.int8)
    names_a = ["healthy", "a", "b", "c", "d", "e"]
    names_b = ["healthy", "e", "d", "c", "b", "a"]
    A = vx.SAMLabels(va, names_a)
    B = vx.SAMLabels(vb, names_b)
    print(f"{N} labels per set")

    vi64 = va.astype(np.int64)
    report("SAMLabels(int64 array) vs range check + astype",
           best_time(lambda: vx.SAMLabels(vi64, names_a)),
           best_time(lambda: ((vi64 >= -128) & (vi64 <= 127)).all() and vi64.astype(np.int8)))

    report("_mask(3) vs (labels == 3).astype(uint8)",
           best_time(lambda: A._mask(3)), best_time(lambda: (va == 3).astype(np.uint8)))
    report("to_binary('c') vs np.where",
           best_time(lambda: A.to_binary("c")),
           best_time(lambda: np.where(va == -1, -1, (va == 3)).astype(np.int8)))
    report("unique_labels vs np.unique",
           best_time(lambda: A.unique_labels), best_time(lambda: np.unique(va)))
    k = A.num_classes
    eye = np.eye(k, dtype=np.float32)
    report("to_one_hot vs eye[labels] masked",
           best_time(lambda: A.to_one_hot(), repeat=3),
           best_time(lambda: np.where((va >= 0)[:, None], eye[np.clip(va, 0, None)], 0), repeat=3))
    lut = np.arange(-128, 128, dtype=np.int8)
    lut[[129, 130, 131, 132, 133]] = [5, 4, 3, 2, 1]
    report("merge_labels([A, B]) vs concatenate + LUT",
           best_time(lambda: vx.merge_labels([A, B]), repeat=3),
           best_time(lambda: numpy_merge(va, vb, lut), repeat=3))

    def ours_clean():
        c = A.copy()
        c.clean_labels()

    def numpy_clean():
        c = va.copy()
        u = np.unique(c)
        table = np.arange(-128, 128, dtype=np.int8)
        pos = u[u > 0]
        table[pos.astype(np.int64) + 128] = np.arange(1, len(pos) + 1)
        table[c.astype(np.int64) + 128]

    report("copy + clean_labels vs copy + unique + LUT",
           best_time(ours_clean, repeat=3), best_time(numpy_clean, repeat=3))
    print(f"peak RSS {peak_rss_mib():.0f} MiB")


if __name__ == "__main__":
    main()
