"""cast_array_into end to end: the checks in order and what `out` holds after
each, output layouts, empty and 0-d outputs, writes before a failing element,
overlapping memory, arrays changed while the map is read, references, and
every pair against cast_array."""

import gc
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from _tavrin import cast_array, cast_array_into
from conftest import (A8, AVX2, CLAMP_CHUNKS, NE, Sub, argument, dtype_assignment, edge_array, failing_entries,
                      raises_exactly, unaligned_copy)
from exact_model import ALL_TYPES, OUT_OF_RANGE_MODES, ROUNDING_MODES

NOT_C = "Output array must be row-major (C-contiguous) and writeable"


def nines(shape=3, dtype=np.uint8):
    return lambda: np.full(shape, 9, dtype)


def read_only(arr):
    arr.flags.writeable = False
    return arr


def out_of_range(value, lo, hi):
    return (f"Value {value} out of range [{lo}, {hi}]. Set out_of_range='clamp' or out_of_range='wrap' "
            "to handle this.")


def check(call, make_out, exc_type, message, after):
    out = make_out()
    before = out.copy() if isinstance(out, np.ndarray) else out
    raises_exactly(lambda: call(out), exc_type, message)
    if isinstance(out, np.ndarray):
        want = before if after is None else np.array(after, dtype=out.dtype)
        np.testing.assert_array_equal(out, want)


# name: (call(out), out factory, exception type, exact message, `out` afterwards
# (None: as before the call)), in the order in which the checks run.
CHECKS = {
    "too many": (lambda out: cast_array_into(A8, out, NE), nines(), TypeError,
                 "cast_array_into() takes 2 positional arguments but 3 were given", None),
    "unexpected keyword": (lambda out: cast_array_into(A8, out, rounding_mode=NE, target_dtype="int8"), nines(),
                           TypeError, "cast_array_into() got an unexpected keyword argument 'target_dtype'", None),
    "out twice": (lambda out: cast_array_into(A8, out, out=out, rounding_mode=NE), nines(), TypeError,
                  "cast_array_into() got multiple values for argument 'out'", None),
    "both arrays missing": (lambda out: cast_array_into(rounding_mode=NE), nines(), TypeError,
                            "cast_array_into() missing 2 required positional arguments: 'arr' and 'out'", None),
    "out missing": (lambda out: cast_array_into(A8, rounding_mode=NE), nines(), TypeError,
                    "cast_array_into() missing 1 required positional argument: 'out'", None),
    "rounding missing": (lambda out: cast_array_into(A8, out), nines(), TypeError,
                         "cast_array_into() missing 1 required keyword argument: 'rounding_mode'", None),
    "neither an array": (lambda out: cast_array_into([1], [2], rounding_mode=NE), nines(), TypeError,
                         argument("arr", "list", "PyUntypedArray"), None),
    "out a list, bad mode": (lambda out: cast_array_into(A8, [2], rounding_mode="x"), nines(), TypeError,
                             argument("out", "list", "PyUntypedArray"), None),
    "rounding an int": (lambda out: cast_array_into(A8, out, rounding_mode=5), nines(), TypeError,
                        argument("rounding_mode", "int", "PyString"), None),
    "rounding unknown, bad dtypes": (lambda out: cast_array_into(A8, out.astype(bool), rounding_mode="Nearest-even"),
                                     nines(), ValueError, "Unknown rounding mode: Nearest-even", None),
    "out_of_range unknown": (lambda out: cast_array_into(A8, out, rounding_mode=NE, out_of_range_mode="CLAMP"),
                             nines(), ValueError, "Unknown out_of_range mode: CLAMP", None),
    "out_of_range bytes": (lambda out: cast_array_into(A8, out, rounding_mode=NE, out_of_range_mode=b"wrap"),
                           nines(), TypeError, argument("out_of_range_mode", "bytes", "PyString"), None),
    "both dtypes unsupported, shapes differ": (lambda out: cast_array_into(np.zeros(2, complex), out,
                                                                           rounding_mode=NE),
                                               nines(3, bool), TypeError, "Unsupported numpy dtype: complex128",
                                               None),
    "out bool": (lambda out: cast_array_into(A8, out, rounding_mode=NE), nines(3, bool), TypeError,
                 "Unsupported numpy dtype: bool", None),
    "shapes transposed": (lambda out: cast_array_into(np.zeros((2, 3), np.int8), out, rounding_mode=NE),
                          nines((3, 2)), ValueError, "Shape mismatch: input shape [2, 3] != output shape [3, 2]",
                          None),
    "same count, other shape": (lambda out: cast_array_into(np.zeros(6, np.int8), out, rounding_mode=NE),
                                nines((2, 3)), ValueError,
                                "Shape mismatch: input shape [6] != output shape [2, 3]", None),
    "0-d into one element": (lambda out: cast_array_into(np.array(1, np.int8), out, rounding_mode=NE),
                             nines(1), ValueError, "Shape mismatch: input shape [] != output shape [1]", None),
    "empty shapes differ": (lambda out: cast_array_into(np.zeros((0, 2), np.int8), out, rounding_mode=NE),
                            nines((2, 0)), ValueError, "Shape mismatch: input shape [0, 2] != output shape [2, 0]",
                            None),
    "input not C, out read-only": (lambda out: cast_array_into(np.zeros(6, np.int8)[::2], read_only(out),
                                                               rounding_mode=NE, scalar_map_entries=failing_entries()),
                                   nines(), ValueError, "Input array must be row-major (C-contiguous)", None),
    "input byte-swapped": (lambda out: cast_array_into(np.zeros(3, ">i2"), out, rounding_mode=NE), nines(),
                           TypeError, "'ndarray' object cannot be converted to 'PyArray<T, D>'", None),
    "map raises, out read-only": (lambda out: cast_array_into(A8, read_only(out), rounding_mode=NE,
                                                              scalar_map_entries=failing_entries()),
                                  nines(), RuntimeError, "entries refused", None),
    "map value refused": (lambda out: cast_array_into(A8, out, rounding_mode=NE, scalar_map_entries=[(1, -1)]),
                          nines(), TypeError,
                          "scalar_map target value -1: expected a value convertible to target dtype uint8", None),
    "out byte-swapped": (lambda out: cast_array_into(np.zeros(3, np.int16), out, rounding_mode=NE),
                         nines(3, ">i2"), TypeError, "'ndarray' object cannot be converted to 'PyArray<T, D>'",
                         None),
    "out subclass byte-swapped, empty": (lambda out: cast_array_into(np.zeros(0, np.float32), out.view(Sub),
                                                                     rounding_mode=NE),
                                         nines(0, ">f4"), TypeError,
                                         "'Sub' object cannot be converted to 'PyArray<T, D>'", None),
    "out read-only": (lambda out: cast_array_into(A8, read_only(out), rounding_mode=NE, out_of_range_mode="clamp"),
                      nines(), ValueError, NOT_C, None),
    "out Fortran": (lambda out: cast_array_into(np.zeros((2, 3), np.int8), out, rounding_mode=NE),
                    lambda: np.full((2, 3), 9, np.uint8, order="F"), ValueError, NOT_C, None),
    "element out of range": (lambda out: cast_array_into(np.array([5, -1, 7], np.int8), out, rounding_mode=NE),
                             nines(), ValueError, out_of_range(-1, 0, 127), [5, 9, 9]),
    "unmapped NaN": (lambda out: cast_array_into(np.array([1.5, 2.5, np.nan, 4.0]), out, rounding_mode=NE),
                     nines(4, np.int8), ValueError, "Cannot cast NaN to integer type without scalar_map",
                     [2, 2, 9, 9]),
    "rounded value out of range": (lambda out: cast_array_into(np.array([300.7]), out, rounding_mode=NE),
                                   nines(1), ValueError, out_of_range(301, 0, 255), None),
    "infinity under wrap": (lambda out: cast_array_into(np.array([np.inf, -np.inf], np.float32), out,
                                                        rounding_mode=NE, out_of_range_mode="wrap"),
                            nines(2, np.int16), ValueError, "Cannot cast inf to integer type without scalar_map",
                            None),
    "float16 overflow": (lambda out: cast_array_into(np.array([1.0, 100000.0, 2.0]), out, rounding_mode=NE),
                         nines(3, np.float16), ValueError, out_of_range(100000, -65504, 65504), [1.0, 9.0, 9.0]),
    "float16 overflow under wrap": (lambda out: cast_array_into(np.array([1.0, 100000.0, 2.0]), out,
                                                                rounding_mode=NE, out_of_range_mode="wrap"),
                                    nines(3, np.float16), ValueError, out_of_range(100000, -65504, 65504),
                                    [1.0, 9.0, 9.0]),
}


@pytest.mark.parametrize("name", CHECKS)
def test_check_order(name):
    check(*CHECKS[name])


@pytest.mark.parametrize("source, target, values, kw, want", [
    ("float64", "float64", [1.0, np.nan, -0.0], {}, [1.0, np.nan, -0.0]),
    ("float64", "int8", [1.5, 2.5, np.nan, 4.0], {"scalar_map_entries": [(float("nan"), -1)]}, [2, 2, -1, 4]),
    ("float64", "uint8", [300.7], {"out_of_range_mode": "clamp"}, [255]),
    ("float64", "uint8", [300.7], {"out_of_range_mode": "wrap"}, [45]),
    ("float32", "int16", [np.inf, -np.inf], {"out_of_range_mode": "clamp"}, [32767, -32768]),
    ("float64", "float16", [1.0, 100000.0, 2.0], {"out_of_range_mode": "clamp"}, [1.0, np.inf, 2.0]),
    ("int8", "int8", [1, 2], {"scalar_map_entries": {1: 2, 2: 3}}, [2, 3]),
    ("int8", "uint8", [5, -1], {"scalar_map_entries": [(-1, 200)]}, [5, 200]),
    ("uint32", "int64", [4294967295], {}, [4294967295]),
    ("int64", "float64", [2**53 + 3], {"rounding_mode": "towards-zero"}, [2.0**53 + 4]),
])
def test_converts_into_out(source, target, values, kw, want):
    out = np.full(len(values), 7, dtype=target)
    kw = {"rounding_mode": NE, **kw}
    assert cast_array_into(np.array(values, dtype=source), out, **kw) is None
    assert out.tobytes() == np.array(want, dtype=target).tobytes()


def test_equivalent_spellings_of_arguments():
    want = np.array([1, 0, 100], np.uint8)
    for call in (lambda a, o: cast_array_into(arr=a, out=o, rounding_mode=NE, out_of_range_mode="clamp"),
                 lambda a, o: cast_array_into(a, out=o, rounding_mode=NE, out_of_range_mode="clamp",
                                              scalar_map_entries=None),
                 lambda a, o: cast_array_into(a.view(Sub), o.view(Sub), rounding_mode=NE, out_of_range_mode="clamp")):
        out = np.zeros(3, np.uint8)
        assert call(A8, out) is None
        np.testing.assert_array_equal(out, want)


def strided_layouts():
    """(name, out, accepted): non-empty outputs of 6 int16 elements in various layouts."""
    records = np.zeros(6, dtype=np.dtype([("a", "u1"), ("b", "<i2")], align=False))
    shaped = np.zeros((6, 1, 1), np.int16)
    length_one_axes = np.lib.stride_tricks.as_strided(shaped, strides=(2, 7, -3))
    unaligned = np.frombuffer(bytearray(13), np.int16, offset=1)
    return [
        ("Fortran 2-D", np.zeros((2, 3), np.int16, order="F"), False),
        ("reversed", np.zeros(6, np.int16)[::-1], False),
        ("strided", np.zeros(12, np.int16)[::2], False),
        ("broadcast", np.broadcast_to(np.zeros(1, np.int16), (6,)), False),
        ("broadcast writeable", np.lib.stride_tricks.as_strided(np.zeros(1, np.int16), (6,), (0,)), False),
        ("packed record field", records["b"], False),
        ("read-only", read_only(np.zeros(6, np.int16)), False),
        ("length-1 axes, odd strides", length_one_axes, True),
        ("unaligned C layout", unaligned, True),
    ]


@pytest.mark.parametrize("name, out, accepted", [pytest.param(*row, id=row[0]) for row in strided_layouts()])
def test_output_layouts(name, out, accepted):
    arr = np.arange(1, 7, dtype=np.int8).reshape(out.shape)
    before = np.array(out, copy=True)
    if accepted:
        assert cast_array_into(arr, out, rounding_mode=NE) is None, name
        np.testing.assert_array_equal(out, arr.astype(np.int16))
    else:
        with pytest.raises(ValueError, match=r"^Output array must be row-major \(C-contiguous\) and writeable$"):
            cast_array_into(arr, out, rounding_mode=NE)
        np.testing.assert_array_equal(out, before)


def test_fortran_with_one_long_axis_is_accepted():
    for shape in ((1, 5), (5, 1)):
        out = np.zeros(shape, np.float32, order="F")
        cast_array_into(np.ones(shape, np.int32), out, rounding_mode=NE)
        assert (out == 1).all()


@pytest.mark.parametrize("out", [
    np.zeros((3, 0), np.int8),
    read_only(np.zeros((0, 4), np.int8)),
    np.zeros((4, 0), np.int8).T,
    np.zeros((0, 4), np.int8)[:, ::-1],
], ids=["empty", "read-only", "transposed", "reversed"])
def test_empty_output_returns_none(out):
    arr = np.zeros(out.shape, np.float64)
    references = sys.getrefcount(out)
    assert cast_array_into(arr, out, rounding_mode=NE, scalar_map_entries=[(1.0, 2)]) is None
    assert sys.getrefcount(out) == references
    # The input, the map and the output's dtype are still checked first.
    with pytest.raises(RuntimeError):
        cast_array_into(arr, out, rounding_mode=NE, scalar_map_entries=failing_entries())
    with pytest.raises(TypeError, match="PyArray<T, D>"):
        cast_array_into(np.zeros(out.shape, ">f8"), out, rounding_mode=NE)
    with pytest.raises(TypeError, match="PyArray<T, D>"):
        cast_array_into(arr, out.astype(">i2"), rounding_mode=NE)


def test_zero_dimensional():
    out = np.array(5, np.int8)
    assert cast_array_into(np.array(300, np.int32), out, rounding_mode=NE, out_of_range_mode="clamp") is None
    assert out.shape == () and int(out) == 127
    out = np.array(0.0, np.float16)
    cast_array_into(np.array(2049, np.int32), out, rounding_mode="towards-positive")
    assert float(out) == 2050.0


# --- writes before a failing element -----------------------------------------

@pytest.mark.parametrize("aligned", [True, False], ids=["aligned", "unaligned"])
@pytest.mark.parametrize("source, target, kw, values, failing", [
    ("int32", "int8", {}, [1, -2, 3, 300, 4], 3),
    ("float64", "int8", {}, [1.5, 2.5, np.nan, 4.0], 2),
    ("float64", "float32", {"out_of_range_mode": "wrap"}, [0.5, 1e300, 2.0], 1),
    ("int64", "uint16", {"scalar_map_entries": [(-1, 1)]}, [-1, 2, -2, 3], 2),
    # The clamping pairs take the element loop with a map or nearest-away.
    ("float32", "uint8", {"out_of_range_mode": "clamp", "scalar_map_entries": [(2.0, 3)]}, [1.0] * 9 + [np.nan], 9),
    ("float64", "int32", {"out_of_range_mode": "clamp", "rounding_mode": "nearest-away"}, [1.0] * 6 + [np.nan], 6),
])
def test_elements_before_the_failure_are_written(aligned, source, target, kw, values, failing):
    arr = np.array(values, dtype=source)
    kw = {"rounding_mode": NE, **kw}
    out = np.full(len(values), 9, dtype=target)
    if not aligned:
        out, arr = unaligned_copy(out), unaligned_copy(arr)
    with pytest.raises(ValueError):
        cast_array_into(arr, out, **kw)
    want = np.full(len(values), 9, dtype=target)
    want[:failing] = cast_array(np.ascontiguousarray(arr[:failing]), target_dtype=target, **kw)
    np.testing.assert_array_equal(out, want)


@pytest.mark.skipif(not AVX2, reason="needs the x86 AVX2/FMA level")
@pytest.mark.parametrize("aligned", [True, False], ids=["aligned", "unaligned"])
@pytest.mark.parametrize("source, target, chunk", [
    ("float32", "uint8", 8), ("float64", "uint8", 4), ("float64", "int32", 4),
])
def test_vectorised_clamp_leaves_the_nan_chunk_unwritten(aligned, source, target, chunk):
    for nan_at in (chunk - 1, chunk + 1, 2 * chunk + chunk // 2):
        arr = np.ones(nan_at + 3, dtype=source)
        arr[nan_at] = np.nan
        out = np.zeros(arr.size, dtype=target)
        if not aligned:
            out, arr = unaligned_copy(out), unaligned_copy(arr)
        with pytest.raises(ValueError, match="^Cannot cast NaN to integer type without scalar_map$"):
            cast_array_into(arr, out, rounding_mode="towards-zero", out_of_range_mode="clamp")
        written = nan_at - nan_at % chunk
        assert out.tolist() == [1] * written + [0] * (arr.size - written), nan_at


@pytest.mark.parametrize("source, target, kw", [
    ("float64", "int32", {"out_of_range_mode": "clamp", "rounding_mode": "towards-zero"}),  # vectorised clamp
    ("float64", "int16", {"rounding_mode": NE}),
    ("float32", "float16", {"rounding_mode": "towards-positive"}),
])
@pytest.mark.parametrize("failing", [8191, 8192, 8195, 3 * 8192 + 13])
def test_failure_past_the_first_block_of_unaligned_arrays(source, target, kw, failing):
    # Unaligned arrays are converted a block at a time; a failure in any block
    # leaves `out` as an aligned conversion would.
    values = np.linspace(-300.0, 300.0, failing + 100).astype(source)
    values[failing] = np.nan if target != "float16" else 1e10
    want = np.full(values.size, 7, dtype=target)
    with pytest.raises(ValueError) as aligned_error:
        cast_array_into(values, want, **kw)
    arr, out = unaligned_copy(values), unaligned_copy(np.full(values.size, 7, dtype=target))
    with pytest.raises(ValueError) as info:
        cast_array_into(arr, out, **kw)
    assert str(info.value) == str(aligned_error.value)
    assert out.tobytes() == want.tobytes()
    assert (want[failing:] == 7).all() and (want[:failing - 8] != 7).any()


@pytest.mark.parametrize("moved", ["input", "output", "both"])
@pytest.mark.parametrize("source, target, failing", [
    ("float64", "int32", 3 * 8192 + 13),  # the map's keys hit before the failing NaN
    ("int16", "uint8", 2 * 16384 + 5),     # a key beyond uint8 among the hits
])
def test_map_over_blocks_of_unaligned_arrays(moved, source, target, failing):
    # A map large enough to be indexed: every block of an unaligned array
    # uses it; the prefix before the failing element is written as an
    # aligned call writes it.
    rng = np.random.default_rng(5)
    values = rng.integers(0, 200, failing + 500).astype(source)
    keys = np.arange(0, 3000, 3).astype(source)
    values[::5] = 1000  # a key whose own conversion fails without the map
    entries = [(k, i % 100) for i, k in enumerate(keys.tolist())] + [(1000, 77)]
    values[failing] = np.nan if source == "float64" else -1
    kw = {"rounding_mode": NE, "scalar_map_entries": entries}
    want = np.full(values.size, 7, dtype=target)
    with pytest.raises(ValueError) as aligned_error:
        cast_array_into(values, want, **kw)
    arr = unaligned_copy(values) if moved != "output" else values
    out = np.full(values.size, 7, dtype=target)
    out = unaligned_copy(out) if moved != "input" else out
    with pytest.raises(ValueError) as info:
        cast_array_into(arr, out, **kw)
    assert str(info.value) == str(aligned_error.value)
    assert out.tobytes() == want.tobytes()
    assert (want[failing:] == 7).all() and (want[:failing] == 77).sum() >= failing // 5


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          cwd="/", check=False)


def test_failure_writes_nothing_from_the_failing_element_on():
    # An unaligned int32 `out` across two pages, the second one read-only from
    # the failing element's last bytes on: writing any of it would crash.
    result = run_python("""
        import ctypes, mmap
        import numpy as np
        from _tavrin import cast_array_into
        page = mmap.PAGESIZE
        buf = mmap.mmap(-1, 2 * page)
        out = np.frombuffer(buf, np.int32, offset=1, count=(page + 300) // 4)
        failing = (page - 1) // 4
        arr = np.ones(out.size)
        arr[failing] = np.nan
        address = ctypes.addressof(ctypes.c_char.from_buffer(buf))
        assert ctypes.CDLL(None).mprotect(ctypes.c_void_p(address + page), page, mmap.PROT_READ) == 0
        try:
            cast_array_into(arr, out, rounding_mode="nearest-even")
        except ValueError as e:
            assert str(e) == "Cannot cast NaN to integer type without scalar_map", str(e)
        assert (out[:failing] == 1).all() and (out[failing:] == 0).all()
    """)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("call", ["cast_array", "cast_array_into"])
def test_unaligned_arrays_take_bounded_memory(call):
    # 64 MiB of unaligned float64 into float32: the peak grows by the new
    # array at most, not by a copy of either array.
    result = run_python(f"""
        import resource
        import numpy as np
        from _tavrin import cast_array, cast_array_into
        n = 1 << 23
        arr = np.frombuffer(bytearray(8 * n + 1), np.float64, offset=1)
        arr[...] = 1.5
        out = np.frombuffer(bytearray(4 * n + 1), np.float32, offset=1)
        out[...] = 0
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        if "{call}" == "cast_array":
            out = cast_array(arr, target_dtype="float32", rounding_mode="nearest-even")
            allowed = 4 * n // 1024
        else:
            cast_array_into(arr, out, rounding_mode="nearest-even")
            allowed = 0
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        assert (out == 1.5).all()
        assert grown < allowed + 8192, grown
    """)
    assert result.returncode == 0, result.stderr


# --- overlapping memory -------------------------------------------------------

def converted_separately(arr, target, **kw):
    return cast_array(np.array(arr, copy=True), target_dtype=target, **kw)


@pytest.mark.parametrize("shift", [-3, -1, 1, 2])
def test_shifted_view_of_the_same_buffer(shift):
    buffer = np.arange(-4, 12, dtype=np.int32)
    n = buffer.size - abs(shift)
    arr = buffer[max(0, -shift):][:n]
    out = buffer[max(0, shift):][:n]
    kw = {"rounding_mode": NE, "scalar_map_entries": [(0, 100), (5, -5)]}
    want = converted_separately(arr, "int32", **kw)
    cast_array_into(arr, out, **kw)
    np.testing.assert_array_equal(out, want)


@pytest.mark.parametrize("source, target, make_out, kw", [
    # the same bytes, read as the other type
    ("float64", "int64", lambda buf, n: buf.view(np.int64), {"rounding_mode": NE}),
    ("int32", "float32", lambda buf, n: buf.view(np.float32), {"rounding_mode": "towards-zero"}),
    # wider output over the start of a narrower input
    ("int16", "float64", lambda buf, n: np.frombuffer(buf.base, np.float64, count=n), {"rounding_mode": NE}),
    # narrower output ending inside the input
    ("float64", "int32", lambda buf, n: buf.view(np.int32)[n:], {"rounding_mode": NE, "out_of_range_mode": "clamp"}),
    ("float64", "uint8", lambda buf, n: buf.view(np.uint8)[-n:], {"rounding_mode": NE, "out_of_range_mode": "clamp"}),
    ("float32", "float16", lambda buf, n: buf.view(np.float16)[n:], {"rounding_mode": NE}),
])
def test_output_over_the_input_with_another_dtype(source, target, make_out, kw):
    n = 64
    values = [1.5, -2.5, 3.0, 250.7, -1.0, 7.25, 0.0, 100.0] * (n // 8)
    storage = bytearray(8 * n * 2)
    arr = np.frombuffer(storage, dtype=source, count=n)
    arr[...] = np.array(values).astype(source)
    out = make_out(arr, n)
    assert out.shape == arr.shape and np.shares_memory(out, arr)
    want = converted_separately(arr, target, **kw)
    assert cast_array_into(arr, out, **kw) is None
    np.testing.assert_array_equal(out, want)


def test_out_is_arr():
    for dtype, entries, values, want in (
        ("float64", [(float("nan"), 0.0)], [1.0, np.nan, -np.nan, 2.0], [1.0, 0.0, 0.0, 2.0]),
        ("int32", {5: 6, 6: 7}, [5, 6, 1], [6, 7, 1]),
        ("float16", [(1.0, 2.0)], [1.0, np.nan, -0.0], [2.0, np.nan, -0.0]),
        ("uint8", None, [1, 2, 3], [1, 2, 3]),
    ):
        for arr in (np.array(values, dtype=dtype), unaligned_copy(np.array(values, dtype=dtype))):
            assert cast_array_into(arr, arr, rounding_mode=NE, scalar_map_entries=entries) is None
            assert arr.tobytes() == np.array(want, dtype=dtype).tobytes()
    # Another view of the same elements converts like a separate array too.
    arr = np.array([1, 2, 1], np.int8)
    cast_array_into(arr, arr.view(), rounding_mode=NE, scalar_map_entries=[(1, 2), (2, 3)])
    assert arr.tolist() == [2, 3, 2]


# --- arrays changed while the map is read -----------------------------------

class Calls:
    """A map source whose conversion runs `action` once and gives 0."""

    def __init__(self, action):
        self.action = action

    def __index__(self):
        self.action()
        return 0


@pytest.mark.parametrize("resized, size", [("arr", 0), ("arr", 1), ("arr", 3), ("arr", 1000),
                                           ("out", 0), ("out", 2), ("out", 1000)])
def test_array_resized_while_the_map_is_read(resized, size):
    # The shapes no longer agree: nothing is written, nothing is half done.
    arrays = {"arr": np.arange(4, dtype=np.int64), "out": np.full(4, -1, np.int32)}
    arr, out = arrays["arr"], arrays["out"]
    resize = Calls(lambda: arrays[resized].resize(size, refcheck=False))
    with pytest.raises(ValueError) as info:
        cast_array_into(arr, out, rounding_mode=NE, scalar_map_entries=[(resize, 9)])
    assert str(info.value) == f"Shape mismatch: input shape [{arr.size}] != output shape [{out.size}]"
    assert arrays[resized].shape == (size,)
    # out keeps its old elements (and the zeros resize added).
    assert out.tolist() == ([-1] * min(out.size, 4) + [0] * max(out.size - 4, 0))


def test_arrays_changed_while_the_map_is_read():
    arr = np.arange(4, dtype=np.int64)
    out = np.full(4, -1, np.int32)

    def make_read_only():
        out.flags.writeable = False

    def change_dtype():
        arr.dtype = np.int8

    with pytest.raises(ValueError, match=f"^{re.escape(NOT_C)}$"):
        cast_array_into(arr, out, rounding_mode=NE, scalar_map_entries=[(Calls(make_read_only), 9)])
    out.flags.writeable = True
    with dtype_assignment(), pytest.raises(TypeError, match=r"^'ndarray' object cannot be converted to 'PyArray<T, D>'$"):
        cast_array_into(arr, out, rounding_mode=NE, scalar_map_entries=[(Calls(change_dtype), 9)])
    assert (out == -1).all()


# --- references ---------------------------------------------------------------

@pytest.mark.parametrize("make_out, kw, exc", [
    (lambda: np.zeros(3, np.uint8), {"out_of_range_mode": "clamp", "scalar_map_entries": [(7, 3)]}, None),
    (lambda: np.zeros(3, np.uint8), {}, ValueError),  # element
    (lambda: np.zeros(3, np.uint8), {"scalar_map_entries": failing_entries}, RuntimeError),
    (lambda: np.zeros(3, np.uint8), {"scalar_map_entries": [(1, -1)]}, TypeError),
    (lambda: np.zeros(3, np.uint8), {"rounding_mode": "x"}, ValueError),
    (lambda: np.zeros(2, np.uint8), {}, ValueError),  # shape
    (lambda: np.zeros(3, ">u2"), {}, TypeError),
    (lambda: read_only(np.zeros(3, np.uint8)), {}, ValueError),
], ids=["success", "element", "map raises", "map value", "mode", "shape", "out dtype", "out layout"])
def test_references(make_out, kw, exc):
    arr = np.array([-5, 1, 7], dtype=np.int8)
    out = make_out()
    before = [sys.getrefcount(arr), sys.getrefcount(out)]
    for _ in range(3):
        call_kw = {"rounding_mode": NE, **kw}
        if callable(call_kw.get("scalar_map_entries")):
            call_kw["scalar_map_entries"] = call_kw["scalar_map_entries"]()
        if exc is None:
            assert cast_array_into(arr, out, **call_kw) is None
        else:
            with pytest.raises(exc):
                cast_array_into(arr, out, **call_kw)
    gc.collect()
    assert [sys.getrefcount(arr), sys.getrefcount(out)] == before


# --- every pair against cast_array --------------------------------------------

@pytest.mark.parametrize("target", ALL_TYPES)
@pytest.mark.parametrize("source", ALL_TYPES)
def test_every_pair_writes_what_cast_array_returns(source, target):
    arr = edge_array(source)
    fill = np.frombuffer(b"\xa5" * (arr.size * np.dtype(target).itemsize), dtype=target)
    for rounding in ROUNDING_MODES:
        for out_of_range in OUT_OF_RANGE_MODES:
            kw = {"rounding_mode": rounding, "out_of_range_mode": out_of_range}
            out = fill.copy()
            try:
                want = cast_array(arr, target_dtype=target, **kw)
            except ValueError as e:
                with pytest.raises(ValueError) as info:
                    cast_array_into(arr, out, **kw)
                assert str(info.value) == str(e)
                continue
            assert cast_array_into(arr, out, **kw) is None
            assert out.tobytes() == want.tobytes(), (rounding, out_of_range)


@pytest.mark.parametrize("target", ALL_TYPES)
@pytest.mark.parametrize("source", ALL_TYPES)
def test_every_pair_stops_where_cast_array_fails(source, target):
    """After a failure `out` holds the converted elements before the failing one
    (but the vectorised clamp's unwritten chunk) and its old bytes after it."""
    arr = edge_array(source)
    itemsize = np.dtype(target).itemsize
    for rounding in ROUNDING_MODES:
        for out_of_range in OUT_OF_RANGE_MODES:
            kw = {"rounding_mode": rounding, "out_of_range_mode": out_of_range}
            failing = None
            for i in range(arr.size):
                try:
                    cast_array(arr[i:i + 1], target_dtype=target, **kw)
                except ValueError:
                    failing = i
                    break
            if failing is None:
                continue
            out = np.frombuffer(bytearray(b"\xa5" * (arr.size * itemsize)), dtype=target)
            with pytest.raises(ValueError):
                cast_array_into(arr, out, **kw)
            raw = out.tobytes()
            assert raw[failing * itemsize:] == b"\xa5" * ((arr.size - failing) * itemsize)
            written = failing
            chunk = CLAMP_CHUNKS.get((source, target))
            if AVX2 and chunk and out_of_range == "clamp" and rounding != "nearest-away":
                written -= failing % chunk
                assert raw[written * itemsize:] == b"\xa5" * ((arr.size - written) * itemsize)
            prefix = cast_array(arr[:written], target_dtype=target, **kw)
            assert raw[:written * itemsize] == prefix.tobytes(), (rounding, out_of_range)
