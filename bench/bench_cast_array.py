"""Times _tavrin.cast_array against ndarray.astype for the same pair.

Run after `pip install .`:  python bench/bench_cast_array.py
Prints the best time per call of each and their ratio (cast_array / astype).
"""

import argparse
import timeit

import numpy as np

from _tavrin import cast_array

# (source, target, out_of_range_mode, values the pair converts without error)
PAIRS = [
    ("int8", "int16", None, (-128, 127)),
    ("int32", "int8", "clamp", (-100, 100)),
    ("int64", "float64", None, (-2**40, 2**40)),
    ("float64", "float32", None, (-1e6, 1e6)),
    ("float32", "float16", None, (-1e3, 1e3)),
    ("float64", "uint8", "clamp", (0.0, 255.0)),
    ("float64", "int32", "clamp", (-1e9, 1e9)),
    ("float32", "uint8", "clamp", (0.0, 255.0)),
    ("float64", "int64", None, (-1e15, 1e15)),
]
SIZES = [1, 10**3, 10**7]


def best_time(call, size):
    number = max(1, min(100_000, 10**6 // max(size, 1)))
    return min(timeit.repeat(call, number=number, repeat=5)) / number


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--sizes", type=int, nargs="*", default=SIZES)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print(f"{'pair':<22}{'mode':<7}{'n':>10}{'cast_array':>14}{'astype':>14}{'ratio':>8}")
    for source, target, out_of_range, (lo, hi) in PAIRS:
        for size in args.sizes:
            if source.startswith("int"):
                arr = rng.integers(lo, hi, size=size, endpoint=True).astype(source)
            else:
                arr = rng.uniform(lo, hi, size=size).astype(source)

            def ours():
                return cast_array(arr, target_dtype=target, rounding_mode="nearest-even",
                                  out_of_range_mode=out_of_range)

            def numpys():
                return arr.astype(target)

            t_ours, t_numpy = best_time(ours, size), best_time(numpys, size)
            print(f"{source + ' -> ' + target:<22}{out_of_range or '-':<7}{size:>10}"
                  f"{t_ours * 1e6:>12.2f}us{t_numpy * 1e6:>12.2f}us{t_ours / t_numpy:>8.2f}")


if __name__ == "__main__":
    main()
