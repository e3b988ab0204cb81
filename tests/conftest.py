"""Helpers the test modules share."""

import contextlib
import faulthandler
import math
import os
import warnings

import numpy as np
import pytest

import _tavrin
from exact_model import INT_TYPES, int_bounds

NE = "nearest-even"
# Seconds a test may run (the slowest takes seconds, tens of them under emulation).
TIME_LIMIT = 300
A8 = np.array([1, -5, 100], dtype=np.int8)

# The module's own answer: the three clamping pairs run vectorised at this level.
AVX2 = _tavrin._dispatch_level() == "avx2"
# Their vector chunks (elements): a failing element may leave its chunk unwritten there.
CLAMP_CHUNKS = {("float32", "uint8"): 8, ("float64", "uint8"): 4, ("float64", "int32"): 4}


@pytest.fixture(scope="session")
def real_stderr(pytestconfig):
    """The run's own standard error (the tests' is captured), as a file descriptor."""
    with pytestconfig.pluginmanager.getplugin("capturemanager").global_and_fixture_disabled():
        fd = os.dup(2)
    yield fd
    os.close(fd)


@pytest.fixture(autouse=True)
def time_limit(real_stderr):
    """A test still running after TIME_LIMIT seconds ends the run: faulthandler's watchdog, a thread
    that needs no interpreter lock (so a test stuck in the extension is caught too), prints every
    thread's stack, the test's function among them, and exits with status 1."""
    faulthandler.dump_traceback_later(TIME_LIMIT, exit=True, file=real_stderr)
    yield
    faulthandler.cancel_dump_traceback_later()


class Sub(np.ndarray):
    pass


def failing_entries():
    raise RuntimeError("entries refused")
    yield (0, 0)


def argument(name, type_name, target):
    return f"argument '{name}': '{type_name}' object cannot be converted to '{target}'"


def raises_exactly(call, exc_type, message):
    """Runs call, expecting exc_type with exactly message and no chained exception."""
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is exc_type
    assert str(info.value) == message
    assert info.value.__cause__ is None and info.value.__context__ is None


def dtype_assignment():
    """The context for assigning `arr.dtype`: NumPy 2.5 deprecates it (expect the warning), and a
    NumPy that refuses it skips the test."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            np.empty(1, np.int64).dtype = np.int8
        except (AttributeError, TypeError) as e:
            pytest.skip(f"NumPy {np.__version__} no longer assigns an array's dtype: {e}")
    if np.lib.NumpyVersion(np.__version__) >= "2.5.0":
        return pytest.warns(DeprecationWarning, match="^Setting the dtype on a NumPy array has been deprecated")
    return contextlib.nullcontext()


def unaligned_copy(arr):
    raw = np.frombuffer(bytearray(arr.nbytes + 1), arr.dtype, offset=1)
    raw[...] = arr
    assert arr.itemsize == 1 or not raw.flags.aligned
    return raw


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
