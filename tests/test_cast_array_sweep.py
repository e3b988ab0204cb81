"""Every (source, target) pair under every rounding and out-of-range mode, on
edge values, against exact expected results."""

import math

import numpy as np
import pytest

import _tavrin
from conftest import edge_array
from exact_model import ALL_TYPES, INT_TYPES, OUT_OF_RANGE_MODES, ROUNDING_MODES, Failure, expected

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
