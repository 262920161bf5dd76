"""Column arrays of the 23,040-point test frame against a NumPy copy of an
array of the same shape and dtype (the same bytes), measured in the same run:
each time is the best of its repeats, each ratio the median of three rounds."""
import statistics
import timeit

import numpy as np

import tamsio_api


def best(fn, number=200, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    frame = tamsio_api.create_test_frame()
    rng = np.random.default_rng(1)
    methods = [(name, getattr(frame, name)) for name in ("xyz", "valid_xyz", "points_extended")]
    methods.append(("to_structured", frame.to_structured))
    # The views copy nothing: their baseline is the copy they save.
    methods.append(("xyz_view", frame.xyz_view))
    methods.append(("records_view", frame.records_view))
    rows = []
    for name, method in methods:
        result = method()
        # Records are copied as their bytes: NumPy copies a packed record type field by field.
        baseline = rng.random(result.shape, dtype=np.float32) if result.dtype == np.float32 else \
            rng.integers(0, 255, result.nbytes, dtype=np.uint8)
        rounds = [(best(method), best(baseline.copy)) for _ in range(3)]
        ratio = statistics.median(t / c for t, c in rounds)
        t_method = statistics.median(t for t, _ in rounds)
        t_copy = statistics.median(c for _, c in rounds)
        rows.append((f"{name}() {result.shape}", t_method, t_copy, ratio))
    print(f"{'column method':32} {'time':>10} {'numpy copy':>11} {'ratio':>7}")
    for label, t_method, t_copy, ratio in rows:
        print(f"{label:32} {t_method * 1e6:8.1f}us {t_copy * 1e6:9.1f}us {ratio:6.2f}x")


if __name__ == "__main__":
    main()
