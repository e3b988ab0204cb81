"""Times _tavrin against NumPy's unchecked casts, side by side in one process.

    python bench/run.py [--quick] [--sections T,G1,...] [--out PATH] [--png PATH]
    python bench/run.py --compare OLD.json NEW.json

Sections:
  T   throughput (GB/s, bytes read + written) against size, with a byte copy as the ceiling
  G1  every pair x rounding mode, no map: cast_array_into vs np.copyto(out, a, casting="unsafe")
  G2  large arrays: cast_array vs astype for every cell; the clamp pairs vs a byte copy
  G3  scalar maps that match nothing (1..1000 entries), and a NaN -> 0 map on 1 % NaNs
  G4  the float16 cells of G1
  G5  output creation: cast_array vs cast_array_into (and astype vs np.copyto)
  G6  small calls (1 and 1000 elements): cast_array vs astype, cast_array_into vs np.copyto
  A   pyarrow.compute.cast(safe=True), when pyarrow is importable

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
MAP_PAIRS = [("float64", "int32"), ("int32", "int8"), ("float32", "float16")]
CREATION_PAIRS = [("float64", "float32", None), ("float64", "int32", None),
                  ("float64", "uint8", "clamp"), ("int16", "int8", None),
                  ("float32", "float16", None)]
SMALL_PAIRS = [("int8", "int16", None), ("int32", "int8", "clamp"), ("int64", "float64", None),
               ("float64", "float32", None), ("float32", "float16", None),
               ("float64", "uint8", "clamp"), ("float64", "int32", "clamp"),
               ("float64", "int64", None)]
ARROW_PAIRS = [("float64", "int32"), ("int32", "int8"), ("int64", "float64"),
               ("float64", "float32")]

FULL = dict(pairs=ALL_PAIRS, sizes=[10**3, 10**4, 10**5, 10**6, 10**7], n1=10**6, n2=10**7,
            n3=10**6, map_sizes=[1, 4, 16, 64, 1000], reps=9, big_reps=5, sample_ms=5.0)
QUICK = dict(pairs=QUICK_PAIRS, sizes=[10**3, 10**4, 10**5], n1=10**5, n2=10**6,
             n3=10**5, map_sizes=[1, 16, 1000], reps=5, big_reps=3, sample_ms=2.0)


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


def section_g3(cfg, rng):
    n = cfg["n3"]
    print(f"\n== G3: scalar maps matching nothing, n = {n}, nearest-even: "
          f"ms per call and ratio to the map-less call ==")
    sizes = cfg["map_sizes"]
    print(f"{'pair':<20}{'no map':>9}" + "".join(f"{f'{k} entries':>20}" for k in sizes))
    rows = []
    for source, target in MAP_PAIRS:
        a, out = values(source, n, rng), np.empty(n, target)
        maps = [[(-1000.0 - i if source.startswith("float") else -1000 - i, 0) for i in range(k)]
                for k in sizes]
        s = measure([ours_into(a, out, NE)] + [ours_into(a, out, NE, entries=m) for m in maps],
                    cfg["reps"], cfg["sample_ms"], max_seconds=2.0)
        row = {"pair": f"{source}->{target}", "none_ns": stat(s[0]),
               "maps": {k: {"ns": stat(x), **ratio(x, s[0])} for k, x in zip(sizes, s[1:])}}
        rows.append(row)
        print(f"{row['pair']:<20}{ms(row['none_ns']['median']):>9}" + "".join(
            f"{ms(v['ns']['median'])} ({v['ratio']:8.2f}x)" for v in row["maps"].values()))

    info = np.iinfo("int32")
    clean = values("float64", n, rng)
    with_nan = clean.copy()
    with_nan[rng.choice(n, n // 100, replace=False)] = np.nan
    out = np.empty(n, "int32")

    # what a caller writes by hand with NumPy
    pipeline = timer("np.where(np.isnan(a), 0, np.clip(np.rint(a), lo, hi)).astype(np.int32)",
                     a=with_nan, lo=info.min, hi=info.max)
    s = measure([ours_into(clean, out, NE, "clamp"),
                 ours_into(with_nan, out, NE, "clamp", [(math.nan, 0)]),
                 ours_into(clean, out, NE, "clamp", [(math.nan, 0)]), pipeline],
                cfg["reps"], cfg["sample_ms"])
    nan = {"none_ns": stat(s[0]), "nan_map_ns": stat(s[1]), "nan_map_clean_ns": stat(s[2]),
           "numpy_pipeline_ns": stat(s[3]), **ratio(s[1], s[0]),
           "clean_ratio": ratio(s[2], s[0])["ratio"], "vs_pipeline": ratio(s[1], s[3])["ratio"]}
    print(f"\nfloat64->int32 clamp, map NaN -> 0: no map (no NaNs) {ms(nan['none_ns']['median'])}"
          f" ms; map on 1 % NaNs {ms(nan['nan_map_ns']['median'])} ms ({nan['ratio']:.2f}x, "
          f"range {rng_text(nan)}); map on the NaN-free data {nan['clean_ratio']:.2f}x;\n"
          f"NumPy pipeline where(isnan, 0, clip(rint)).astype "
          f"{ms(nan['numpy_pipeline_ns']['median'])} ms (map call / pipeline "
          f"{nan['vs_pipeline']:.2f}x)")
    return {"n": n, "rows": rows, "nan_map": nan}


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
        ax.set_ylabel("GB/s")
        ax.set_title("cast_array_into vs np.copyto (nearest-even)")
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
    m = results["meta"]
    fig.suptitle(f"_tavrin vs NumPy {m['numpy']}: {m['cpu']}, {m['machine']} "
                 f"{m['pointer_bits']}-bit, dispatch {m['dispatch_level']}, {m['date']}")
    fig.savefig(path, dpi=110)
    print(f"\nPNG written to {path}")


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
            "G4": None, "G5": section_g5, "G6": section_g6, "A": section_arrow}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true",
                        help="a few pairs, small arrays, few repetitions (a smoke run)")
    parser.add_argument("--sections", default=",".join(SECTIONS),
                        help="comma-separated, from " + ",".join(SECTIONS))
    parser.add_argument("--out", default="tavrin-bench.json", help="JSON results")
    parser.add_argument("--png", default="tavrin-bench.png", help="plot (needs matplotlib)")
    parser.add_argument("--sample-ms", type=float, help="target time of one sample")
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
                                        "pairs": len(cfg["pairs"])}}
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


if __name__ == "__main__":
    main()
