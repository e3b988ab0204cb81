"""Converts a memory-mapped array in slices, each in a process of a pool, and checks the result.

    python docs/parallel.py [DIR]

Writes a.npy (10^8 float32 values, 400 MB) and out.npy (their int16 results, 200 MB) in a
temporary folder made in DIR (default: the system's temporary folder) and removes it at the end.
Every array is written and read a chunk at a time, and each worker maps only its slice, so no
process holds more than a few chunks in memory: the peaks printed at the end are each a fraction
of the files' size.
"""

import os
import resource
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from _tavrin import cast_array, cast_array_into

SIZE = 10**8
SLICES = 16
CHUNK = 10**6
OPTIONS = dict(rounding_mode="nearest-even", out_of_range_mode="clamp")


def convert(a_path, out_path, start, stop):
    a = np.load(a_path, mmap_mode="r")
    out = np.load(out_path, mmap_mode="r+")
    cast_array_into(a[start:stop], out[start:stop], **OPTIONS)
    out.flush()


def chunks(path):
    """(start, values) of the array in path, CHUNK values at a time, each read afresh."""
    for start in range(0, SIZE, CHUNK):
        mapped = np.load(path, mmap_mode="r")
        yield start, np.array(mapped[start:start + CHUNK])
        del mapped


def peak_mb(who):
    return resource.getrusage(who).ru_maxrss / 1024  # KiB on Linux


def main(parent_dir=None):
    with tempfile.TemporaryDirectory(dir=parent_dir) as folder:
        a_path, out_path = os.path.join(folder, "a.npy"), os.path.join(folder, "out.npy")
        rng = np.random.default_rng(0)
        a = np.lib.format.open_memmap(a_path, "w+", np.float32, (SIZE,))
        del a  # the file and its header; the values are written a chunk at a time
        for start in range(0, SIZE, CHUNK):
            a = np.load(a_path, mmap_mode="r+")
            a[start:start + CHUNK] = rng.standard_normal(CHUNK, dtype=np.float32) * np.float32(1e4)
            a.flush()
            del a
        np.lib.format.open_memmap(out_path, "w+", np.int16, (SIZE,)).flush()

        bounds = np.linspace(0, SIZE, SLICES + 1, dtype=int).tolist()
        began = time.perf_counter()
        workers = min(SLICES, len(os.sched_getaffinity(0)))
        with ProcessPoolExecutor(workers) as pool:
            list(pool.map(convert, [a_path] * SLICES, [out_path] * SLICES, bounds[:-1], bounds[1:]))
        seconds = time.perf_counter() - began

        for (start, values), (_, got) in zip(chunks(a_path), chunks(out_path)):
            assert np.array_equal(got, cast_array(values, target_dtype="int16", **OPTIONS)), start
        files_mb = (os.path.getsize(a_path) + os.path.getsize(out_path)) / 1e6

    print(f"converted {SIZE} float32 values to int16 (nearest-even, \"clamp\") in {SLICES} slices "
          f"by {workers} processes in {seconds:.1f} s, and checked them; the files ({files_mb:.0f} MB) "
          f"were in {folder}, now removed")
    print(f"peak resident memory: this process {peak_mb(resource.RUSAGE_SELF):.0f} MB, "
          f"the largest worker {peak_mb(resource.RUSAGE_CHILDREN):.0f} MB")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else None)
