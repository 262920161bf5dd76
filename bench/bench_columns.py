"""Column arrays of the 23,040-point test frame against a NumPy copy of an
array of the same shape and dtype, measured in the same run."""
import timeit

import numpy as np

import tamsio_api


def best(fn, number=200, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    frame = tamsio_api.create_test_frame()
    rng = np.random.default_rng(1)
    rows = []
    for name in ("xyz", "points_extended"):
        method = getattr(frame, name)
        shape = method().shape
        baseline = rng.random(shape, dtype=np.float32)
        t_copy = best(baseline.copy)
        t_method = best(method)
        rows.append((f"{name}() {shape}", t_method, t_copy))
    print(f"{'column method':32} {'time':>10} {'numpy copy':>11} {'ratio':>7}")
    for label, t_method, t_copy in rows:
        print(f"{label:32} {t_method * 1e6:8.1f}us {t_copy * 1e6:9.1f}us {t_method / t_copy:6.2f}x")


if __name__ == "__main__":
    main()
