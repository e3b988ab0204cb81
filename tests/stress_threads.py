"""Thread stress, meant for a free-threaded CPython with the GIL off
(PYTHON_GIL=0); not collected by pytest. Runs for --seconds, then stops:

- shared maps: callers convert with a dict map that another thread keeps
  changing; every element must be its plain conversion or a target that the
  map held for it at some time;
- shared outputs: threads convert into the same aligned and unaligned `out`
  (some calls fail half way); a reader checks that `out` only ever holds 0 or
  a value one of the calls writes;
- map objects whose __eq__, __float__ and __index__ change the shared map and
  resize the calling thread's arrays; a call either fails with the module's
  ValueError or TypeError, or its `out` holds, per element, the plain
  conversion of the input as the call left it or a map target;
- fresh processes whose 8 threads make their first calls together.

Exit status 0 when every check held; a hang ends the run through faulthandler.
"""

import argparse
import collections
import faulthandler
import random
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np

from _tavrin import cast_array, cast_array_into

NE = "nearest-even"
failures = []
counts = collections.Counter()
lock = threading.Lock()


def fail(what, detail):
    with lock:
        if len(failures) < 20:
            failures.append(f"{what}: {detail}")


def count(what, n=1):
    with lock:
        counts[what] += n


def shared_maps(stop, workers=3):
    keys = 16
    shared = {k: 100 + k for k in range(keys)}
    allowed = [{k, 100 + k, 200 + k} for k in range(keys)]

    def mutate():
        rng = random.Random(1)
        while not stop.is_set():
            k = rng.randrange(keys)
            if rng.random() < 0.3:
                shared.pop(k, None)
            else:
                shared[k] = rng.choice((100 + k, 200 + k))

    def call(seed):
        rng = random.Random(seed)
        while not stop.is_set():
            arr = np.arange(keys, dtype=rng.choice(("float64", "float32", "int32")))
            target = rng.choice(("int16", "uint8", "int64", "float64"))
            try:
                if rng.random() < 0.5:
                    got = cast_array(arr, target_dtype=target, rounding_mode=NE, scalar_map_entries=shared)
                else:
                    got = np.zeros(keys, target)
                    cast_array_into(arr, got, rounding_mode=NE, scalar_map_entries=shared)
            except Exception as e:  # noqa: BLE001 - every exception is a failure here
                fail("shared map", repr(e))
                continue
            bad = [(k, v) for k, v in enumerate(got.tolist()) if v not in allowed[k]]
            if bad:
                fail("shared map", f"{arr.dtype}->{target} elements {bad}")
            count("shared-map calls")

    return [threading.Thread(target=mutate)] + [threading.Thread(target=call, args=(s,)) for s in range(workers)]


def shared_outputs(stop, writers=4):
    n = 4099
    outs = {
        "aligned int16": np.zeros(n, np.int16),
        "unaligned int16": np.zeros(2 * n + 1, np.uint8)[1:].view(np.int16),
        "unaligned float32": np.zeros(4 * n + 1, np.uint8)[1:].view(np.float32),
    }
    values = set(range(writers + 1))
    # Stores into unaligned elements need not be whole: there each byte must
    # be that byte of one of the values.
    value_bytes = {name: np.array(sorted(values), out.dtype).view(np.uint8).reshape(len(values), -1)
                   for name, out in outs.items()}

    def write(t):
        rng = random.Random(t)
        good = np.full(n, t + 1, np.float64)
        failing = good.copy()
        failing[n // 2] = 1e300
        while not stop.is_set():
            name, out = rng.choice(list(outs.items()))
            should_fail = rng.random() < 0.3
            arr = failing if should_fail else good.astype(rng.choice(("float64", "float32", "int64")))
            try:
                cast_array_into(arr, out, rounding_mode=NE)
            except ValueError as e:
                if not should_fail or "out of range" not in str(e):
                    fail("shared out", f"{name}: {e!r}")
            else:
                if should_fail:
                    fail("shared out", f"{name}: the failing input converted")
            count("shared-out calls")

    def read():
        while not stop.is_set():
            for name, out in outs.items():
                snapshot = out.copy()
                if out.flags.aligned:
                    bad = set(np.unique(snapshot).tolist()) - values
                else:
                    b = snapshot.view(np.uint8).reshape(n, -1)
                    ok = (b[:, None, :] == value_bytes[name][None, :, :]).any(axis=1).all(axis=1)
                    bad = set(snapshot[~ok].tolist())
                if bad:
                    fail("shared out", f"{name} holds {sorted(bad)[:5]}")
                count("shared-out checks")

    return [threading.Thread(target=write, args=(t,)) for t in range(writers)] + [threading.Thread(target=read)]


class Meddler:
    """A map key or value that changes the shared map and resizes the calling
    thread's arrays when it is compared or converted."""

    shared = {}
    local = threading.local()

    def __init__(self, value):
        self.value = value

    def meddle(self):
        local = Meddler.local
        if getattr(local, "busy", False):  # the dict operations below call __eq__ again
            return
        local.busy = True
        try:
            rng = local.__dict__.setdefault("rng", random.Random(threading.get_ident()))
            r = rng.random()
            arrays = getattr(local, "arrays", None)
            if r < 0.01 and arrays:
                rng.choice(arrays).resize(rng.choice((0, 1, 7, 64, 300)), refcheck=False)
            elif r < 0.5:
                Meddler.shared[Meddler(rng.randrange(8))] = Meddler(1000 + rng.randrange(8))
            else:
                Meddler.shared.pop(Meddler(rng.randrange(8)), None)
        finally:
            local.busy = False

    def __hash__(self):
        return hash(self.value)

    def __eq__(self, other):
        self.meddle()
        return isinstance(other, Meddler) and other.value == self.value

    def __float__(self):
        self.meddle()
        return float(self.value)

    def __index__(self):
        self.meddle()
        return self.value


def meddling_maps(stop, workers=4):
    messages = ("Shape mismatch: ", "Input array must be row-major", "Output array must be row-major")

    def call(seed):
        rng = random.Random(seed)
        while not stop.is_set():
            arr = np.arange(64, dtype=np.float64)
            out = np.zeros(64, np.int32)
            Meddler.local.arrays = [arr, out]
            try:
                cast_array_into(arr, out, rounding_mode=NE, out_of_range_mode="clamp",
                                scalar_map_entries=Meddler.shared if rng.random() < 0.7 else list(Meddler.shared.items()))
            except (ValueError, TypeError) as e:
                if not str(e).startswith(messages):
                    fail("meddling map", repr(e))
                count("meddling-map refusals")
                continue
            except Exception as e:  # noqa: BLE001
                fail("meddling map", repr(e))
                continue
            finally:
                Meddler.local.arrays = None
            if arr.shape != out.shape:
                fail("meddling map", f"succeeded with shapes {arr.shape} and {out.shape}")
                continue
            bad = [(i, a, o) for i, (a, o) in enumerate(zip(arr.tolist(), out.tolist())) if o != a and not 1000 <= o < 1008]
            if bad:
                fail("meddling map", f"elements {bad[:5]}")
            count("meddling-map calls")

    for k in range(8):
        Meddler.shared[Meddler(k)] = Meddler(1000 + k)
    return [threading.Thread(target=call, args=(s,)) for s in range(workers)]


FIRST_CALLS = textwrap.dedent("""
    import threading
    import numpy as np
    import _tavrin
    barrier = threading.Barrier(8)
    results = [None] * 8
    def first_call(i):
        barrier.wait()
        results[i] = _tavrin.cast_array(np.arange(i, i + 5, dtype=np.float64), target_dtype="int8",
                                        rounding_mode="nearest-even")
    threads = [threading.Thread(target=first_call, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, r in enumerate(results):
        assert r is not None and r.dtype == np.int8 and r.tolist() == list(range(i, i + 5)), (i, r)
""")


def first_calls(stop):
    def run():
        while not stop.is_set():
            result = subprocess.run([sys.executable, "-c", FIRST_CALLS], capture_output=True, text=True, timeout=120,
                                    check=False)
            if result.returncode != 0:
                fail("first calls", result.stderr[-2000:])
            count("first-call processes")

    return [threading.Thread(target=run)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=30.0)
    args = parser.parse_args()
    faulthandler.enable()
    faulthandler.dump_traceback_later(args.seconds + 120, exit=True)
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"thread stress for {args.seconds:g} s, {sys.version.split()[0]}, GIL {'on' if gil else 'off'}, "
          f"numpy {np.__version__}")
    stop = threading.Event()
    threads = shared_maps(stop) + shared_outputs(stop) + meddling_maps(stop) + first_calls(stop)
    for t in threads:
        t.start()
    time.sleep(args.seconds)
    stop.set()
    for t in threads:
        t.join()
    for what, n in sorted(counts.items()):
        print(f"  {what}: {n}")
    for f in failures:
        print("FAILED", f)
    missing = [w for w in ("shared-map calls", "shared-out calls", "meddling-map calls", "first-call processes")
               if not counts[w]]
    if missing:
        print("FAILED: nothing ran for", ", ".join(missing))
    return 1 if failures or missing else 0


if __name__ == "__main__":
    sys.exit(main())
