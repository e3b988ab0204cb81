"""Times _tavrin against NumPy's unchecked casts, side by side in one process.

    python bench/run.py [--quick] [--sections T,G1,...] [--out PATH] [--png PATH]
                        [--png-recodes PATH] [--png-axes PATH] [--levels NAME=PATH ...]
    python bench/run.py --compare OLD.json NEW.json

Sections:
  T   throughput (GB/s, bytes read + written) against size, with a byte copy as the ceiling
  G1  every pair x rounding mode, no map: cast_array_into vs np.copyto(out, a, casting="unsafe")
  G2  large arrays: cast_array vs astype for every cell; the clamp pairs vs a byte copy
  G3  scalar maps: no match by key placement (1..10^5 entries), 1 % hits, NaN -> 0 on 1 % NaNs,
      recodes (1-100 % hits, vs np.take, pandas replace and polars replace_strict if importable),
      keys and layouts that once made calls slow; vs NumPy isin + where and polars replace;
      the cost per key of reading a map given as a dict, a list of tuples or a (k, 2) array
  G4  the float16 cells of G1
  G5  output creation: cast_array vs cast_array_into (and astype vs np.copyto)
  G6  small calls (1 and 1000 elements): cast_array vs astype, cast_array_into vs np.copyto
  A   pyarrow.compute.cast(safe=True), when pyarrow is importable
  F   float -> integer pairs x rounding mode on data axes (small values, the target's whole
      range, 64-bit targets from 2^50, 1 % and 50 % beyond the range under clamp and wrap):
      cast_array_into vs np.copyto(out, a, casting="unsafe"); per axis the worst cell and
      the geometric mean; with --levels, each other build's time over the installed one's

Every cell is timed with its candidates in turn (A B A B ...), the garbage collector off;
each sample repeats a call until it takes about --sample-ms. Ratios are ratios of medians
(ours / reference; above 1 is slower); "range" is the min-max of the per-round ratios.
Needs only the installed module and NumPy; draws the PNG if matplotlib is importable.
"""

import argparse
import gc
import itertools
import json
import math
import os
import platform
import statistics
import struct
import time

import numpy as np

import _tavrin
from _tavrin import cast_array, cast_array_into

TYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
         "float16", "float32", "float64"]
SHORT = {"int8": "i8", "int16": "i16", "int32": "i32", "int64": "i64", "uint8": "u8",
         "uint16": "u16", "uint32": "u32", "uint64": "u64", "float16": "f16", "float32": "f32",
         "float64": "f64"}
MODES = ["nearest-even", "towards-zero", "towards-positive", "towards-negative", "nearest-away"]
NE = "nearest-even"
ALL_PAIRS = [(s, t) for s in TYPES for t in TYPES]
QUICK_PAIRS = [("float64", "float32"), ("float64", "int32"), ("float32", "float16"),
               ("int16", "int8"), ("int8", "uint8"), ("float64", "uint8"),
               ("int32", "float32"), ("float16", "float64")]
# (source, target, out_of_range_mode)
THROUGHPUT_PAIRS = [("float64", "uint8", "clamp"), ("float64", "int32", None),
                    ("float64", "float32", None), ("float32", "float16", None),
                    ("int16", "int8", None)]
CLAMP_PAIRS = [("float32", "uint8"), ("float64", "uint8"), ("float64", "int32")]
CREATION_PAIRS = [("float64", "float32", None), ("float64", "int32", None),
                  ("float64", "uint8", "clamp"), ("int16", "int8", None),
                  ("float32", "float16", None)]
SMALL_PAIRS = [("int8", "int16", None), ("int32", "int8", "clamp"), ("int64", "float64", None),
               ("float64", "float32", None), ("float32", "float16", None),
               ("float64", "uint8", "clamp"), ("float64", "int32", "clamp"),
               ("float64", "int64", None)]
ARROW_PAIRS = [("float64", "int32"), ("int32", "int8"), ("int64", "float64"),
               ("float64", "float32")]
FLOAT_SOURCES = ["float16", "float32", "float64"]
INT_TARGETS = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
F_PAIRS = [(s, t) for s in FLOAT_SOURCES for t in INT_TARGETS]
F_QUICK_PAIRS = [("float32", "int8"), ("float64", "int32"), ("float64", "uint32"),
                 ("float16", "uint16"), ("float32", "int64"), ("float64", "uint64")]
# (name, what, out-of-range mode, share beyond the range); "big" runs each of its modes.
F_AXES = [("small", "uniform in [0, 100)", None, 0.0),
          ("range", "uniform over the target's range (as far as the source reaches)", None, 0.0),
          ("big", "64-bit targets, |x| log-uniform in [2^50, limit], all in range",
           (None, "clamp", "wrap"), 0.0),
          ("clamp 1%", "'range' with 1 % beyond it", "clamp", 0.01),
          ("clamp 50%", "'range' with 50 % beyond it", "clamp", 0.5),
          ("wrap 1%", "'range' with 1 % beyond it", "wrap", 0.01),
          ("wrap 50%", "'range' with 50 % beyond it", "wrap", 0.5)]
F_MODE_TEXT = {"nearest-even": "n-even", "towards-zero": "t-zero", "towards-positive": "t-pos",
               "towards-negative": "t-neg", "nearest-away": "n-away"}

FULL = dict(pairs=ALL_PAIRS, sizes=[10**3, 10**4, 10**5, 10**6, 10**7], n1=10**6, n2=10**7,
            n3=10**6, map_sizes=[1, 4, 16, 1000, 10**5], map_reps=21, reps=9, big_reps=5,
            sample_ms=5.0, fold_sizes=[1000, 10**4, 3 * 10**4], colliding_size=10**5,
            recode_shares=(1.0, 0.5, 0.01), offset_keys=(10**6, 10**5),
            read_sizes=[10**3, 10**5, 10**6], f_n=10**6, f_modes=MODES, f_pairs=F_PAIRS)
QUICK = dict(pairs=QUICK_PAIRS, sizes=[10**3, 10**4, 10**5], n1=10**5, n2=10**6,
             n3=10**5, map_sizes=[1, 16, 1000], map_reps=5, reps=5, big_reps=3, sample_ms=2.0,
             fold_sizes=[1000], colliding_size=10**4, recode_shares=(1.0,),
             offset_keys=(10**4, 10**4), read_sizes=[10**3, 10**4], f_n=1 << 18, f_modes=MODES[:2],
             f_pairs=F_QUICK_PAIRS)


# --- timing -------------------------------------------------------------------------------

def timer(stmt, **names):
    """A function that runs stmt `number` times and returns the elapsed ns; compiled like
    timeit's loop, so the call is made as a caller writes it, without a wrapper."""
    code = (f"def run(_number):\n    _loop = _repeat(None, _number)\n    _start = _clock()\n"
            f"    for _ in _loop:\n        {stmt}\n    return _clock() - _start\n")
    scope = dict(names, _repeat=itertools.repeat, _clock=time.perf_counter_ns, np=np,
                 cast_array=cast_array, cast_array_into=cast_array_into)
    exec(code, scope)
    return scope["run"]


def measure(calls, reps, sample_ms, max_seconds=3.0):
    """Samples (ns per call) of each timer, taken in turn, `reps` rounds."""
    target = sample_ms * 1e6
    numbers, round_ns = [], 0.0
    for call in calls:
        call(1)  # warm-up
        number = 1
        while True:
            elapsed = call(number)
            if elapsed >= target / 4 or number >= 1 << 20:
                break
            number *= 4
        numbers.append(max(1, round(number * target / max(elapsed, 1))))
        round_ns += numbers[-1] * elapsed / number
    reps = max(3, min(reps, int(max_seconds * 1e9 / max(round_ns, 1))))
    samples = [[] for _ in calls]
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(reps):
            for call, number, out in zip(calls, numbers, samples):
                out.append(call(number) / number)
    finally:
        if was_enabled:
            gc.enable()
    return samples


def stat(samples):
    return {"median": statistics.median(samples), "min": min(samples), "max": max(samples)}


def ratio(ours, ref):
    per_round = [a / b for a, b in zip(ours, ref)]
    return {"ratio": statistics.median(ours) / statistics.median(ref),
            "range": [min(per_round), max(per_round)]}


def geomean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else float("nan")


# --- data ---------------------------------------------------------------------------------

def values(dtype, n, rng, lo=0, hi=100):
    """n values of dtype in [lo, hi): integers for integer types."""
    if np.dtype(dtype).kind == "f":
        return rng.uniform(lo, hi, n).astype(dtype)
    return rng.integers(lo, hi, n).astype(dtype)


def traffic(source, target, n):
    return n * (np.dtype(source).itemsize + np.dtype(target).itemsize)


def byte_copy(nbytes):
    """A copy of nbytes / 2 bytes: nbytes read plus written, the bandwidth floor."""
    half = max(1, nbytes // 2)
    return timer("np.copyto(dst, src)", src=np.ones(half, np.uint8), dst=np.empty(half, np.uint8))


def _options(oor, entries):
    return ((", out_of_range_mode=oor" if oor else "") +
            (", scalar_map_entries=entries" if entries is not None else ""))


def ours_into(a, out, mode, oor=None, entries=None):
    return timer(f"cast_array_into(a, out, rounding_mode=mode{_options(oor, entries)})",
                 a=a, out=out, mode=mode, oor=oor, entries=entries)


def ours_new(a, target, mode, oor=None, entries=None):
    return timer(f"cast_array(a, target_dtype=target, rounding_mode=mode{_options(oor, entries)})",
                 a=a, target=target, mode=mode, oor=oor, entries=entries)


def level_into(module, a, out, mode, oor=None):
    """ours_into through another build of the module (see --levels)."""
    return timer(f"_into(a, out, rounding_mode=mode{_options(oor, None)})",
                 _into=module.cast_array_into, a=a, out=out, mode=mode, oor=oor)


def load_levels(specs):
    """{name: module} of NAME=PATH specs, PATH a build's _tavrin extension file or its folder,
    each loaded beside the installed module."""
    import glob
    import importlib.machinery
    import importlib.util
    levels = {}
    for spec in specs:
        name, _, path = spec.partition("=")
        files = [path] if os.path.isfile(path) else glob.glob(os.path.join(path, "_tavrin*.so"))
        if not name or len(files) != 1:
            raise SystemExit(f"--levels {spec}: expected NAME=PATH to one _tavrin extension file")
        loader = importlib.machinery.ExtensionFileLoader("_tavrin", files[0])
        module = importlib.util.module_from_spec(
            importlib.util.spec_from_file_location("_tavrin", files[0], loader=loader))
        loader.exec_module(module)
        levels[name] = module
        print(f"level '{name}': {files[0]}, dispatch {module._dispatch_level()}")
    return levels


def numpy_into(a, out):
    return timer("np.copyto(out, a, casting='unsafe')", a=a, out=out)


def astype(a, target):
    return timer("a.astype(target)", a=a, target=target)


def ms(ns):
    return f"{ns / 1e6:8.3f}"


def rng_text(r):
    return f"{r['range'][0]:.2f}-{r['range'][1]:.2f}"


# --- sections -----------------------------------------------------------------------------

def section_throughput(cfg, rng):
    print("\n== T: throughput, cast_array_into vs np.copyto(unsafe) vs byte copy of the same "
          "traffic (GB/s = (bytes read + written) / time) ==")
    print(f"{'pair':<22}{'n':>10}{'ours GB/s':>11}{'numpy GB/s':>12}{'copy GB/s':>11}"
          f"{'ours/numpy':>12}")
    rows = []
    for source, target, oor in THROUGHPUT_PAIRS:
        for n in cfg["sizes"]:
            a, out = values(source, n, rng), np.empty(n, target)
            nbytes = traffic(source, target, n)
            s = measure([ours_into(a, out, NE, oor), numpy_into(a, out), byte_copy(nbytes)],
                        cfg["reps"], cfg["sample_ms"])
            gbs = [nbytes / statistics.median(x) for x in s]
            r = ratio(s[0], s[1])
            rows.append({"pair": f"{source}->{target}", "out_of_range_mode": oor, "n": n,
                         "bytes": nbytes, "ours_ns": stat(s[0]), "numpy_ns": stat(s[1]),
                         "copy_ns": stat(s[2]), "ours_gbs": gbs[0], "numpy_gbs": gbs[1],
                         "copy_gbs": gbs[2], **r})
            label = f"{source}->{target}" + (f" {oor}" if oor else "")
            print(f"{label:<22}{n:>10}{gbs[0]:>11.2f}{gbs[1]:>12.2f}{gbs[2]:>11.2f}"
                  f"{r['ratio']:>12.2f}")
    return {"rows": rows}


def print_matrix(title, cells, mode):
    print(f"\n{title} [{mode}] (rows: source, columns: target)")
    print("     " + "".join(f"{SHORT[t]:>6}" for t in TYPES))
    for s in TYPES:
        line = "".join(f"{cells[f'{s}->{t}'][mode]['ratio']:>6.2f}" if f"{s}->{t}" in cells
                       else f"{'':>6}" for t in TYPES)
        print(f"{SHORT[s]:>5}{line}")


def summarize_cells(cells, limit, ours_key, ref_key):
    flat = [(pair, mode, c) for pair, by_mode in cells.items() for mode, c in by_mode.items()]
    ratios = [c["ratio"] for _, _, c in flat]
    worst = sorted(flat, key=lambda x: -x[2]["ratio"])[:15]
    by_mode = {m: geomean([c["ratio"] for _, mode, c in flat if mode == m]) for m in MODES}
    summary = {"cells": len(flat), "geomean": geomean(ratios), "geomean_by_mode": by_mode,
               f"over_{limit}": sum(r > limit for r in ratios),
               "over_1": sum(r > 1 for r in ratios),
               "worst": [{"pair": p, "mode": m, "ratio": c["ratio"]} for p, m, c in worst]}
    print(f"\ncells {summary['cells']}, geometric mean {summary['geomean']:.3f}x, "
          f"> {limit}x: {summary[f'over_{limit}']}, > 1x: {summary['over_1']}\n"
          "geometric mean by mode: " + ", ".join(f"{m} {g:.3f}x" for m, g in by_mode.items()))
    print(f"worst 15 (ms median [min-max]):\n{'pair':<20}{'mode':<18}{ours_key:>26}"
          f"{ref_key:>26}{'ratio':>8}{'range':>13}")
    for pair, mode, c in worst:
        o, r = c["ours_ns"], c["ref_ns"]
        print(f"{pair:<20}{mode:<18}{ms(o['median'])} [{ms(o['min'])}-{ms(o['max'])}]"
              f"{ms(r['median'])} [{ms(r['min'])}-{ms(r['max'])}]{c['ratio']:>8.2f}"
              f"{rng_text(c):>13}")
    return summary


def mode_cells(pairs, make, cfg, rng, n, reps):
    """For each pair: a reference call and one call per rounding mode, timed in turn."""
    cells, by_source = {}, {}
    for source, target in pairs:
        by_source.setdefault(source, []).append(target)
    for source, targets in by_source.items():
        a = values(source, n, rng)
        for target in targets:
            ref, calls = make(a, target)
            s = measure([ref] + calls, reps, cfg["sample_ms"])
            cells[f"{source}->{target}"] = {
                m: {"ours_ns": stat(x), "ref_ns": stat(s[0]), **ratio(x, s[0])}
                for m, x in zip(MODES, s[1:])}
        del a
    return cells


def section_g1(cfg, rng, pairs=None):
    n = cfg["n1"]
    print(f"\n== G1: cast_array_into(a, out, rounding_mode=m) vs np.copyto(out, a, "
          f"casting='unsafe'), no map, n = {n}, values in [0, 100) ==")

    def make(a, target):
        out = np.empty(n, target)
        return numpy_into(a, out), [ours_into(a, out, m) for m in MODES]

    cells = mode_cells(pairs or cfg["pairs"], make, cfg, rng, n, cfg["reps"])
    for m in MODES:
        print_matrix("ratio cast_array_into / np.copyto", cells, m)
    return {"n": n, "cells": cells,
            "summary": summarize_cells(cells, 1.3, "cast_array_into", "np.copyto")}


def section_g2(cfg, rng):
    n = cfg["n2"]
    print(f"\n== G2: cast_array(a, T, m) vs a.astype(T), n = {n}, values in [0, 100) ==")

    def make(a, target):
        return astype(a, target), [ours_new(a, target, m) for m in MODES]

    cells = mode_cells(cfg["pairs"], make, cfg, rng, n, cfg["big_reps"])
    for m in MODES:
        print_matrix("ratio cast_array / astype", cells, m)
    result = {"n": n, "cells": cells,
              "summary": summarize_cells(cells, 1.1, "cast_array", "astype")}

    print(f"\nclamp pairs, n = {n}, values spread 25 % beyond the target range on each side;"
          "\n'copy' = np.copyto of (bytes read + bytes written) / 2 bytes into a preallocated "
          "buffer\n(reads and writes as many bytes as the cast: the bandwidth floor)")
    print(f"{'pair':<18}{'mode':<18}{'copy ms':>9}{'astype':>9}{'cast_array':>11}{'/copy':>7}"
          f"{'into':>9}{'/copy':>7}{'range':>11}")
    clamp = []
    modes = MODES[:4]
    for source, target in CLAMP_PAIRS:
        info = np.iinfo(target)
        span = int(info.max) - int(info.min)
        a = values(source, n, rng, info.min - span / 4, info.max + span / 4)
        out = np.empty(n, target)
        calls = [byte_copy(traffic(source, target, n)), astype(a, target)]
        calls += [ours_new(a, target, m, "clamp") for m in modes]
        calls += [ours_into(a, out, m, "clamp") for m in modes]
        s = measure(calls, cfg["big_reps"], cfg["sample_ms"])
        for i, m in enumerate(modes):
            new, into = s[2 + i], s[2 + len(modes) + i]
            row = {"pair": f"{source}->{target}", "mode": m, "copy_ns": stat(s[0]),
                   "astype_ns": stat(s[1]), "cast_array_ns": stat(new), "into_ns": stat(into),
                   "cast_array_vs_copy": ratio(new, s[0]), "into_vs_copy": ratio(into, s[0])}
            clamp.append(row)
            print(f"{row['pair']:<18}{m:<18}{ms(row['copy_ns']['median']):>9}"
                  f"{ms(row['astype_ns']['median']):>9}{ms(row['cast_array_ns']['median']):>11}"
                  f"{row['cast_array_vs_copy']['ratio']:>7.2f}{ms(row['into_ns']['median']):>9}"
                  f"{row['into_vs_copy']['ratio']:>7.2f}{rng_text(row['into_vs_copy']):>11}")
    result["clamp"] = clamp
    return result


# --- G3: scalar maps ----------------------------------------------------------------------

def named_measure(calls, cfg, reps=None, max_seconds=4.0):
    """measure() over a dict of timers: the samples by the same names."""
    samples = measure(list(calls.values()), reps or cfg["reps"], cfg["sample_ms"], max_seconds)
    return dict(zip(calls, samples))


def ratio_less(ours, base, ref):
    """(median(ours) - median(base)) / median(ref), and the range of the per-round values."""
    less = statistics.median(ours) - statistics.median(base)
    return {"ratio": less / statistics.median(ref),
            "range": ratio([a - b for a, b in zip(ours, base)], ref)["range"]}


def label(source, target, oor=None, place=None, short=False):
    name = (lambda t: SHORT[t]) if short else (lambda t: t)
    return (f"{name(source)}->{name(target)}" + (f" {oor}" if oor else "")
            + (f" ({place})" if place else ""))


def rx(r):
    """A ratio in 7 characters."""
    return f"{r:6.2f}x" if r < 10 else f"{r:6.1f}x" if r < 100 else f"{r:6.0f}x"


def first_key(source, place, start, step):
    """(a) on an unsigned source starts at 10^6 instead."""
    return (10**6, 1) if place == "a" and np.dtype(source).kind == "u" else (start, step)


def key_text(source, place, start, step):
    start, step = first_key(source, place, start, step)
    text = f"{start}{'+' if step > 0 else '-'}{abs(step) if abs(step) != 1 else ''}i"
    return "NaN," + text if place == "e" else text


def miss_data(source, target, place, n, rng):
    """Whole numbers in [0, 100); for (d) even numbers in [0, 200), below the target's max."""
    if place != "d":
        return values(source, n, rng).round().astype(source)
    hi = min(200, int(np.iinfo(target).max) + 1 if np.dtype(target).kind in "iu" else 200)
    return (2 * rng.integers(0, hi // 2, n)).astype(source)


def miss_keys(source, place, start, step, k, data):
    """Up to k distinct keys start + step * i of the source's type that are not in data
    (fewer when the type holds fewer); (e) puts NaN first."""
    if place == "e":
        return [math.nan] + (miss_keys(source, "b", start, step, k - 1, data) if k > 1 else [])
    dt = np.dtype(source)
    start, step = first_key(source, place, start, step)
    keys = start + step * np.arange(k, dtype=np.int64)
    if dt.kind in "iu":
        lo, hi = int(np.iinfo(dt).min), int(np.iinfo(dt).max)
        if place == "a":  # wrapped into the source's range
            keys = (keys - lo) % (hi - lo + 1) + lo
        keys = keys[(keys >= lo) & (keys <= hi)]
    keys = keys.astype(dt)
    keys = keys[np.sort(np.unique(keys, return_index=True)[1])]
    return keys[~np.isin(keys, data)].tolist()


def polars_type(pl, target):
    kind = {"i": "Int", "u": "UInt", "f": "Float"}[np.dtype(target).kind]
    return getattr(pl, f"{kind}{np.dtype(target).itemsize * 8}", None)


def alternatives(pl, a, entries, target):
    """Timers for what a caller writes instead, with the result each gives once."""
    keys = [k for k, _ in entries]
    targets = [t for _, t in entries]
    found = {}
    pl_type = polars_type(pl, target) if pl else None
    if pl_type is not None:
        s = pl.Series(a)  # zero-copy for a contiguous NumPy array without nulls
        stmt = "s.replace(keys, targets).cast(T)"
        found["polars"] = (timer(stmt, s=s, keys=keys, targets=targets, T=pl_type),
                           lambda: s.replace(keys, targets).cast(pl_type).to_numpy())
    order = np.argsort(np.array(keys, a.dtype), kind="stable")
    sk, st = np.array(keys, a.dtype)[order], np.array(targets, target)[order]
    if (st == st[0]).all():
        stmt = "np.where(np.isin(a, sk), t0, a).astype(T)"
    else:
        stmt = "np.where(np.isin(a, sk), st[np.searchsorted(sk, a).clip(max=last)], a).astype(T)"
    names = dict(a=a, sk=sk, st=st, t0=targets[0], last=len(sk) - 1, T=np.dtype(target))
    found["numpy"] = (timer(stmt, **names), lambda: eval(stmt, {"np": np}, names))
    return found


def add_alternatives(calls, checks, pl, a, entries, target, k):
    for name, (call, result) in alternatives(pl, a, entries, target).items():
        calls[name, k] = call
        checks[name, k] = result


def check_results(checks, a, target, oor, maps, where):
    """Each alternative must give our result; a note (and False in the JSON) if not."""
    ok = {}
    for (name, k), result in checks.items():
        ours = cast_array(a, target_dtype=target, rounding_mode=NE, out_of_range_mode=oor,
                          scalar_map_entries=maps[k])
        ok[name, k] = bool(np.array_equal(result(), ours))
        if not ok[name, k]:
            print(f"note: {name} differs from cast_array for {where}, {k} entries")
    return ok


def alt_cells(s, ok, k, ours):
    cell = {}
    for name in ("polars", "numpy"):
        if (name, k) in s:
            cell[f"{name}_ns"] = stat(s[name, k])
            cell[f"vs_{name}"] = ratio(ours, s[name, k])
            cell[f"{name}_same_result"] = ok[name, k]
    return cell


# Nothing matches. placement: (a) far from the data, (b) beyond the target's range,
# (c) between the data's whole numbers, (d) odd keys, even data, (e) NaN plus (b)
# (source, target, out_of_range_mode, placement, first key, key step, with the alternatives)
MISS_ROWS = [
    ("float64", "int32", None, "a", -1000, -1, False),
    ("float64", "int32", None, "c", 0.25, 1, True),
    ("float64", "int32", None, "d", 1, 2, True),
    ("float64", "uint8", "clamp", "b", 10**6, 1, False),
    ("float64", "uint8", "clamp", "e", -1, -1, False),
    ("int32", "uint8", "clamp", "b", -1, -1, False),
    ("int32", "int8", None, "d", 1, 2, True),
    ("uint16", "uint8", "clamp", "b", 300, 1, False),
    ("float32", "float16", None, "c", 0.25, 1, False),
    ("float32", "float16", None, "d", 1, 2, False),
]
ALT_SIZES = (16, 1000)
PARSE_SIZE = 10**4  # from this size on, the 1-element call is subtracted
# 1 % of the elements hit a 16-entry map: (source, target, out_of_range_mode, placement,
# first key, key step)
HIT_ROWS = [("float64", "int32", None, "c", 0.25, 1), ("int32", "int8", None, "d", 1, 2)]
NAN_ROWS = [("float64", "int32", "clamp"), ("float64", "uint8", "clamp")]
# Recodes: (source, target, out_of_range_mode, key counts); shares of elements that hit
RECODE_ROWS = [("uint8", "float32", None, (1, 200)), ("int32", "int8", None, (1, 16, 1000)),
               ("float64", "int32", None, (1, 16, 1000)),
               ("uint16", "uint8", "clamp", (1, 16, 1000))]


def miss_row(cfg, row, rng, pl):
    source, target, oor, place, start, step, with_alt = row
    n, sizes = cfg["n3"], cfg["map_sizes"]
    a, out = miss_data(source, target, place, n, rng), np.empty(n, target)
    maps = {k: [(x, 0) for x in miss_keys(source, place, start, step, k, a)] for k in sizes}
    calls = {"none": ours_into(a, out, NE, oor)}
    calls.update({k: ours_into(a, out, NE, oor, m) for k, m in maps.items()})
    calls.update({("one", k): ours_into(a[:1], out[:1], NE, oor, maps[k])
                  for k in sizes if k >= PARSE_SIZE})
    checks = {}
    for k in (k for k in ALT_SIZES if with_alt and k in sizes):
        add_alternatives(calls, checks, pl, a, maps[k], target, k)
    ok = check_results(checks, a, target, oor, maps, label(source, target, oor, place))
    s = named_measure(calls, cfg, cfg["map_reps"], max_seconds=6.0)
    cells = {}
    for k in sizes:
        cell = {"entries": len(maps[k]), "ns": stat(s[k])}
        if ("one", k) in s:
            cell.update(one_ns=stat(s["one", k]), raw_ratio=ratio(s[k], s["none"])["ratio"],
                        **ratio_less(s[k], s["one", k], s["none"]))
        else:
            cell.update(ratio(s[k], s["none"]))
        cells[k] = {**cell, **alt_cells(s, ok, k, s[k])}
    return {"pair": label(source, target), "out_of_range_mode": oor, "placement": place,
            "keys": key_text(source, place, start, step), "none_ns": stat(s["none"]), "maps": cells}


def print_miss(rows, sizes):
    big = [k for k in sizes if k >= PARSE_SIZE]
    print(f"{'row':<18}{'keys':<11}{'no map':>8}" + "".join(f"{k:>16}" for k in sizes)
          + "".join(f"{f'1-el {k}':>12}" for k in big))
    capped = False
    for name, row in rows.items():
        line = f"{name:<18}{row['keys']:<11}{ms(row['none_ns']['median']):>8}"
        for k in sizes:
            c = row["maps"][k]
            mark = "*" if c["entries"] < k else " "
            capped |= c["entries"] < k
            line += f"{ms(c['ns']['median'])}{rx(c['ratio'])}{mark}"
        line += "".join(f"{ms(row['maps'][k]['one_ns']['median']):>12}" for k in big)
        print(line)
    if capped:
        print("* fewer entries: the source type holds fewer such keys (the JSON has the count)")


def sparse_row(cfg, source, target, oor, clean, hit, entries, ref, pipeline=None):
    """The map on data with a few hits, on the data without, and the map-less call on ref."""
    out = np.empty(len(clean), target)
    calls = {"none": ours_into(ref, out, NE, oor), "map": ours_into(hit, out, NE, oor, entries),
             "clean": ours_into(clean, out, NE, oor, entries)}
    if pipeline:
        calls["pipeline"] = pipeline
    s = named_measure(calls, cfg)
    row = {"pair": label(source, target), "out_of_range_mode": oor, "entries": len(entries),
           "none_ns": stat(s["none"]), "map_ns": stat(s["map"]), "map_clean_ns": stat(s["clean"]),
           **ratio(s["map"], s["none"]), "clean": ratio(s["clean"], s["none"])}
    if pipeline:
        row.update(pipeline_ns=stat(s["pipeline"]), vs_pipeline=ratio(s["map"], s["pipeline"]))
    return row


def with_hits(clean, hits, rng):
    """clean with 1 % of its elements, at random positions, set to random choices of hits."""
    hit = clean.copy()
    spots = rng.choice(len(clean), len(clean) // 100, replace=False)
    hit[spots] = rng.choice(np.array(hits, clean.dtype), len(spots))
    return hit


def hit_rows(cfg, rng):
    rows = {}
    for source, target, oor, place, start, step in HIT_ROWS:
        clean = miss_data(source, target, place, cfg["n3"], rng)
        keys = miss_keys(source, place, start, step, 16, clean)
        hit = with_hits(clean, keys, rng)
        rows[label(source, target, oor, place, short=True)] = sparse_row(
            cfg, source, target, oor, clean, hit, [(x, 0) for x in keys], hit)
    return rows


def nan_rows(cfg, rng):
    rows = {}
    for source, target, oor in NAN_ROWS:
        clean = values(source, cfg["n3"], rng)
        hit = with_hits(clean, [math.nan], rng)
        info = np.iinfo(target)
        # what a caller writes by hand with NumPy
        pipeline = timer("np.where(np.isnan(a), 0, np.clip(np.rint(a), lo, hi)).astype(T)",
                         a=hit, lo=info.min, hi=info.max, T=np.dtype(target))
        rows[label(source, target, oor, short=True)] = sparse_row(
            cfg, source, target, oor, clean, hit, [(math.nan, 0)], clean, pipeline)
    return rows


def print_sparse(rows, title):
    print(f"\n{title}\n{'row':<18}{'no map':>8}{'map':>9}{'ratio':>8}{'range':>13}"
          f"{'no hits':>9}{'ratio':>8}{'pipeline':>10}{'map/pipe':>9}")
    for name, r in rows.items():
        line = (f"{name:<18}{ms(r['none_ns']['median'])}{ms(r['map_ns']['median']):>9}"
                f"{rx(r['ratio']):>8}{rng_text(r):>13}{ms(r['map_clean_ns']['median']):>9}"
                f"{rx(r['clean']['ratio']):>8}")
        if "pipeline_ns" in r:
            line += f"{ms(r['pipeline_ns']['median']):>10}{r['vs_pipeline']['ratio']:>9.2f}"
        print(line)


def recode_keys(source, k):
    """k distinct keys of the source type, beyond [0, 50): from 100 on (float sources at
    100.5 + i), or the top k values of a narrow type."""
    dt = np.dtype(source)
    if dt.kind == "f":
        return (100.5 + np.arange(k)).astype(dt)
    start = min(100, int(np.iinfo(dt).max) + 1 - k)
    return (start + np.arange(k)).astype(dt)


def recode_data(source, keys, share, n, rng):
    """n elements: each a key with probability `share` (uniform over the keys), else a whole
    number in [0, 50); each element's key index (len(keys) for the others); and the same
    data with whole numbers in place of the keys (for the map-less call)."""
    hit = rng.random(n) < share
    idx = np.where(hit, rng.integers(0, len(keys), n), len(keys)).astype(np.intp)
    clean = rng.integers(0, 50, n).astype(source)
    return np.where(hit, keys[np.minimum(idx, len(keys) - 1)], clean).astype(source), idx, clean


def recode_targets(target, k):
    """Key i -> i % 100 (plus 0.5 for float targets)."""
    t = np.arange(k) % 100
    return (t + 0.5 if np.dtype(target).kind == "f" else t).astype(target)


def recode_cell(cfg, source, target, oor, k, share, rng, pl, pd):
    n = cfg["n3"]
    keys, targets = recode_keys(source, k), recode_targets(target, k)
    a, idx, clean = recode_data(source, keys, share, n, rng)
    entries = list(zip(keys.tolist(), targets.tolist()))
    out = np.empty(n, target)
    plain = cast_array(clean, target_dtype=target, rounding_mode=NE, out_of_range_mode=oor)
    # take: a table of the targets and one row for the others (the speed of a lookup table)
    table = np.append(targets, plain[:1])
    calls = {"map": ours_into(a, out, NE, oor, entries), "none": ours_into(clean, out, NE, oor),
             "take": timer("np.take(table, idx)", table=table, idx=idx)}
    checks = {}
    if pd is not None:
        ps, d = pd.Series(a), dict(entries)
        calls["pandas"] = timer("s.replace(d).to_numpy(dtype=T)", s=ps, d=d, T=np.dtype(target))
        checks["pandas"] = lambda: ps.replace(d).to_numpy(dtype=np.dtype(target))
    pl_type = polars_type(pl, target) if pl else None
    if pl_type is not None:
        ls, default = pl.Series(a), pl.Series(plain)
        kl, tl = keys.tolist(), targets.tolist()
        stmt = "s.replace_strict(keys, targets, default=default, return_dtype=T)"
        calls["polars"] = timer(stmt, s=ls, keys=kl, targets=tl, default=default, T=pl_type)
        checks["polars"] = lambda: ls.replace_strict(kl, tl, default=default,
                                                     return_dtype=pl_type).to_numpy()
    ours = cast_array(a, target_dtype=target, rounding_mode=NE, out_of_range_mode=oor,
                      scalar_map_entries=entries)
    same = {name: bool(np.array_equal(result(), ours)) for name, result in checks.items()}
    for name, ok in same.items():
        if not ok:
            print(f"note: {name} differs from cast_array for {label(source, target, oor)}, "
                  f"{k} keys, {share:.0%} hits")
    s = named_measure(calls, cfg)
    cell = {"entries": k, "share": share, "ns_per_element": statistics.median(s["map"]) / n,
            "ns": stat(s["map"]), "none_ns": stat(s["none"]), "take_ns": stat(s["take"]),
            "vs_none": ratio(s["map"], s["none"]), "vs_take": ratio(s["map"], s["take"])}
    for name in ("pandas", "polars"):
        if name in s:
            cell.update({f"{name}_ns": stat(s[name]), f"vs_{name}": ratio(s["map"], s[name]),
                         f"{name}_same_result": same[name]})
    return cell


def recode_rows(cfg, rng, pl, pd):
    rows = {}
    for source, target, oor, counts in RECODE_ROWS:
        rows[label(source, target, oor, short=True)] = [
            recode_cell(cfg, source, target, oor, k, share, rng, pl, pd)
            for k in counts for share in cfg["recode_shares"]]
    return rows


def print_recodes(rows, n):
    def per_el(c, key):
        return f"{c[key]['median'] / n:>8.2f}" if key in c else f"{'-':>8}"
    print(f"{'row':<16}{'keys':>6}{'hits':>6}{'ours':>8}{'no map':>8}{'/no map':>9}{'take':>8}"
          f"{'/take':>8}{'range':>11}{'pandas':>8}{'polars':>8}{'/polars':>9}")
    for name, cells in rows.items():
        for c in cells:
            pol = f"{rx(c['vs_polars']['ratio']):>9}" if "vs_polars" in c else f"{'-':>9}"
            print(f"{name:<16}{c['entries']:>6}{c['share']:>6.0%}{c['ns_per_element']:>8.2f}"
                  f"{per_el(c, 'none_ns')}{rx(c['vs_none']['ratio']):>9}{per_el(c, 'take_ns')}"
                  f"{rx(c['vs_take']['ratio']):>8}{rng_text(c['vs_take']):>11}"
                  f"{per_el(c, 'pandas_ns')}{per_el(c, 'polars_ns')}{pol}")


def print_alternatives(miss):
    print(f"{'row':<24}{'entries':>8}{'ours':>9}{'polars':>9}{'ours/pl':>8}{'range':>13}"
          f"{'numpy':>9}{'ours/np':>8}{'range':>13}")
    cells = [(name, k, c) for name, row in miss.items() for k, c in row["maps"].items()]
    for name, k, c in cells:
        if "numpy_ns" not in c:
            continue
        line = f"{name:<24}{k:>8}{ms(c['ns']['median'])}"
        line += (f"{ms(c['polars_ns']['median']):>9}{rx(c['vs_polars']['ratio']):>8}"
                 f"{rng_text(c['vs_polars']):>13}" if "polars_ns" in c else f"{'-':>9}{'':>21}")
        print(line + f"{ms(c['numpy_ns']['median']):>9}{rx(c['vs_numpy']['ratio']):>8}"
              f"{rng_text(c['vs_numpy']):>13}")


def unaligned(a, offset):
    """A copy of a whose data lie `offset` bytes past an aligned address."""
    buf = np.zeros(a.nbytes + 64, np.uint8)
    start = (-buf.ctypes.data) % 64 + offset
    view = buf[start:start + a.nbytes].view(a.dtype)
    view[...] = a
    return view


def fold_keys(k, rng, shared):
    """k distinct int64 keys beyond int32's range: random, or (h << 32) | (h ^ c) for random
    h and one c, whose two 32-bit halves XOR to c."""
    # (the same draw as choosing from np.arange(1, 1 << 30) without building that array)
    h = rng.choice((1 << 30) - 1, k, replace=False) + 1
    return (h << 32) | (h ^ 12345) if shared else (h << 32) | rng.integers(0, 1 << 31, k)


def colliding_keys(k):
    """k distinct int32 keys that all fall on the first home slots of the map index's first
    hash (core/src/map/index.hpp, KeyHash::make(0, bits) for a table of 2^bits slots):
    x = m_lo^-1 * p, where p ^ (p >> 16) = mix^-1 * y for y below 2^(32 - bits)."""
    m32 = 1 << 32
    bits = max(3, (2 * k - 1).bit_length())
    while (1 << bits) < max(16 * k, 4096) and (2 << bits) * 8 <= 512 * 1024:
        bits += 1
    seed = 0x9E3779B9
    m_lo, mix = seed | 1, (seed ^ 0xC2B2AE35) | 1
    y = np.arange(k, dtype=np.uint64)  # the smallest hash values: the first home slots
    z = (y * pow(mix, -1, m32)) % m32
    p = z ^ (z >> 16)
    return ((p * pow(m_lo, -1, m32)) % m32).astype(np.uint32).view(np.int32)


def pathological_rows(cfg, rng):
    """Keys or layouts that made calls slow, each against the same call made ordinary."""
    n, rows = cfg["n3"], []

    def row(name, a, out, entries, ref_a, ref_out, ref_entries, ref_name):
        s = named_measure({"case": ours_into(a, out, NE, None, entries),
                           "ref": ours_into(ref_a, ref_out, NE, None, ref_entries)}, cfg,
                          max_seconds=8.0)
        rows.append({"case": name, "ref": ref_name, "ns": stat(s["case"]),
                     "ref_ns": stat(s["ref"]), **ratio(s["case"], s["ref"])})

    for k in cfg["fold_sizes"]:
        maps = {}
        for shared in (True, False):
            keys = fold_keys(k, rng, shared)
            maps[shared] = (keys[rng.integers(0, k, n)],
                            list(zip(keys.tolist(), (np.arange(k) % 100).tolist())))
        out = np.empty(n, np.int32)
        row(f"int64->int32, {k} keys sharing one fold, all hit", *maps[True][:1], out,
            maps[True][1], maps[False][0], out, maps[False][1], "random keys")
    k = cfg["colliding_size"]
    keys, ref_keys = colliding_keys(k), rng.choice(1 << 31, k, replace=False).astype(np.int32)
    out = np.empty(n, np.int8)
    t = (np.arange(k) % 100).tolist()
    row(f"int32->int8, {k} keys on one hash slot, all hit", keys[rng.integers(0, k, n)], out,
        list(zip(keys.tolist(), t)), ref_keys[rng.integers(0, k, n)], out,
        list(zip(ref_keys.tolist(), t)), "random keys")
    for k, side in zip(cfg["offset_keys"], ("output", "input")):
        keys = 100.5 + np.arange(k)
        a = keys[rng.integers(0, k, n)]
        entries = list(zip(keys.tolist(), (np.arange(k) % 100).tolist()))
        out = np.empty(n, np.int32)
        if side == "output":
            row(f"float64->int32, {k} keys, all hit, output 1 byte off", a, unaligned(out, 1),
                entries, a, out, entries, "aligned")
        else:
            row(f"float64->int32, {k} keys, all hit, input 1 byte off", unaligned(a, 1), out,
                entries, a, out, entries, "aligned")
    return rows


def print_pathological(rows):
    print(f"{'case':<58}{'ms':>9}{'against':>14}{'ms':>9}{'ratio':>8}{'range':>13}")
    for r in rows:
        print(f"{r['case']:<58}{ms(r['ns']['median'])}{r['ref']:>14}{ms(r['ref_ns']['median'])}"
              f"{rx(r['ratio']):>8}{rng_text(r):>13}")


def map_forms(source, target, k, rng):
    """k distinct keys of source, key i -> i % 100 (+ 0.5 for a float target), in three forms."""
    keys = rng.choice(10 * k, k, replace=False).astype(source)
    targets = (np.arange(k) % 100 + (0.5 if np.dtype(target).kind == "f" else 0)).astype(target)
    pairs = list(zip(keys.tolist(), targets.tolist()))
    return {"dict": dict(pairs), "list of tuples": pairs,
            "array (k, 2)": np.stack([keys, targets.astype(source)], axis=1)}


def reading_rows(cfg, rng):
    """The cost of a map a call reads (and indexes): a 1-element cast_array with the map less the
    same call without one, per key, for each form of the map."""
    rows = []
    for source, target in (("int32", "int32"), ("float64", "float32")):
        a = values(source, 1, rng)
        for k in cfg["read_sizes"]:
            forms = map_forms(source, target, k, rng)
            calls = {"none": ours_new(a, target, NE)}
            calls.update({name: ours_new(a, target, NE, None, m) for name, m in forms.items()})
            s = named_measure(calls, cfg, max_seconds=6.0)
            base = statistics.median(s["none"])
            for name in forms:
                per_key = [(x - base) / k for x in s[name]]
                rows.append({"pair": f"{source}->{target}", "keys": k, "form": name,
                             "ns": stat(s[name]), "none_ns": stat(s["none"]),
                             "ns_per_key": stat(per_key)})
    return rows


def print_reading(rows):
    print(f"{'pair':<18}{'keys':>9}  {'form':<16}{'ms per call':>12}{'ns per key':>12}{'range':>14}")
    for r in rows:
        per = r["ns_per_key"]
        print(f"{r['pair']:<18}{r['keys']:>9}  {r['form']:<16}{ms(r['ns']['median']):>12}"
              f"{per['median']:>12.1f}{per['min']:>7.1f}-{per['max']:<6.1f}")


def import_pandas():
    try:
        import pandas as pd
    except ImportError:
        print("pandas column skipped: pandas is not importable (this command installs nothing)")
        return None
    return pd


def import_polars():
    try:
        import polars as pl
    except ImportError:
        print("polars column skipped: polars is not importable (this command installs nothing)")
        return None, {"skipped": "polars not importable"}
    return pl, {"version": pl.__version__, "threads": pl.thread_pool_size()}


def section_g3(cfg, rng):
    began, n, sizes = time.perf_counter(), cfg["n3"], cfg["map_sizes"]
    print(f"\n== G3: scalar maps, n = {n}, nearest-even, cast_array_into into a preallocated "
          "output ==")
    pl, polars_info = import_polars()
    print(f"\n1. nothing matches: ms per call and ratio to the map-less call; from {PARSE_SIZE} "
          "entries on,\n(t(n, map) - t(1, map)) / t(n, no map), with t(1, map) (the map's "
          "parsing) in '1-el'.\nkeys: (a) far from the data, (b) beyond the target's range, "
          "(c) between the data's values,\n(d) absent integers (the data even), (e) NaN plus "
          "(b); data: whole numbers in [0, 100) ((d): even, in\n[0, 200) below the target's "
          "max); map targets 0")
    miss = {}
    for row in MISS_ROWS:
        miss[label(*row[:4], short=True)] = miss_row(cfg, row, rng, pl)
    print_miss(miss, sizes)

    hits = hit_rows(cfg, rng)
    print_sparse(hits, "2. 1 % of the elements hit a 16-entry map (keys (c) or (d) at random "
                 "positions); ms,\nratio to the map-less call on the same data; 'no hits': "
                 "the map on the data without the hits")
    nans = nan_rows(cfg, rng)
    print_sparse(nans, "3. NaN -> 0 on 1 % NaNs: ratio to the map-less call on the NaN-free "
                 "data; 'no hits': the map on that data;\npipeline: np.where(np.isnan(a), 0, "
                 "np.clip(np.rint(a), lo, hi)).astype(T) on the NaN data")

    print("\n4. recodes: a share of the elements hit a k-entry map (spread over its keys), the "
          "others are\nwhole numbers in [0, 50); keys from 100 on (float sources 100.5 + i; uint8 "
          "the top k values),\nkey i -> i % 100 (+ 0.5 for float targets); ns per element.\n"
          "take: np.take(table, idx) with a (k + 1)-row table, idx prepared as intp (a miss points "
          "at the extra row)\npandas: pd.Series(a).replace(dict(entries)).to_numpy(dtype=T), "
          "the Series made outside the timing\npolars: s.replace_strict(keys, targets, "
          "default=<map-less result>, return_dtype=T)")
    pd = import_pandas()
    recodes = recode_rows(cfg, rng, pl, pd)
    print_recodes(recodes, n)

    print("\n5. what a caller writes instead, ms per call and ours/theirs:\n"
          "polars: s.replace(keys, targets).cast(T), s = pl.Series(a) made outside the timing "
          "(zero-copy),\nkeys and targets the map's Python lists; a new Series each call"
          + (f"; polars {polars_info['version']}, {polars_info['threads']} threads" if pl else
             " (skipped)") +
          "\nnumpy: np.where(np.isin(a, keys), 0, a).astype(T) when every target is 0, else\n"
          "np.where(np.isin(a, keys), targets[np.searchsorted(keys, a).clip(max=k-1)], a)"
          ".astype(T) (keys sorted)")
    print_alternatives(miss)

    print(f"\n6. keys and layouts that once made calls slow, n = {n}, ms per call, against the "
          "same call with random keys\nor aligned arrays")
    pathological = pathological_rows(cfg, rng)
    print_pathological(pathological)

    print("\n7. reading a map: a 1-element cast_array with the map, and its cost per key (the call "
          "less the map-less\none, over the keys: the map's reading and indexing); keys distinct, "
          "key i -> i % 100")
    reading = reading_rows(cfg, rng)
    print_reading(reading)
    seconds = time.perf_counter() - began
    print(f"\nG3 took {seconds:.1f} s")
    return {"n": n, "map_sizes": sizes, "polars": polars_info, "miss": miss, "hits": hits,
            "nan_map": nans, "recodes": recodes, "pathological": pathological, "reading": reading}


def section_g4(cfg, rng, g1):
    pairs = [p for p in cfg["pairs"] if "float16" in p]
    if g1 is None:
        print("\n(G4 without G1: timing the float16 cells)")
        g1 = section_g1(cfg, rng, pairs)
    print(f"\n== G4: float16 cells of G1 (cast_array_into / np.copyto, n = {g1['n']}) ==")
    print(f"{'pair':<20}" + "".join(f"{m:>18}" for m in MODES))
    cells = {}
    for s, t in pairs:
        key = f"{s}->{t}"
        if key in g1["cells"]:
            cells[key] = {m: c["ratio"] for m, c in g1["cells"][key].items()}
            print(f"{key:<20}" + "".join(f"{cells[key][m]:>18.2f}" for m in MODES))
    return {"ratios": cells}


def section_g5(cfg, rng):
    n = cfg["n2"]
    print(f"\n== G5: output creation, n = {n}: cast_array vs cast_array_into, "
          "astype vs np.copyto ==")
    print(f"{'pair':<24}{'cast_array':>11}{'into':>9}{'ratio':>7}{'extra ms':>9}"
          f"{'astype':>9}{'copyto':>9}{'ratio':>7}{'extra ms':>9}")
    rows = []
    for source, target, oor in CREATION_PAIRS:
        a, out = values(source, n, rng), np.empty(n, target)
        s = measure([ours_new(a, target, NE, oor), ours_into(a, out, NE, oor),
                     astype(a, target), numpy_into(a, out)], cfg["big_reps"],
                    cfg["sample_ms"])
        med = [statistics.median(x) for x in s]
        row = {"pair": f"{source}->{target}", "out_of_range_mode": oor,
               "cast_array_ns": stat(s[0]), "into_ns": stat(s[1]), "astype_ns": stat(s[2]),
               "copyto_ns": stat(s[3]), "ours": ratio(s[0], s[1]), "numpy": ratio(s[2], s[3]),
               "ours_extra_ns": med[0] - med[1], "numpy_extra_ns": med[2] - med[3]}
        rows.append(row)
        label = row["pair"] + (f" {oor}" if oor else "")
        print(f"{label:<24}{ms(med[0]):>11}{ms(med[1]):>9}{row['ours']['ratio']:>7.2f}"
              f"{ms(med[0] - med[1]):>9}{ms(med[2]):>9}{ms(med[3]):>9}"
              f"{row['numpy']['ratio']:>7.2f}{ms(med[2] - med[3]):>9}")
    return {"n": n, "rows": rows}


def section_g6(cfg, rng):
    print("\n== G6: small calls, us per call: cast_array vs astype, "
          "cast_array_into vs np.copyto ==")
    print(f"{'pair':<24}{'n':>6}{'cast_array':>11}{'astype':>9}{'ratio':>7}"
          f"{'into':>9}{'copyto':>9}{'ratio':>7}")
    rows = []
    for source, target, oor in SMALL_PAIRS:
        for n in (1, 1000):
            a, out = values(source, n, rng), np.empty(n, target)
            s = measure([ours_new(a, target, NE, oor), astype(a, target),
                         ours_into(a, out, NE, oor), numpy_into(a, out)],
                        cfg["reps"], cfg["sample_ms"])
            us = [statistics.median(x) / 1e3 for x in s]
            row = {"pair": f"{source}->{target}", "out_of_range_mode": oor, "n": n,
                   "cast_array_ns": stat(s[0]), "astype_ns": stat(s[1]), "into_ns": stat(s[2]),
                   "copyto_ns": stat(s[3]), "new": ratio(s[0], s[1]), "into": ratio(s[2], s[3])}
            rows.append(row)
            label = row["pair"] + (f" {oor}" if oor else "")
            print(f"{label:<24}{n:>6}{us[0]:>11.3f}{us[1]:>9.3f}{row['new']['ratio']:>7.2f}"
                  f"{us[2]:>9.3f}{us[3]:>9.3f}{row['into']['ratio']:>7.2f}")
    return {"rows": rows}


def section_arrow(cfg, rng):
    print("\n== A: pyarrow.compute.cast(safe=True) ==")
    try:
        import pyarrow as pa
        import pyarrow.compute as pc
    except ImportError:
        print("skipped: pyarrow is not importable (this command installs nothing)")
        return {"skipped": "pyarrow not importable"}
    n = cfg["n2"]
    print(f"n = {n}, integer values in [0, 100); cast_array nearest-even; ms per call")
    rows = []
    for source, target in ARROW_PAIRS:
        a = rng.integers(0, 100, n).astype(source)
        try:
            arr, pa_type = pa.array(a), getattr(pa, target)()
            arrow = timer("pc.cast(arr, pa_type, safe=True)", pc=pc, arr=arr, pa_type=pa_type)
            s = measure([ours_new(a, target, NE), arrow,
                         astype(a, target)], cfg["big_reps"], cfg["sample_ms"])
        except Exception as e:  # an optional comparison never stops the run
            print(f"{source}->{target}: skipped ({type(e).__name__}: {e})")
            continue
        row = {"pair": f"{source}->{target}", "cast_array_ns": stat(s[0]), "arrow_ns": stat(s[1]),
               "astype_ns": stat(s[2]), **ratio(s[0], s[1])}
        rows.append(row)
        print(f"{row['pair']:<20} cast_array {ms(statistics.median(s[0]))} arrow "
              f"{ms(statistics.median(s[1]))} astype {ms(statistics.median(s[2]))} "
              f"cast_array/arrow {row['ratio']:.2f}x")
    return {"pyarrow": pa.__version__, "n": n, "rows": rows}


# --- F: float -> integer on data axes -----------------------------------------------------

def source_at_least(m, source):
    """The least finite value of source >= the integer m, or None."""
    top = np.finfo(source).max
    if m > int(top):
        return None
    x = np.array(float(m)).astype(source)
    while int(x) < m:
        x = np.nextafter(x, np.array(np.inf, source))
    return x


def source_at_most(m, source):
    """The greatest finite value of source <= the integer m (m within its range)."""
    x = np.array(float(min(m, int(np.finfo(source).max)))).astype(source)
    while int(x) > m:
        x = np.nextafter(x, np.array(-np.inf, source))
    return x


def in_range_span(source, target):
    """The source values whose every rounding fits target: [lo, hi] as source values."""
    info = np.iinfo(target)
    return -source_at_most(-int(info.min), source), source_at_most(int(info.max), source)


def log_uniform(lo, hi, k, rng):
    """k magnitudes log-uniform in [lo, hi], as float64 clipped to the bounds."""
    with np.errstate(over="ignore"):
        x = np.exp2(rng.uniform(math.log2(lo), math.log2(hi), k))
    return np.clip(x, lo, hi)


def beyond_values(source, target, k, rng):
    """k finite source values whose rounding under any mode lies beyond target's range
    (random sign where both sides exist), or None where none exist."""
    info, top = np.iinfo(target), float(np.finfo(source).max)
    sides = []
    for sign, m in ((1, int(info.max) + 1), (-1, 1 - int(info.min))):
        least = source_at_least(m, source)
        if least is not None:
            sides.append((sign, float(least)))
    if not sides:
        return None
    pick = rng.integers(0, len(sides), k)
    out = np.empty(k, source)
    for i, (sign, least) in enumerate(sides):
        at = pick == i
        mags = log_uniform(least, top, int(at.sum()), rng).astype(source)
        out[at] = sign * np.clip(mags, np.array(least, source), np.finfo(source).max)
    return out


def axis_data(axis, source, target, n, rng):
    """n source values for an axis's cell, or None where the cell does not exist."""
    name, _, _, share = axis
    if name == "small":
        return values(source, n, rng)
    lo, hi = in_range_span(source, target)
    if name == "big":
        if target not in ("int64", "uint64") or float(hi) < 2.0**50:
            return None
        a = log_uniform(2.0**50, float(hi), n, rng).astype(source)
        if target == "int64":
            a = np.where(rng.random(n) < 0.5, -a, a)
        return a
    a = np.clip(rng.uniform(float(lo), float(hi), n).astype(source), lo, hi)
    if share:
        at = np.flatnonzero(rng.random(n) < share)
        far = beyond_values(source, target, at.size, rng)
        if far is None:
            return None
        a[at] = far
    return a


def exact_int(v, mode, lo, hi, oor):
    """The finite float v rounded to an integer by mode, then fitted to [lo, hi] by oor
    (None: out of range)."""
    r = math.floor(v)
    frac = v - r
    if frac:
        if mode == "towards-zero":
            r += v < 0
        elif mode == "towards-positive":
            r += 1
        elif mode in ("nearest-even", "nearest-away"):
            tie_up = v > 0 if mode == "nearest-away" else r % 2 == 1
            r += frac > 0.5 or (frac == 0.5 and tie_up)
    if lo <= r <= hi:
        return r
    if oor == "clamp":
        return min(max(r, lo), hi)
    if oor == "wrap":
        return (r - lo) % (hi - lo + 1) + lo
    return None


def check_cell(a, out, mode, oor, idx, into=None):
    """Converts a into out once (by `into`, cast_array_into if None) and checks out[idx]
    against exact_int."""
    (into or cast_array_into)(a, out, rounding_mode=mode, out_of_range_mode=oor)
    info = np.iinfo(out.dtype)
    got = out[idx].tolist()
    for i, v, g in zip(idx.tolist(), a[idx].tolist(), got):
        want = exact_int(v, mode, int(info.min), int(info.max), oor)
        if g != want:
            raise AssertionError(f"{a.dtype}->{out.dtype} {mode} {oor}: element {i} = {v!r} "
                                 f"gave {g}, expected {want}")


def f_row_text(key):
    pair, _, oor = key.partition(" ")
    s, t = pair.split("->")
    return f"{SHORT[s]}->{SHORT[t]}" + (f" {oor}" if oor else "")


def summarize_axis(cells, limit=1.3):
    flat = [(key, m, c) for key, by_mode in cells.items() for m, c in by_mode.items()]
    if not flat:
        return {"cells": 0}
    key, m, c = max(flat, key=lambda x: x[2]["ratio"])
    return {"cells": len(flat), "geomean": geomean([c["ratio"] for _, _, c in flat]),
            f"over_{limit}": sum(c["ratio"] > limit for _, _, c in flat),
            "worst": {"pair": key, "mode": m, "ratio": c["ratio"], "range": c["range"]}}


def summarize_levels(cells, levels, limit=3.0):
    """Per level: each cell's time over the installed module's, float16 sources left out."""
    out = {}
    for lv in levels:
        flat = [(key, m, c["levels"][lv]) for key, by_mode in cells.items() if not key.startswith("float16")
                for m, c in by_mode.items()]
        if flat:
            key, m, c = max(flat, key=lambda x: x[2]["ratio"])
            out[lv] = {"cells": len(flat), "geomean": geomean([c["ratio"] for _, _, c in flat]),
                       f"over_{limit}": sum(c["ratio"] > limit for _, _, c in flat),
                       "worst": {"pair": key, "mode": m, "ratio": c["ratio"], "range": c["range"]}}
    return out


def section_f(cfg, _rng):
    n, modes, levels = cfg["f_n"], cfg["f_modes"], cfg["levels"]
    rng = np.random.default_rng(33)  # its own draws: the other sections' data stay as they were
    print(f"\n== F: float -> integer on data axes: cast_array_into(a, out, rounding_mode=m, "
          f"out_of_range_mode=o) vs np.copyto(out, a, casting='unsafe'), n = {n} ==")
    if levels:
        print(f"(rows '{'/'.join(levels)}': the same call through that build, its time over the "
              f"installed module's)")
    axes = {}
    for axis in F_AXES:
        began = time.perf_counter()
        name, what, oor, _ = axis
        oors = oor if isinstance(oor, tuple) else (oor,)
        print(f"\naxis '{name}': {what}; out-of-range mode "
              f"{', '.join(str(o) for o in oors)}; ratio ours / numpy")
        print(f"{'pair':<16}" + "".join(f"{F_MODE_TEXT[m]:>8}" for m in modes) + f"{'range':>16}")
        cells, absent = {}, []
        for source, target in cfg["f_pairs"]:
            a = axis_data(axis, source, target, n, rng)
            if a is None:
                if name != "big" or target in ("int64", "uint64"):
                    absent.append(f"{source}->{target}")
                continue
            out, info = np.empty(n, target), np.iinfo(target)
            far = np.flatnonzero((a < float(info.min)) | (a > float(info.max)))[:64]
            idx = np.unique(np.concatenate([rng.integers(0, n, 192), np.arange(min(n, 64)), far]))
            for o in oors:
                for m in modes:
                    check_cell(a, out, m, o, idx)
                    for module in levels.values():
                        check_cell(a, out, m, o, idx, module.cast_array_into)
                calls = [numpy_into(a, out)] + [ours_into(a, out, m, o) for m in modes]
                for module in levels.values():
                    calls += [level_into(module, a, out, m, o) for m in modes]
                # Slow cells (a call of up to ~0.5 s today) get more than measure's default 3 s.
                s = measure(calls, cfg["reps"], cfg["sample_ms"], max_seconds=8.0 * (1 + len(levels)))
                key = f"{source}->{target}" + (f" {o or 'none'}" if len(oors) > 1 else "")
                top = s[1:1 + len(modes)]
                cells[key] = {m: {"ours_ns": stat(x), "ref_ns": stat(s[0]), **ratio(x, s[0])}
                              for m, x in zip(modes, top)}
                spans = [c["range"] for c in cells[key].values()]
                span = f"{min(r[0] for r in spans):.2f}-{max(r[1] for r in spans):.2f}"
                print(f"{f_row_text(key):<16}"
                      + "".join(f"{cells[key][m]['ratio']:>8.2f}" for m in modes) + f"{span:>16}")
                for i, lv in enumerate(levels):
                    xs = s[1 + len(modes) * (i + 1):1 + len(modes) * (i + 2)]
                    for m, x, t in zip(modes, xs, top):
                        cells[key][m].setdefault("levels", {})[lv] = {"ours_ns": stat(x), **ratio(x, t)}
                    print(f"{'  ' + lv:<16}"
                          + "".join(f"{cells[key][m]['levels'][lv]['ratio']:>8.2f}" for m in modes))
            del a, out
        summary = summarize_axis(cells)
        axes[name] = {"what": what, "out_of_range_modes": list(oors), "share_beyond": axis[3],
                      "cells": cells, "absent": absent, "summary": summary,
                      "levels": summarize_levels(cells, levels), "seconds": time.perf_counter() - began}
        if absent:
            why = "cannot reach 2^50" if name == "big" else "holds no finite value beyond the range"
            print(f"n/a (the source {why}): {', '.join(absent)}")
        if summary["cells"]:
            w = summary["worst"]
            print(f"geometric mean {summary['geomean']:.2f}x over {summary['cells']} cells; "
                  f"> 1.3x: {summary['over_1.3']}; worst {w['pair']} {w['mode']} "
                  f"{w['ratio']:.2f}x ({rng_text(w)})")
    print(f"\nF summary, n = {n} (ratio ours / np.copyto; worst: cell, ratio, per-round range)")
    print(f"{'axis':<11}{'cells':>6}{'geomean':>9}{'>1.3x':>7}{'s':>6}  worst")
    for name, ax in axes.items():
        s = ax["summary"]
        if s["cells"]:
            w = s["worst"]
            print(f"{name:<11}{s['cells']:>6}{s['geomean']:>9.2f}{s['over_1.3']:>7}"
                  f"{ax['seconds']:>6.0f}  {w['pair']} {w['mode']} {w['ratio']:.2f}x ({rng_text(w)})")
    for lv in levels:
        print(f"\nF, level '{lv}': each cell's time over the installed module's, float16 sources "
              f"left out (worst: cell, ratio, per-round range)")
        print(f"{'axis':<11}{'cells':>6}{'geomean':>9}{'>3x':>7}  worst")
        for name, ax in axes.items():
            s = ax["levels"].get(lv)
            if s:
                w = s["worst"]
                print(f"{name:<11}{s['cells']:>6}{s['geomean']:>9.2f}{s['over_3.0']:>7}"
                      f"  {w['pair']} {w['mode']} {w['ratio']:.2f}x ({rng_text(w)})")
    return {"n": n, "modes": modes, "axes": axes}


# --- report -------------------------------------------------------------------------------

def machine_info():
    cpu, flags = platform.processor() or "unknown", []
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() == "model name" and cpu in ("unknown", platform.processor()):
                    cpu = value.strip()
                elif key.strip() == "flags":
                    flags = [x for x in value.split()
                             if x in ("sse4_1", "avx2", "f16c", "fma", "avx512f")]
                    break
    except OSError:
        pass
    level = getattr(_tavrin, "_dispatch_level", None)
    return {"dispatch_level": str(level()) if callable(level) else "unknown",
            "numpy": np.__version__, "python": platform.python_version(),
            "machine": platform.machine(), "pointer_bits": struct.calcsize("P") * 8,
            "cpu": cpu, "cpu_flags": flags, "cpus": os.cpu_count(), "module": _tavrin.__file__,
            "load_average": round(os.getloadavg()[0], 2) if hasattr(os, "getloadavg") else None,
            "date": time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())}


def processor(meta):
    """The processor and its vector extensions, as the pictures name it."""
    flags = [f for f in meta.get("cpu_flags", []) if f in ("avx2", "avx512f")]
    return meta["cpu"] + (f" ({', '.join(flags)})" if flags else "")


def throughput_gaps(rows):
    """Lines naming each pair of T at the sizes where _tavrin's GB/s is below NumPy's."""
    gaps = []
    for pair in dict.fromkeys(r["pair"] for r in rows):
        slow = [r for r in rows if r["pair"] == pair and r["ours_gbs"] < r["numpy_gbs"]]
        if not slow:
            continue
        oor = slow[0]["out_of_range_mode"]
        ours = [r["ours_gbs"] for r in slow]
        theirs = [r["numpy_gbs"] for r in slow]
        sizes = [r["bytes"] for r in slow]
        sizes = " to ".join(f"{n:.1e}".replace("e+0", "e") for n in sorted({min(sizes), max(sizes)}))
        gaps.append(f"{pair}{' ' + repr(oor) if oor else ''}: {min(ours):.0f}-{max(ours):.0f} against "
                    f"{min(theirs):.0f}-{max(theirs):.0f} GB/s at {sizes} bytes")
    return gaps


def draw(results, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("\nno PNG: matplotlib is not importable")
        return
    if "T" not in results and "G1" not in results:
        return
    fig, axes = plt.subplots(2, 3, figsize=(18, 11.5), layout="constrained")
    ax = axes[0][0]
    if "T" in results:
        rows = results["T"]["rows"]
        copy = sorted({(r["bytes"], r["copy_gbs"]) for r in rows})
        ax.plot([b for b, _ in copy], [g for _, g in copy], "k.-", lw=2.5,
                label="byte copy (ceiling)")
        for i, pair in enumerate(dict.fromkeys(r["pair"] for r in rows)):
            mine = [r for r in rows if r["pair"] == pair]
            color, oor = f"C{i}", mine[0]["out_of_range_mode"]
            pair += f" {oor}" if oor else ""
            ax.plot([r["bytes"] for r in mine], [r["ours_gbs"] for r in mine], "o-", color=color,
                    label=f"{pair} _tavrin")
            ax.plot([r["bytes"] for r in mine], [r["numpy_gbs"] for r in mine], "x--",
                    color=color, label=f"{pair} NumPy")
        ax.set_xscale("log")
        ax.set_xlabel("bytes read + written")
        ax.set_ylabel("GB/s (higher is faster)")
        ax.set_title("cast_array_into vs np.copyto (nearest-even)")
        gaps = throughput_gaps(rows)
        if gaps:
            ax.text(0.02, 0.98, "_tavrin below NumPy:\n" + "\n".join(gaps), transform=ax.transAxes,
                    va="top", fontsize=7, bbox=dict(facecolor="white", alpha=0.8, lw=0))
        ax.legend(fontsize=7, loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=2)
    else:
        ax.axis("off")
    cells = results.get("G1", {}).get("cells", {})
    image = None
    for ax, mode in zip([axes[0][1], axes[0][2], axes[1][0], axes[1][1], axes[1][2]], MODES):
        grid = np.full((11, 11), np.nan)
        for i, s in enumerate(TYPES):
            for j, t in enumerate(TYPES):
                if f"{s}->{t}" in cells:
                    grid[i, j] = cells[f"{s}->{t}"][mode]["ratio"]
        image = ax.imshow(np.log2(grid), cmap="RdBu_r", vmin=-3, vmax=3)
        for (i, j), v in np.ndenumerate(grid):
            if not np.isnan(v):
                ax.text(j, i, f"{v:.2f}", ha="center", va="center", fontsize=6,
                        color="white" if abs(math.log2(v)) > 1.5 else "black")
        ax.set_xticks(range(11), [SHORT[t] for t in TYPES], fontsize=7)
        ax.set_yticks(range(11), [SHORT[t] for t in TYPES], fontsize=7)
        ax.set_xlabel("target")
        ax.set_ylabel("source")
        ax.set_title(f"{mode}: cast_array_into / np.copyto, n = {results['G1']['n']}",
                     fontsize=9)
    if image is not None and cells:
        bar = fig.colorbar(image, ax=axes.ravel().tolist(), shrink=0.5)
        bar.set_ticks(range(-3, 4), labels=[f"{2.0 ** k:g}x" for k in range(-3, 4)])
        bar.set_label("time of cast_array_into / time of np.copyto:\n"
                      "below 1x (blue) _tavrin is faster, above 1x (red) NumPy is faster")
    m = results["meta"]
    fig.suptitle(f"_tavrin vs NumPy {m['numpy']} on {processor(m)}, {m['machine']} "
                 f"{m['pointer_bits']}-bit, dispatch {m['dispatch_level']}, {m['date']}")
    fig.savefig(path, dpi=110)
    print(f"\nPNG written to {path}")


def finish_rows(fig, ax, path, results, xlabel, title, legend_y):
    """The end of a picture of labelled rows on a log scale: labels, the title with the machine, legend, file."""
    ax.invert_yaxis()
    ax.set_xlabel(xlabel)
    m = results["meta"]
    ax.set_title(f"{title}\n{processor(m)}, NumPy {m['numpy']}, dispatch {m['dispatch_level']}, {m['date']}",
                 fontsize=9)
    ax.legend(fontsize=7, loc="upper center", bbox_to_anchor=(0.5, legend_y), ncol=3)
    ax.grid(axis="x", which="both", alpha=0.3)
    fig.savefig(path, dpi=100)
    print(f"PNG written to {path}")


def draw_recodes(results, path):
    """The recode rows of G3: ours over np.take, pandas and polars, one dot per share of hits."""
    rows = results.get("G3", {}).get("recodes")
    if not rows:
        return
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    lines = sorted({(name, c["entries"]) for name, cells in rows.items() for c in cells},
                   key=lambda x: (list(rows).index(x[0]), x[1]))
    fig, ax = plt.subplots(figsize=(9, 0.42 * len(lines) + 1.6), layout="constrained")
    refs = [("take", "np.take (lookup table)"), ("pandas", "pandas Series.replace"),
            ("polars", "polars replace_strict")]
    markers = {1.0: "o", 0.5: "s", 0.01: "^"}
    for (ref, text), color in zip(refs, ("C0", "C1", "C2")):
        for share, marker in markers.items():
            xs, ys = [], []
            for y, (name, k) in enumerate(lines):
                for c in rows[name]:
                    if c["entries"] == k and c["share"] == share and f"vs_{ref}" in c:
                        xs.append(c[f"vs_{ref}"]["ratio"])
                        ys.append(y)
            if xs:
                ax.scatter(xs, ys, color=color, marker=marker, s=28,
                           label=f"{text}, {share:.0%} hits")
    ax.axvline(1, color="k", lw=1)
    ax.set_xscale("log")
    ax.set_yticks(range(len(lines)), [f"{name}, {k} key{'s' if k != 1 else ''}" for name, k in lines],
                  fontsize=8)
    finish_rows(fig, ax, path, results, "time of cast_array_into with the map / the other's time (below 1: faster)",
                f"Recodes, n = {results['G3']['n']}: _tavrin vs np.take, pandas, polars", -0.12)


def draw_axes(results, path):
    """F: per axis every cell (grey), the geometric mean and the worst cell, log scale."""
    axes = results.get("F", {}).get("axes")
    if not axes:
        return
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    names = [k for k, ax in axes.items() if ax["summary"].get("cells")]
    fig, ax = plt.subplots(figsize=(9, 0.55 * len(names) + 1.8), layout="constrained")
    for y, name in enumerate(names):
        cells = axes[name]["cells"]
        ratios = [c["ratio"] for by_mode in cells.values() for c in by_mode.values()]
        ax.scatter(ratios, [y] * len(ratios), color="0.6", s=60, marker="|",
                   label="a cell (pair, mode)" if y == 0 else None)
        s = axes[name]["summary"]
        w = s["worst"]
        ax.scatter([s["geomean"]], [y], color="C0", s=50, zorder=3,
                   label="geometric mean" if y == 0 else None)
        ax.scatter([w["ratio"]], [y], color="C3", marker="D", s=36, zorder=3,
                   label="worst cell" if y == 0 else None)
        ax.annotate(f"{w['pair']} {F_MODE_TEXT[w['mode']]} {w['ratio']:.2f}x", (w["ratio"], y),
                    xytext=(6, 4), textcoords="offset points", fontsize=7)
        ax.annotate(f"{s['geomean']:.2f}x", (s["geomean"], y), xytext=(-6, 6),
                    textcoords="offset points", fontsize=7, ha="right", color="C0")
    ax.axvline(1.0, color="k", lw=1)
    ax.axvline(1.3, color="C3", lw=1, ls="--", label="1.3x")
    ax.set_xscale("log")
    ax.set_xlim(right=max(axes[k]["summary"]["worst"]["ratio"] for k in names) * 8)
    ax.set_yticks(range(len(names)), [f"{k} ({axes[k]['summary']['cells']} cells)" for k in names],
                  fontsize=8)
    finish_rows(fig, ax, path, results, "time of cast_array_into / np.copyto(out, a, casting='unsafe') (below 1: faster)",
                f"float -> integer on data axes, n = {results['F']['n']}", -0.14)


def flatten(node, path=""):
    """Every ratio of a results file, by its path."""
    found = {}
    if isinstance(node, dict):
        if isinstance(node.get("ratio"), float):
            found[path] = node["ratio"]
        for key, value in node.items():
            if key not in ("ratio", "worst", "meta"):
                found.update(flatten(value, f"{path}/{key}" if path else key))
    elif isinstance(node, list):
        for i, value in enumerate(node):
            label = value.get("pair", i) if isinstance(value, dict) else i
            extra = "/".join(str(value[k]) for k in ("n", "mode") if isinstance(value, dict)
                             and k in value)
            found.update(flatten(value, f"{path}/{label}" + (f"/{extra}" if extra else "")))
    return found


def compare_axes(old, new):
    """F's axes side by side: geometric mean and worst cell of each."""
    axes_old, axes_new = old.get("F", {}).get("axes", {}), new.get("F", {}).get("axes", {})
    names = [k for k in axes_old if k in axes_new]
    if not names:
        return
    print(f"\nF by axis{'':<4}{'old geomean':>12}{'new geomean':>12}{'old >1.3x':>10}"
          f"{'new >1.3x':>10}  old worst -> new worst")
    for name in names:
        o, n = axes_old[name]["summary"], axes_new[name]["summary"]
        if not o.get("cells") or not n.get("cells"):
            continue
        wo, wn = o["worst"], n["worst"]
        print(f"{name:<13}{o['geomean']:>12.2f}{n['geomean']:>12.2f}{o['over_1.3']:>10}"
              f"{n['over_1.3']:>10}  {wo['pair']} {wo['mode']} {wo['ratio']:.2f}x -> "
              f"{wn['pair']} {wn['mode']} {wn['ratio']:.2f}x")


def compare(old_path, new_path):
    with open(old_path) as f:
        old = json.load(f)
    with open(new_path) as f:
        new = json.load(f)
    for name, run in (("old", old), ("new", new)):
        m = run["meta"]
        print(f"{name}: {m['date']} {m['cpu']} {m['machine']} {m['pointer_bits']}-bit "
              f"dispatch {m['dispatch_level']} numpy {m['numpy']}")
    differ = [k for k in set(old["config"]) | set(new["config"])
              if k not in ("sections", "seconds") and old["config"].get(k) != new["config"].get(k)]
    if differ:
        print(f"note: the runs differ in {', '.join(sorted(differ))}")
    compare_axes(old, new)
    a, b = flatten(old), flatten(new)
    common = [k for k in a if k in b]
    if not common:
        print("no ratios in common")
        return
    changes = sorted(common, key=lambda k: b[k] / a[k])
    print(f"\n{len(common)} ratios in common; geometric mean of new/old "
          f"{geomean([b[k] / a[k] for k in common]):.3f}\n{'ratio':<60}{'old':>8}{'new':>8}"
          f"{'new/old':>9}")
    shown = changes if len(changes) <= 30 else changes[:15] + ["..."] + changes[-15:]
    for k in shown:
        print("..." if k == "..." else f"{k:<60}{a[k]:>8.2f}{b[k]:>8.2f}{b[k] / a[k]:>9.2f}")

SECTIONS = {"T": section_throughput, "G1": section_g1, "G2": section_g2, "G3": section_g3,
            "G4": None, "G5": section_g5, "G6": section_g6, "A": section_arrow, "F": section_f}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true",
                        help="a few pairs, small arrays, few repetitions (a smoke run)")
    parser.add_argument("--sections", default=",".join(SECTIONS),
                        help="comma-separated, from " + ",".join(SECTIONS))
    parser.add_argument("--out", default="tavrin-bench.json", help="JSON results")
    parser.add_argument("--png", default="tavrin-bench.png",
                        help="plot of T and G1 (needs matplotlib)")
    parser.add_argument("--png-recodes", default="tavrin-bench-recodes.png",
                        help="plot of G3's recodes (needs matplotlib)")
    parser.add_argument("--png-axes", default="tavrin-bench-axes.png",
                        help="plot of F's data axes (needs matplotlib)")
    parser.add_argument("--sample-ms", type=float, help="target time of one sample")
    parser.add_argument("--levels", nargs="+", default=[], metavar="NAME=PATH",
                        help="F also times these builds of _tavrin (a folder holding one, e.g. "
                             "one built with -DTAVRIN_MAX_LEVEL=baseline) against the installed one")
    parser.add_argument("--compare", nargs=2, metavar=("OLD", "NEW"),
                        help="compare the ratios of two JSON results and exit")
    args = parser.parse_args()
    if args.compare:
        compare(*args.compare)
        return
    wanted = [s.strip() for s in args.sections.split(",") if s.strip()]
    unknown = [s for s in wanted if s not in SECTIONS]
    if unknown:
        parser.error(f"unknown sections {unknown}")
    cfg = dict(QUICK if args.quick else FULL)
    if args.sample_ms:
        cfg["sample_ms"] = args.sample_ms
    meta = machine_info()
    print(f"_tavrin dispatch level {meta['dispatch_level']}; NumPy {meta['numpy']}; Python "
          f"{meta['python']}; {meta['cpu']} ({' '.join(meta['cpu_flags'])}); {meta['machine']}, "
          f"{meta['pointer_bits']}-bit; load average {meta['load_average']}; "
          f"{'quick' if args.quick else 'full'} run")
    results = {"meta": meta, "config": {"quick": args.quick, "sections": wanted,
                                        **{k: v for k, v in cfg.items() if k != "pairs"},
                                        "pairs": len(cfg["pairs"]), "levels": args.levels}}
    cfg["levels"] = load_levels(args.levels)
    np.seterr(all="ignore")  # astype of out-of-range values in the clamp rows
    rng = np.random.default_rng(0)
    start = time.perf_counter()
    for name in wanted:
        began = time.perf_counter()
        if name == "G4":
            results[name] = section_g4(cfg, rng, results.get("G1"))
        else:
            results[name] = SECTIONS[name](cfg, rng)
        results[name]["seconds"] = time.perf_counter() - began
    meta["seconds"] = time.perf_counter() - start
    meta["load_average_end"] = machine_info()["load_average"]
    with open(args.out, "w") as f:
        json.dump(results, f, indent=1)
    print(f"\nJSON written to {args.out}; {meta['seconds']:.0f} s")
    draw(results, args.png)
    draw_recodes(results, args.png_recodes)
    draw_axes(results, args.png_axes)


if __name__ == "__main__":
    main()
