"""Float to integer conversions against the exact model on long arrays (so the
vector loops convert them, not only the short-array element path): edge values
at several places, and random bit patterns over each float type's whole range
under "clamp" and "wrap"."""

import math

import numpy as np
import pytest

from _tavrin import cast_array, cast_array_into
from conftest import AVX2, CLAMP_CHUNKS, unaligned_copy
from exact_model import FLOAT_TYPES, INT_TYPES, OUT_OF_RANGE_MODES, ROUNDING_MODES, Failure, expected

F16_MAX, F32_MAX, F64_MAX = 65504.0, float(np.finfo(np.float32).max), float(np.finfo(np.float64).max)

EDGES = [
    # 64-bit targets: where float64 values stop having a fraction, and the bounds.
    2.0**50, -(2.0**50), 2.0**50 + 0.5, -(2.0**50) - 1.5, 2.0**52 - 0.5, -(2.0**52) + 0.5, 2.0**52, 2.0**52 + 1,
    2.0**53 - 1, 2.0**53, -(2.0**53), 2.0**53 + 2, 2.0**63 - 1024, 2.0**63, -(2.0**63), -(2.0**63) - 2048,
    2.0**64 - 2048, 2.0**64, -(2.0**64), 2.0**64 + 4096,
    # residues across the sign bit: int64, int32, int16, int8 and the unsigned types
    2.0**63 + 2048, 3 * 2.0**62, 2.0**65 + 2.0**63, 2.0**31, 2.0**31 + 1, 2.0**31 + 256, 2.0**31 - 0.5,
    -(2.0**31) - 1, -(2.0**31) - 0.5, 2.0**32 + 2.0**31, 2.0**32 - 0.5, 2.0**32 + 1, 32767.5, 32768.0,
    -32768.5, 3 * 2.0**15, 65535.5, 127.5, -128.5, 384.0, 255.5, 8388607.5, 2.0**24 + 2.0**23,
    -1.0, -0.5, -1.5, -0.0,
    # the largest finite values, and infinities
    F16_MAX, -F16_MAX, F32_MAX, -F32_MAX, F64_MAX, -F64_MAX, math.inf, -math.inf,
]
# In-range values of every target around the edge values.
FILLER = [0.0, 0.5, 1.5, 2.5, 7.0, 42.25, 99.5, 100.0]
LENGTH = 1536
# Where the edge values sit among the filler: its start, across a 256-element chunk's end, within one.
SPREAD_AT = [512, 512 + 250, 512 + 600]


def held(values, source):
    """The values that source holds exactly."""
    with np.errstate(over="ignore"):
        arr = np.array(values, dtype=np.float64).astype(source)
    return [v for v, x in zip(values, arr.tolist()) if x == v and math.copysign(1, x) == math.copysign(1, v)]


def layout(values):
    """LENGTH elements: values repeated over the first 512, then filler with values at
    SPREAD_AT and at the end."""
    arr = np.resize(np.array(FILLER), LENGTH)
    arr[:512] = np.resize(np.array(values), 512)
    for at in SPREAD_AT + [LENGTH - len(values)]:
        arr[at:at + len(values)] = values
    return arr


def out_buffer(target, n):
    """A writable, unaligned `out` of n elements."""
    out = np.frombuffer(bytearray(n * np.dtype(target).itemsize + 1), dtype=target, offset=1)
    assert out.itemsize == 1 or not out.flags.aligned
    return out


def want_of(arr, source, target, rounding, out_of_range, known):
    """The model's result of each element; known caches them by value."""
    want = []
    for v in arr.tolist():
        key = (v, math.copysign(1, v)) if not math.isnan(v) else "nan"
        if key not in known:
            known[key] = expected(v, source, target, rounding, out_of_range)
        want.append(known[key])
    return want


def assert_converts(arr, target, kw, want, where):
    """Both functions give want (a list of ints)."""
    out = out_buffer(target, arr.size)
    assert cast_array_into(arr, out, **kw) is None
    for got in (cast_array(arr, target_dtype=target, **kw), out):
        bad = [(i, v, g, w) for i, (v, g, w) in enumerate(zip(arr.tolist(), got.tolist(), want)) if g != w]
        assert not bad, (where, f"{len(bad)} wrong, first (index, value, got, expected):", bad[:5])


def written(source, target, rounding, out_of_range, failing):
    """The elements `out` holds converted after a failure at index failing."""
    chunk = CLAMP_CHUNKS.get((source, target))
    if AVX2 and chunk and out_of_range == "clamp" and rounding != "nearest-away":
        return failing - failing % chunk
    return failing


def assert_fails(arr, source, target, kw, failing, want, message, where):
    """Both functions raise message; cast_array_into has written the elements before failing."""
    with pytest.raises(ValueError) as info:
        cast_array(arr, target_dtype=target, **kw)
    assert str(info.value) == message, where
    out = out_buffer(target, arr.size)
    with pytest.raises(ValueError) as info:
        cast_array_into(arr, out, **kw)
    assert str(info.value) == message, where
    n = written(source, target, kw["rounding_mode"], kw["out_of_range_mode"], failing)
    bad = [(i, v, g, w) for i, (v, g, w) in enumerate(zip(arr[:n].tolist(), out[:n].tolist(), want)) if g != w]
    assert not bad, (where, "before the failure:", bad[:5])


@pytest.mark.parametrize("target", INT_TYPES)
@pytest.mark.parametrize("source", FLOAT_TYPES)
def test_edge_values(source, target):
    """Edge values spread over a long array convert as the model says; each failing one,
    placed after all the others, raises its own message."""
    values = held(EDGES, source)
    for rounding in ROUNDING_MODES:
        for out_of_range in OUT_OF_RANGE_MODES:
            kw = {"rounding_mode": rounding, "out_of_range_mode": out_of_range}
            where = (source, target, rounding, out_of_range)
            results = [expected(v, source, target, rounding, out_of_range) for v in values]
            good = [v for v, r in zip(values, results) if not isinstance(r, Failure)]
            arr = layout(good).astype(source)
            want = want_of(arr, source, target, rounding, out_of_range, {})
            assert_converts(arr, target, kw, want, where)
            for v, r in zip(values, results):
                if isinstance(r, Failure):
                    bad = arr.copy()
                    bad[1000] = v
                    assert_fails(bad, source, target, kw, 1000, want, r.message, (*where, v))


def random_values(source, target, n, rng):
    """n values of source: a third random bit patterns (the whole range, NaN and infinities
    included), a third of random magnitude up to a few times the target's range, a third
    integers and halves near its bounds and near multiples of 2^bits."""
    dt = np.dtype(source)
    bits = dt.itemsize * 8
    utype = np.dtype(f"u{dt.itemsize}")
    raw = rng.integers(0, 2**bits, n, dtype=np.uint64, endpoint=False).astype(utype).view(dt)
    width = np.iinfo(target).bits
    # (exponents as C ints: the only integer type np.ldexp takes on every platform)
    mags = np.ldexp(rng.random(n), rng.integers(-1, width + 4, n, dtype=np.intc)) * rng.choice([-1.0, 1.0], n)
    lo, hi = int(np.iinfo(target).min), int(np.iinfo(target).max)
    anchors = [lo, hi + 1, 0, 2 ** (width - 1), -(2 ** (width - 1))]
    near = [float(anchors[a] + k * 2**width) + d for a, k, d in zip(
        rng.integers(0, len(anchors), n).tolist(), rng.integers(-2, 3, n).tolist(),
        rng.choice([-1.5, -1.0, -0.5, 0.0, 0.5, 1.0], n).tolist())]
    pick = rng.integers(0, 3, n)
    with np.errstate(over="ignore"):
        return np.where(pick == 0, raw, np.where(pick == 1, mags, np.array(near)).astype(source))


@pytest.mark.parametrize("out_of_range", ["clamp", "wrap"])
@pytest.mark.parametrize("target", INT_TYPES)
@pytest.mark.parametrize("source", FLOAT_TYPES)
def test_random_bit_patterns(source, target, out_of_range):
    """Random values of every magnitude: without a failing element both functions give the
    model's values (out unaligned); with one (a NaN, or an infinity under "wrap") its message,
    after the elements before it, the input also unaligned."""
    rng = np.random.default_rng([FLOAT_TYPES.index(source), INT_TYPES.index(target), int(out_of_range == "wrap")])
    for rounding in ROUNDING_MODES:
        kw = {"rounding_mode": rounding, "out_of_range_mode": out_of_range}
        where = (source, target, rounding, out_of_range)
        n = int(rng.integers(256, 1300))
        arr = random_values(source, target, n, rng)
        known = {}
        want = want_of(arr, source, target, rounding, out_of_range, known)
        fails = np.array([isinstance(w, Failure) for w in want])
        arr[fails] = np.array(FILLER, dtype=source)[rng.integers(0, len(FILLER), int(fails.sum()))]
        want = want_of(arr, source, target, rounding, out_of_range, known)
        assert_converts(arr, target, kw, want, where)

        failing = int(rng.integers(0, n))
        bad_value = math.nan if out_of_range == "clamp" else [math.nan, -math.nan, math.inf, -math.inf][failing % 4]
        unaligned = unaligned_copy(arr)
        unaligned[failing] = bad_value
        message = expected(bad_value, source, target, rounding, out_of_range).message
        assert_fails(unaligned, source, target, kw, failing, want, message, (*where, failing))
