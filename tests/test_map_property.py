"""The scalar-map rule against an oracle, on generated maps and data: each
element equal to a key takes the first such entry's target (a NaN key
matches every NaN, a zero key both zeros); every other element converts as
the map-less call converts it; the first element that fails raises its own
error, after the elements before it are written."""

import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from _tavrin import cast_array, cast_array_into
from exact_model import ALL_TYPES, FLOAT_TYPES, OUT_OF_RANGE_MODES, ROUNDING_MODES

# Key counts: "all" is every value of an 8- or 16-bit source (a complete table).
KEY_COUNTS = ["all", 1, 2, 3, 8, 17, 100, 1000]
# Shares of hits, a block's worth at a time.
SHARES = [0.0, 0.01, 0.5, 1.0]


def block_of(dtype):
    """Elements in the scan's 8 KiB block of source."""
    return 8192 // np.dtype(dtype).itemsize


def lengths(dtype):
    block = block_of(dtype)
    rows = [1, 15, 16, 17, 255, 256, 257, 319, 320, block - 1, block + 256, block + 257, 2 * block + 300]
    # A 16-bit source's table: once 1 in 4 of its 65536 values' worth of elements is left.
    return rows + [5 * block] if np.dtype(dtype).itemsize == 2 else rows


def canonical(x):
    """A value as the map matches it: NaNs as one, both zeros as one."""
    if isinstance(x, float):
        return "nan" if math.isnan(x) else (0.0 if x == 0 else x)
    return x


def values_of(dtype, rng, n):
    """n values of dtype: random encodings, small whole numbers and specials."""
    dt = np.dtype(dtype)
    raw = np.frombuffer(rng.bytes(n * dt.itemsize), dtype=dt)
    small = rng.integers(-3, 130, n).astype(np.float64)
    if dt.kind == "f":
        specials = np.array([0.0, -0.0, math.nan, -math.nan, math.inf, -math.inf, 1.5, -2.5, 70000.0, 1e300])
        small = np.where(rng.random(n) < 0.2, specials[rng.integers(0, len(specials), n)], small)
    with np.errstate(all="ignore"):
        small = small.astype(dt) if dt.kind == "f" else np.clip(small, *_bounds(dt)).astype(dt)
    return np.where(rng.random(n) < 0.3, raw, small)


def _bounds(dt):
    info = np.iinfo(dt)
    return info.min, info.max


def every_value(dtype):
    dt = np.dtype(dtype)
    return np.arange(2 ** (8 * dt.itemsize), dtype=np.uint64).astype(f"u{dt.itemsize}").view(dt)


@st.composite
def cases(draw):
    source = draw(st.sampled_from(ALL_TYPES))
    target = draw(st.sampled_from(ALL_TYPES))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    count = draw(st.sampled_from(KEY_COUNTS))
    if count == "all" and np.dtype(source).itemsize > 2:
        count = 2000
    if count == "all":
        keys = every_value(source)
    else:
        keys = values_of(source, rng, count)
    keys = [k.item() for k in keys]
    if source in FLOAT_TYPES:
        extra = draw(st.sets(st.sampled_from(["nan", "+0", "-0"])))
        keys += [{"nan": math.nan, "+0": 0.0, "-0": -0.0}[e] for e in sorted(extra)]
    targets = [t.item() for t in values_of(target, rng, len(keys))]
    entries = list(zip(keys, targets))
    if draw(st.booleans()):  # duplicates with other targets: the first pair wins
        again = rng.integers(0, len(entries), min(len(entries), 50))
        others = [t.item() for t in values_of(target, rng, len(again))]
        entries += [(entries[i][0], t) for i, t in zip(again, others)]
    n = draw(st.sampled_from(lengths(source)) | st.integers(1, 3 * block_of(source)))
    # Hits and misses by parts of about a block, each with its own share.
    data = values_of(source, rng, n)
    key_values = np.array(keys, dtype=source) if keys else data[:0]
    start = 0
    while start < n:
        part = min(n - start, int(rng.integers(1, 2 * block_of(source))))
        share = draw(st.sampled_from(SHARES))
        hit = rng.random(part) < share
        data[start:start + part][hit] = key_values[rng.integers(0, len(key_values), int(hit.sum()))]
        start += part
    if draw(st.booleans()):  # a failing element after the hits, where the pair has one
        info = None if source in FLOAT_TYPES else np.iinfo(source)
        failing = math.nan if info is None else info.min if info.min < 0 else info.max
        data[max(0, n - 1 - int(rng.integers(0, 300)))] = np.array(failing, dtype=source)
    rounding = draw(st.sampled_from(ROUNDING_MODES))
    out_of_range = draw(st.sampled_from(OUT_OF_RANGE_MODES))
    into = draw(st.sampled_from(["alloc", "into", "into unaligned"]))
    return source, target, entries, data, rounding, out_of_range, into


def expected(data, target, entries, rounding, out_of_range):
    """The oracle: (values, the first failing index or None, its message)."""
    first = {}
    for k, t in entries:
        first.setdefault(canonical(k), t)
    found = [first.get(canonical(x), first) for x in data.tolist()]
    hit = np.array([f is not first for f in found], dtype=bool)
    want = np.zeros(len(data), dtype=target)
    want[hit] = np.array([f for f in found if f is not first], dtype=target)
    rest = np.flatnonzero(~hit)

    def mapless(idx):
        return cast_array(data[idx], target_dtype=target, rounding_mode=rounding, out_of_range_mode=out_of_range)

    try:
        want[rest] = mapless(rest)
        return want, None, None
    except ValueError:
        pass
    lo, hi = 0, len(rest) - 1  # the first failing miss: mapless(rest[:k]) succeeds for k <= lo
    while lo < hi:
        mid = (lo + hi + 1) // 2
        try:
            mapless(rest[:mid])
            lo = mid
        except ValueError:
            hi = mid - 1
    want[rest[:lo]] = mapless(rest[:lo])
    with pytest.raises(ValueError) as info:
        mapless(rest[lo:lo + 1])
    return want, int(rest[lo]), str(info.value)


def same(got, want):
    if got.dtype.kind != "f":
        return np.array_equal(got, want)
    bits = f"u{got.itemsize}"
    return bool(np.all((got.view(bits) == want.view(bits)) | (np.isnan(got) & np.isnan(want))))


# The same examples every run (no database: the tests may run from a read-only tree).
@settings(max_examples=300, deadline=None, derandomize=True, database=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(cases())
def test_map_rule_against_the_mapless_call(case):
    source, target, entries, data, rounding, out_of_range, into = case
    want, failing, message = expected(data, target, entries, rounding, out_of_range)
    kw = dict(rounding_mode=rounding, out_of_range_mode=out_of_range, scalar_map_entries=entries)
    if into == "alloc":
        if failing is None:
            got = cast_array(data, target_dtype=target, **kw)
            assert same(got, want)
        else:
            with pytest.raises(ValueError) as info:
                cast_array(data, target_dtype=target, **kw)
            assert str(info.value) == message
        return
    buf = np.zeros(len(data) * np.dtype(target).itemsize + 1, dtype=np.uint8)
    out = buf[1:].view(target) if into == "into unaligned" else np.zeros(len(data), dtype=target)
    if failing is None:
        assert cast_array_into(data, out, **kw) is None
        assert same(out, want)
    else:
        with pytest.raises(ValueError) as info:
            cast_array_into(data, out, **kw)
        assert str(info.value) == message
        assert same(out[:failing], want[:failing])
