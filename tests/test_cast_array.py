"""cast_array end to end: argument checks in order, the road's checks, shapes,
layouts, scalar maps through the road and references."""

import gc
import sys

import numpy as np
import pytest

from _tavrin import cast_array
from conftest import A8, NE, Sub, argument, dtype_assignment, failing_entries, raises_exactly

BOOLS = np.array([True, False])


class Str(str):
    pass


class NamedDtype(np.ndarray):
    """An array whose dtype attribute is its own."""

    @property
    def dtype(self):
        return self.fake_dtype


def named_dtype_array(dtype):
    arr = np.zeros(2, np.int8).view(NamedDtype)
    arr.fake_dtype = dtype
    return arr


class RaisingDtype:
    @property
    def name(self):
        raise KeyError("no name")


class NameIsInt:
    name = 5


class ArrayLike:
    def __init__(self):
        self.__array_interface__ = A8.__array_interface__


# (call, exception type, exact message), in the order in which the checks run.
CHECKS = {
    "too many": (lambda: cast_array(A8, "int8", dtype=1), TypeError,
                 "cast_array() takes 1 positional arguments but 2 were given"),
    "unexpected keyword": (lambda: cast_array(A8, dtype="int8", rounding_mode=NE), TypeError,
                           "cast_array() got an unexpected keyword argument 'dtype'"),
    "misspelt keyword before missing ones": (lambda: cast_array(A8, rounding="x"), TypeError,
                                             "cast_array() got an unexpected keyword argument 'rounding'"),
    "keyword with a lone surrogate": (lambda: cast_array(A8, **{"\udcff": 1}), TypeError,
                                      "cast_array() got an unexpected keyword argument '\udcff'"),
    "multiple values": (lambda: cast_array(A8, arr=A8, target_dtype="int8", rounding_mode=NE), TypeError,
                        "cast_array() got multiple values for argument 'arr'"),
    "arr missing": (lambda: cast_array(target_dtype="int8", rounding_mode=NE), TypeError,
                    "cast_array() missing 1 required positional argument: 'arr'"),
    "two keywords missing": (lambda: cast_array(A8), TypeError,
                             "cast_array() missing 2 required keyword arguments: 'target_dtype' and 'rounding_mode'"),
    "one keyword missing": (lambda: cast_array(arr=A8, target_dtype="int8"), TypeError,
                            "cast_array() missing 1 required keyword argument: 'rounding_mode'"),
    "arr None": (lambda: cast_array(None, target_dtype="int8", rounding_mode=NE), TypeError,
                 argument("arr", "NoneType", "PyUntypedArray")),
    "arr a list, bad mode too": (lambda: cast_array([1], target_dtype="int8", rounding_mode="x"), TypeError,
                                 argument("arr", "list", "PyUntypedArray")),
    "arr only array-like": (lambda: cast_array(ArrayLike(), target_dtype="int8", rounding_mode=NE), TypeError,
                            argument("arr", "ArrayLike", "PyUntypedArray")),
    "target None": (lambda: cast_array(A8, target_dtype=None, rounding_mode=NE), TypeError,
                    argument("target_dtype", "NoneType", "PyString")),
    "target without UTF-8": (lambda: cast_array(A8, target_dtype="\udcff", rounding_mode=NE), UnicodeEncodeError,
                             "'utf-8' codec can't encode character '\\udcff' in position 0: surrogates not allowed"),
    "rounding an int": (lambda: cast_array(A8, target_dtype="int8", rounding_mode=5), TypeError,
                        argument("rounding_mode", "int", "PyString")),
    "rounding bytes": (lambda: cast_array(A8, target_dtype="int8", rounding_mode=b"nearest-even"), TypeError,
                       argument("rounding_mode", "bytes", "PyString")),
    "rounding capitalised": (lambda: cast_array(A8, target_dtype="int8", rounding_mode="Nearest-even"), ValueError,
                             "Unknown rounding mode: Nearest-even"),
    "rounding underscore": (lambda: cast_array(A8, target_dtype="int8", rounding_mode="nearest_even"), ValueError,
                            "Unknown rounding mode: nearest_even"),
    "rounding blank": (lambda: cast_array(A8, target_dtype="int8", rounding_mode="nearest-even "), ValueError,
                       "Unknown rounding mode: nearest-even "),
    "rounding empty": (lambda: cast_array(A8, target_dtype="int8", rounding_mode=""), ValueError,
                       "Unknown rounding mode: "),
    "rounding bad, dtype bad": (lambda: cast_array(BOOLS, target_dtype="int8", rounding_mode="x"), ValueError,
                                "Unknown rounding mode: x"),
    "out_of_range an int": (lambda: cast_array(A8, target_dtype="int8", rounding_mode=NE, out_of_range_mode=1),
                            TypeError, argument("out_of_range_mode", "int", "PyString")),
    "out_of_range capitals": (lambda: cast_array(A8, target_dtype="int8", rounding_mode=NE,
                                                 out_of_range_mode="CLAMP"),
                              ValueError, "Unknown out_of_range mode: CLAMP"),
    "bool input, bad target": (lambda: cast_array(BOOLS, target_dtype="nope", rounding_mode=NE), TypeError,
                               "Unsupported numpy dtype: bool"),
    "complex input": (lambda: cast_array(np.zeros(2, complex), target_dtype="int8", rounding_mode=NE), TypeError,
                      "Unsupported numpy dtype: complex128"),
    "dtype name raises": (lambda: cast_array(named_dtype_array(RaisingDtype()), target_dtype="int8", rounding_mode=NE),
                          KeyError, "'no name'"),
    "dtype name not a str": (lambda: cast_array(named_dtype_array(NameIsInt()), target_dtype="int8",
                                                rounding_mode=NE),
                             TypeError, "'int' object cannot be converted to 'PyString'"),
    "long double input": (lambda: cast_array(np.zeros(2, np.longdouble), target_dtype="int8", rounding_mode=NE),
                          TypeError, f"Unsupported numpy dtype: {np.dtype(np.longdouble).name}"),
    "target capitalised": (lambda: cast_array(A8, target_dtype="Int8", rounding_mode=NE), TypeError,
                           "Unsupported target dtype: Int8"),
    "target with blank": (lambda: cast_array(A8, target_dtype=" int8", rounding_mode=NE), TypeError,
                          "Unsupported target dtype:  int8"),
    "target with NUL": (lambda: cast_array(A8, target_dtype="int8\0", rounding_mode=NE), TypeError,
                        "Unsupported target dtype: int8\0"),
    "target empty": (lambda: cast_array(A8, target_dtype="", rounding_mode=NE), TypeError,
                     "Unsupported target dtype: "),
    "target alias": (lambda: cast_array(A8, target_dtype="double", rounding_mode=NE), TypeError,
                     "Unsupported target dtype: double"),
    "target type code": (lambda: cast_array(A8, target_dtype="f4", rounding_mode=NE), TypeError,
                         "Unsupported target dtype: f4"),
    "target outside": (lambda: cast_array(A8, target_dtype="int", rounding_mode=NE), TypeError,
                       "Unsupported target dtype: int"),
    "input transposed, bad map": (lambda: cast_array(np.zeros((2, 3), np.int8).T, target_dtype="int8",
                                                     rounding_mode=NE, scalar_map_entries=failing_entries()),
                                  ValueError, "Input array must be row-major (C-contiguous)"),
    "input strided, byte-swapped": (lambda: cast_array(np.zeros(4, ">i4")[::2], target_dtype="int8",
                                                       rounding_mode=NE),
                                    ValueError, "Input array must be row-major (C-contiguous)"),
    "input byte-swapped": (lambda: cast_array(np.zeros(4, ">i4"), target_dtype="int8", rounding_mode=NE),
                           TypeError, "'ndarray' object cannot be converted to 'PyArray<T, D>'"),
    "subclass byte-swapped": (lambda: cast_array(np.zeros(4, ">u2").view(Sub), target_dtype="int8",
                                                 rounding_mode=NE),
                              TypeError, "'Sub' object cannot be converted to 'PyArray<T, D>'"),
    "map raises": (lambda: cast_array(A8, target_dtype="uint8", rounding_mode=NE,
                                      scalar_map_entries=failing_entries()),
                   RuntimeError, "entries refused"),
    "map raises, empty input": (lambda: cast_array(np.zeros((3, 0), np.int8), target_dtype="uint8",
                                                   rounding_mode=NE, scalar_map_entries=failing_entries()),
                                RuntimeError, "entries refused"),
    "element out of range": (lambda: cast_array(A8, target_dtype="uint8", rounding_mode=NE), ValueError,
                             "Value -5 out of range [0, 127]. Set out_of_range='clamp' or out_of_range='wrap' "
                             "to handle this."),
    "first failing element": (lambda: cast_array(np.array([1, 300, -1], np.int32), target_dtype="int8",
                                                 rounding_mode=NE),
                              ValueError, "Value 300 out of range [-128, 127]. Set out_of_range='clamp' or "
                                          "out_of_range='wrap' to handle this."),
}


@pytest.mark.parametrize("name", CHECKS)
def test_check_order(name):
    raises_exactly(*CHECKS[name])


def test_equivalent_spellings_of_arguments():
    want = cast_array(A8, target_dtype="uint8", rounding_mode=NE, out_of_range_mode="clamp")
    same = [
        cast_array(arr=A8, target_dtype="uint8", rounding_mode=NE, out_of_range_mode="clamp"),
        cast_array(A8, target_dtype=Str("uint8"), rounding_mode=Str(NE), out_of_range_mode=Str("clamp")),
        cast_array(A8.view(Sub), target_dtype="uint8", rounding_mode=NE, out_of_range_mode="clamp",
                   scalar_map_entries=None),
    ]
    for out in same:
        assert type(out) is np.ndarray and out.dtype == np.uint8 and out.tolist() == want.tolist() == [1, 0, 100]
    assert (cast_array(A8, target_dtype="int16", rounding_mode=NE, out_of_range_mode=None).tolist()
            == cast_array(A8, target_dtype="int16", rounding_mode=NE).tolist())


@pytest.mark.parametrize("rounding", ["nearest-even", "towards-zero", "towards-positive", "towards-negative",
                                      "nearest-away"])
def test_integer_pairs_ignore_the_rounding_mode(rounding):
    arr = np.array([-129, -1, 0, 255, 70000], dtype=np.int32)
    assert cast_array(arr, target_dtype="uint8", rounding_mode=rounding, out_of_range_mode="wrap").tolist() == [
        127, 255, 0, 255, 112]


@pytest.mark.parametrize("dtype", [np.byte, np.short, np.intc, np.int_, np.longlong, np.ubyte, np.ushort, np.uintc,
                                   np.uint, np.ulonglong, np.half, np.single, np.double])
def test_every_numpy_spelling_of_a_supported_type(dtype):
    arr = np.arange(3, dtype=dtype)
    for a in (arr, arr.view(Sub)):
        out = cast_array(a, target_dtype=arr.dtype.name, rounding_mode=NE)
        assert out.dtype == arr.dtype and out.tolist() == [0, 1, 2]


def test_result_is_a_new_c_order_array():
    arr = np.arange(6, dtype=np.int32).reshape(2, 3).view(Sub)
    arr.flags.writeable = False
    out = cast_array(arr, target_dtype="int32", rounding_mode=NE)
    assert out is not arr and type(out) is np.ndarray
    assert out.flags.c_contiguous and out.flags.writeable and out.flags.owndata
    assert out.shape == (2, 3) and out.tolist() == arr.tolist()


@pytest.mark.parametrize("shape", [(0,), (3, 0), (0, 2, 5), (2, 3, 4), (1,) * 32, (1,) * 40])
def test_shapes_are_kept(shape):
    try:
        arr = np.full(shape, 2.5)
    except ValueError:
        pytest.skip("more dimensions than this NumPy allows")
    out = cast_array(arr, target_dtype="int8", rounding_mode=NE)
    assert out.shape == shape and out.dtype == np.int8 and (out == 2).all()


def test_zero_dimensional():
    out = cast_array(np.array(300, dtype=np.int32), target_dtype="int8", rounding_mode=NE, out_of_range_mode="clamp")
    assert out.shape == () and out.dtype == np.int8 and int(out) == 127
    assert type(out) is np.ndarray
    out = cast_array(np.array(3.7), target_dtype="int8", rounding_mode="towards-zero")
    assert out.shape == () and int(out) == 3


def test_layout_is_checked_before_the_map_is_read():
    entries = iter([(1, 2)])
    with pytest.raises(ValueError):
        cast_array(np.zeros(4, np.int8)[::2], target_dtype="int8", rounding_mode=NE, scalar_map_entries=entries)
    assert next(entries) == (1, 2)


@pytest.mark.parametrize("entries, source, target, values, want", [
    ([(1, 2), (2, 3)], "int8", "int8", [1, 2], [2, 3]),
    ([(1, 10), (1, 20)], "int8", "int8", [1, 3], [10, 3]),
    ([(255, -1)], "uint8", "int64", [255, 254], [-1, 254]),
    ([(-5, 7)], "int8", "uint8", [-5, 1], [7, 1]),
    ([(0, float("nan")), (1, 10.0)], "int16", "float64", [0, 1, 2], [float("nan"), 10.0, 2.0]),
    ([(3, 1.0), (3, 2.0)], "int16", "float64", [3], [1.0]),
    ([(float("nan"), 0.0)], "float64", "float64", [float("nan"), -float("nan"), 1.5], [0.0, 0.0, 1.5]),
    ([(0.0, 1.0)], "float64", "float64", [0.0, -0.0, 2.0], [1.0, 1.0, 2.0]),
    ([(float("inf"), 1.0)], "float64", "float64", [float("inf"), -float("inf")], [1.0, -float("inf")]),
    ([(float("nan"), 0)], "float64", "uint8", [1.0, float("nan")], [1, 0]),
    ([(0.1, 7.0)], "float32", "float32", [0.1, 0.2], [7.0, np.float32(0.2)]),
])
def test_scalar_map_through_the_road(entries, source, target, values, want):
    out = cast_array(np.array(values, dtype=source), target_dtype=target, rounding_mode=NE,
                     scalar_map_entries=entries)
    np.testing.assert_array_equal(out, np.array(want, dtype=target))


def test_identity_float_copies_bits():
    bits = np.array([0x7FF8000000000001, 0xFFF0000000000002, 0x8000000000000000, 0x3FF0000000000000], np.uint64)
    for dtype, ubits in ((np.float64, bits), (np.float32, (bits >> np.uint64(32)).astype(np.uint32))):
        arr = ubits.view(dtype)
        for out_of_range in (None, "clamp", "wrap"):
            out = cast_array(arr, target_dtype=arr.dtype.name, rounding_mode="towards-zero",
                             out_of_range_mode=out_of_range)
            assert out.view(ubits.dtype).tolist() == ubits.tolist()


@pytest.mark.parametrize("source, target, values", [
    ("int64", "int32", [1, -2, 2**31 - 1]),
    ("uint16", "int8", [1, 2, 127]),
    ("float64", "float32", [1.5, -0.25, 3.0]),
    ("float32", "int16", [1.5, -2.5, 300.0]),
    ("float16", "uint8", [1.5, 2.5, 255.0]),
    ("int32", "float16", [2049, -7, 65519]),
])
def test_unaligned_input(source, target, values):
    aligned = np.array(values, dtype=source)
    buffer = bytearray(aligned.nbytes + 1)
    unaligned = np.frombuffer(buffer, dtype=source, offset=1)
    unaligned[...] = aligned
    assert not unaligned.flags.aligned and unaligned.flags.c_contiguous
    for rounding in ("nearest-even", "towards-negative"):
        want = cast_array(aligned, target_dtype=target, rounding_mode=rounding)
        got = cast_array(unaligned, target_dtype=target, rounding_mode=rounding)
        np.testing.assert_array_equal(got, want)


class ResizesOnIndex:
    """A map source whose conversion resizes the input array."""

    def __init__(self, arr, size):
        self.arr, self.size = arr, size

    def __index__(self):
        self.arr.resize(self.size, refcheck=False)
        return 0


@pytest.mark.parametrize("size", [1, 2, 1000])
def test_input_resized_while_the_map_is_read(size):
    arr = np.arange(4, dtype=np.int64)
    out = cast_array(arr, target_dtype="int32", rounding_mode=NE, scalar_map_entries=[(ResizesOnIndex(arr, size), 9)])
    assert arr.shape == (size,)
    want = np.where(arr == 0, 9, arr).astype(np.int32)
    np.testing.assert_array_equal(out, want)


def test_input_dtype_changed_while_the_map_is_read():
    arr = np.arange(4, dtype=np.int64)

    class ChangesDtype:
        def __index__(self):
            arr.dtype = np.int8
            return 0

    with dtype_assignment(), pytest.raises(TypeError, match=r"^'ndarray' object cannot be converted to 'PyArray<T, D>'$"):
        cast_array(arr, target_dtype="int32", rounding_mode=NE, scalar_map_entries=[(ChangesDtype(), 9)])


def refcount_calls():
    """(call, expected exception or None) covering success and each kind of failure."""
    ok = dict(target_dtype="uint8", rounding_mode=NE)
    return [
        (lambda a, m: cast_array(a, **ok, out_of_range_mode="clamp", scalar_map_entries=m), None),
        (lambda a, m: cast_array(a, **ok, scalar_map_entries=m), ValueError),  # element
        (lambda a, m: cast_array(a, target_dtype="bad", rounding_mode=NE, scalar_map_entries=m), TypeError),
        (lambda a, m: cast_array(a, target_dtype="uint8", rounding_mode="bad", scalar_map_entries=m), ValueError),
        (lambda a, m: cast_array(a, **ok, scalar_map_entries=m + [(1.5, 2)]), TypeError),  # map value
        (lambda a, m: cast_array(a, **ok, scalar_map_entries=failing_entries()), RuntimeError),  # map raises
        (lambda a, m: cast_array(a, **ok, out_of_range_mode="wrap", scalar_map_entries=iter(m)), None),
        (lambda a, m: cast_array(a, a, **ok, scalar_map_entries=m), TypeError),  # arguments
    ]


@pytest.mark.parametrize("index", range(8))
def test_references_are_released(index):
    call, exc = refcount_calls()[index]
    arr = np.array([-5, 1, 7], dtype=np.int8)
    source, target = 7, 3
    entries = [(source, target)]
    before = [sys.getrefcount(o) for o in (arr, entries, entries[0])]
    for _ in range(3):
        if exc is None:
            call(arr, entries)
        else:
            with pytest.raises(exc):
                call(arr, entries)
    gc.collect()
    assert [sys.getrefcount(o) for o in (arr, entries, entries[0])] == before


def test_references_are_released_on_layout_and_dtype_failures():
    for arr, exc in ((np.zeros((3, 2), np.int8).T, ValueError), (np.zeros(3, ">i2"), TypeError)):
        before = sys.getrefcount(arr)
        for _ in range(3):
            with pytest.raises(exc):
                cast_array(arr, target_dtype="int8", rounding_mode=NE)
        assert sys.getrefcount(arr) == before
