"""Every (source, target) pair under every rounding and out-of-range mode, on
edge values, against exact expected results."""

import math

import numpy as np
import pytest

import _tavrin
from exact_model import (ALL_TYPES, FLOAT_TYPES, INT_TYPES, OUT_OF_RANGE_MODES, ROUNDING_MODES, Failure,
                         expected, int_bounds)

INT_CANDIDATES = sorted({
    0, 1, 2, 3, 127, 128, 129, 255, 256, 2047, 2049, 2051, 4097, 32767, 32768, 65504, 65505, 65519, 65520,
    65535, 65536, 2**24 + 1, 2**24 + 3, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**53 + 1, 2**53 + 3,
    2**62 + 2**38 - 1, 2**62 + 2**39 + 2**38 - 1, 2**63 - 1, 2**63, 2**64 - 1,
} | {-v for v in (1, 2, 127, 128, 129, 255, 2049, 32768, 32769, 65520, 2**31, 2**31 + 1, 2**53 + 1,
                  2**62 + 2**38 - 1, 2**63)})

FLOAT_CANDIDATES = [
    0.0, -0.0, 0.1, 0.3, -0.3, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994,
    127.4, 127.5, 128.0, -128.5, -129.0, 255.5, 256.0, 300.0, -4.0, 2049.0, 2049.0001, 65504.0,
    65519.998046875, 65519.999, 65520.0, -65520.0, 70000.0, 1e5, 32768.0, -32769.0, 2147483520.0,
    2147483647.5, 2.0**31, -(2.0**31), -(2.0**31) - 1, 2.0**32, 2.0**63, -(2.0**63), 2.0**63 + 2048,
    2.0**64, 4503599627370497.0, 8388609.0, 1e39, -1e39, 3.4028234663852886e38, 3.4028235677973366e38,
    5e-324, 1.401298464324817e-45, 2.0**-24, 2.0**-25, 3 * 2.0**-26, -(2.0**-25), 1e-7,
    math.inf, -math.inf, math.nan, -math.nan,
]


def edge_array(source):
    if source in INT_TYPES:
        lo, hi = int_bounds(source)
        values = [v for v in INT_CANDIDATES if lo <= v <= hi] + [lo, lo + 1, hi - 1, hi]
        return np.array(list(dict.fromkeys(values)), dtype=source)
    with np.errstate(over="ignore"):
        arr = np.array(FLOAT_CANDIDATES, dtype=np.float64).astype(source)
    _, first = np.unique(arr.view(f"u{arr.itemsize}"), return_index=True)
    return arr[np.sort(first)]


def element_value(arr, i, source):
    return int(arr[i]) if source in INT_TYPES else float(arr[i])


def assert_same(actual, want, where):
    if isinstance(want, float):
        got = float(actual)
        if math.isnan(want):
            assert math.isnan(got) and math.copysign(1, got) == math.copysign(1, want), where
        else:
            assert got == want and math.copysign(1, got) == math.copysign(1, want), (where, got, want)
    else:
        assert int(actual) == want, (where, int(actual), want)


def cast(arr, target, rounding, out_of_range):
    return _tavrin.cast_array(arr, target_dtype=target, rounding_mode=rounding, out_of_range_mode=out_of_range)


@pytest.mark.parametrize("target", ALL_TYPES)
@pytest.mark.parametrize("source", ALL_TYPES)
def test_every_pair_and_mode(source, target):
    arr = edge_array(source)
    values = [element_value(arr, i, source) for i in range(arr.size)]
    for rounding in ROUNDING_MODES:
        for out_of_range in OUT_OF_RANGE_MODES:
            want = [expected(v, source, target, rounding, out_of_range) for v in values]
            where = (source, target, rounding, out_of_range)
            failures = [i for i, w in enumerate(want) if isinstance(w, Failure)]

            # The whole array: the first failing element decides.
            if failures:
                with pytest.raises(ValueError) as info:
                    cast(arr, target, rounding, out_of_range)
                assert str(info.value) == want[failures[0]].message, where
            else:
                out = cast(arr, target, rounding, out_of_range)
                assert out.dtype == np.dtype(target) and out.shape == arr.shape
                for i, w in enumerate(want):
                    assert_same(out[i], w, (*where, values[i]))

            # The elements that convert, together; each failing one alone.
            good = [i for i in range(arr.size) if i not in failures]
            out = cast(arr[good], target, rounding, out_of_range)
            for j, i in enumerate(good):
                assert_same(out[j], want[i], (*where, values[i]))
            for i in failures:
                with pytest.raises(ValueError) as info:
                    cast(arr[i:i + 1], target, rounding, out_of_range)
                assert str(info.value) == want[i].message, (*where, values[i])
