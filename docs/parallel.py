"""Converts a memory-mapped array in 16 slices, each in a process of its own; writes a.npy and
out.npy (600 MB together) in the current directory."""

from concurrent.futures import ProcessPoolExecutor

import numpy as np
from _tavrin import cast_array, cast_array_into


def convert(start, stop):
    a = np.load("a.npy", mmap_mode="r")
    out = np.load("out.npy", mmap_mode="r+")
    cast_array_into(a[start:stop], out[start:stop], rounding_mode="nearest-even",
                    out_of_range_mode="clamp")
    out.flush()


if __name__ == "__main__":
    a = np.random.default_rng(0).normal(0, 1e4, 10**8).astype(np.float32)
    np.save("a.npy", a)
    np.lib.format.open_memmap("out.npy", "w+", np.int16, a.shape).flush()
    bounds = np.linspace(0, a.size, 17, dtype=int)
    with ProcessPoolExecutor() as pool:
        list(pool.map(convert, bounds[:-1], bounds[1:]))
    assert np.array_equal(np.load("out.npy"), cast_array(
        a, target_dtype="int16", rounding_mode="nearest-even", out_of_range_mode="clamp"))
