"""The map's quick reads give what reading it pair by pair gives: a NumPy array
of shape (k, 2) read in bulk, and dicts, lists and tuples of plain ints and
floats read without the general item protocol. Each is compared with the same
entries offered through the general road (rows as views, custom pairs), on
results bit for bit and on errors by type and text."""

import gc
import sys
import warnings

import numpy as np
import pytest

from _tavrin import cast_array
from conftest import NE, edge_array, unaligned_copy
from exact_model import ALL_TYPES, FLOAT_TYPES, INT_TYPES


class Entry:
    """A pair read only through len() and item access: the general road."""

    def __init__(self, source, target):
        self.items = (source, target)

    def __len__(self):
        return 2

    def __getitem__(self, i):
        return self.items[i]


def outcome(values, target, entries):
    """The bits of cast_array's result under "clamp", or the exception's type and text."""
    try:
        out = cast_array(values, target_dtype=target, rounding_mode=NE, out_of_range_mode="clamp",
                         scalar_map_entries=entries)
    except Exception as e:
        return type(e), str(e)
    return out.view(f"u{out.itemsize}").tolist()


def as_type(values, dtype):
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return np.asarray(values).astype(dtype)


def fits(values, dtype):
    """The values a NumPy scalar of theirs gives as a map value of dtype without refusal."""
    if dtype in FLOAT_TYPES:
        return np.ones(len(values), bool)
    if values.dtype.kind == "f":
        return np.zeros(len(values), bool)
    info = np.iinfo(dtype)
    return np.array([info.min <= int(v) <= info.max for v in values], bool)


def map_arrays(array_type, source, target):
    """(name, array) pairs: the edge values of array_type as keys and targets,
    with duplicates, once where every value is accepted and once whole."""
    edges = edge_array(array_type)
    keep = edges[fits(edges, source) & fits(edges, target)]
    maps = {}
    for name, col in (("accepted", keep), ("whole", edges)):
        pairs = np.stack([col, col[::-1]], axis=1)
        # The same keys again with other targets: the first entry must win.
        maps[name] = np.concatenate([pairs, np.stack([col, np.roll(col[::-1], 1)], axis=1)])
    return maps


@pytest.mark.parametrize("source", ALL_TYPES)
@pytest.mark.parametrize("array_type", ALL_TYPES)
def test_array_read_in_bulk_matches_pair_by_pair(array_type, source):
    for target in ALL_TYPES:
        for name, arr in map_arrays(array_type, source, target).items():
            assert arr.flags.c_contiguous and arr.shape[1] == 2
            values = np.concatenate([edge_array(source), as_type(arr[:, 0], source)])
            finite = values[~np.isnan(values)] if source in FLOAT_TYPES else values
            for data in (values, finite):  # a NaN without a NaN key raises into an integer type
                want = outcome(data, target, list(arr))  # rows as views: the road pair by pair
                assert outcome(data, target, arr) == want, (array_type, source, target, name)
            if name == "accepted":
                assert isinstance(want, list), (array_type, source, target, want)


# NaNs with payloads and signs: NumPy widens float16 and float32 NaNs its own way.
@pytest.mark.parametrize("array_type, bits", [
    ("float16", [0x7E00, 0xFE00, 0x7C01, 0x7D23, 0xFDFF]),
    ("float32", [0x7FC00000, 0xFFC00000, 0x7F800001, 0x7FA01234, 0xFFBFFFFF]),
    ("float64", [0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001, 0x7FF4000000001234]),
])
@pytest.mark.parametrize("target", FLOAT_TYPES)
def test_nan_targets_keep_their_bits(array_type, bits, target):
    nans = np.array(bits, f"u{np.dtype(array_type).itemsize}").view(array_type)
    arr = np.stack([np.arange(len(nans)).astype(array_type), nans], axis=1)
    values = np.arange(len(nans) + 1, dtype=np.int8)
    assert outcome(values, target, arr) == outcome(values, target, list(arr))


@pytest.mark.parametrize("array_type", ["int64", "uint64"])
@pytest.mark.parametrize("target", FLOAT_TYPES)
def test_64_bit_integers_beyond_2_53(array_type, target):
    info = np.iinfo(array_type)
    big = [2**53, 2**53 + 1, 2**53 + 3, 2**62 + 2**38 - 1, 2**63 - 1, info.max, info.max - 1024, info.max - 1025]
    if array_type == "int64":
        big += [-(2**53) - 1, info.min, info.min + 1]
    col = np.array([v for v in big if info.min <= v <= info.max], array_type)
    arr = np.stack([col, col], axis=1)
    values = col.copy()
    assert outcome(values, target, arr) == outcome(values, target, list(arr))


class Sub(np.ndarray):
    pass


def left_to_the_general_road():
    ints = np.array([[1, 5], [3, 6], [300, 7]], np.int64)
    fortran = np.asfortranarray(ints)
    return {
        "object dtype": ints.astype(object),
        "object dtype, a bad value": np.array([[1, 5], [3, "x"]], object),
        "shape (k, 3)": np.zeros((2, 3), np.int64),
        "shape (k,)": np.zeros(2, np.int64),
        "shape (k, 2, 1)": np.zeros((2, 2, 1), np.int64),
        "shape (2, k)": ints.T.copy(),
        "strided rows": ints[::2],
        "Fortran order": fortran,
        "byte-swapped": ints.astype(">i4"),
        "unaligned": unaligned_copy(ints.ravel()).reshape(3, 2),
        "bool": np.array([[True, False]]),
        "complex": np.array([[1 + 0j, 2 + 0j]]),
        "long double": np.array([[1, 2]], np.longdouble),
        "subclass": ints.view(Sub),
        "masked, nothing masked": np.ma.masked_array(ints),
        "masked key": np.ma.masked_array(ints, mask=[[True, False], [False, False], [False, False]]),
        "structured": np.array([(1, 5)], dtype=[("s", "i8"), ("t", "i8")]),
    }


@pytest.mark.parametrize("case", left_to_the_general_road().keys())
@pytest.mark.parametrize("source, target", [("int16", "int8"), ("float64", "float32"), ("uint8", "float16")])
def test_arrays_left_to_the_general_road(case, source, target):
    arr = left_to_the_general_road()[case]
    values = np.array([1, 3, 5], source)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = outcome(values, target, list(arr))
        assert outcome(values, target, arr) == want


# Plain ints and floats read directly from dicts, lists and tuples, against
# the same values through custom pairs: (value, target type).
PLAIN_VALUES = [
    (-129, "int8"), (-128, "int8"), (127, "int8"), (128, "int8"), (255, "uint8"), (256, "uint8"), (-1, "uint8"),
    (2**31 - 1, "int32"), (2**31, "int32"), (2**32 - 1, "uint32"), (2**32, "uint32"), (-(2**63), "int64"),
    (2**63, "int64"), (2**63, "uint64"), (2**64 - 1, "uint64"), (2**64, "uint64"), (-1, "uint64"),
    (-(2**64), "uint64"), (10**30, "int16"), (1.0, "int32"), (True, "int8"), (np.int64(3), "int8"),
    (1.5, "float16"), (2049, "float16"), (2**53 + 1, "float64"), (2**64 + 1, "float32"), (10**400, "float64"),
    (-(10**400), "float16"), (1e300, "float32"), (-0.0, "float64"), (float("nan"), "float32"),
    (np.float32(0.1), "float64"), (2, "float32"),
]


@pytest.mark.parametrize("value, target", PLAIN_VALUES, ids=repr)
def test_plain_values_read_as_the_general_road_reads_them(value, target):
    values = np.array([0, 1], np.int8)
    want = outcome(values, target, [Entry(0, value)])
    shaped = [[(0, value)], [[0, value]], ((0, value),), {0: value},
              # Plain entries before it are read again when it falls back.
              {1: 1, 0: value}, [(1, 1), (0, value)]]
    for entries in shaped:
        assert outcome(values, target, entries) == want, entries
    want = outcome(values, "int8", [Entry(value, 5), Entry(0, 7)])
    assert outcome(values, "int8", {value: 5, 0: 7}) == want
    assert outcome(values, "int8", [(value, 5), [0, 7]]) == want


@pytest.mark.parametrize("source", ["int8", "float64"])
def test_dict_read_directly_keeps_insertion_order_and_duplicates(source):
    entries = {3: 1, 1: 2, -0.0: 3, 2: 4} if source == "float64" else {3: 1, 1: 2, 0: 3, 2: 4}
    values = np.array([0, 1, 2, 3], source)
    got = cast_array(values, target_dtype="int8", rounding_mode=NE, scalar_map_entries=entries)
    assert got.tolist() == [3, 2, 4, 1]
    mixed = [(1, 5), [1, 6], Entry(2, 7), (2, 8)]  # equal keys: the first wins, whatever the pair's kind
    got = cast_array(values, target_dtype="int8", rounding_mode=NE, scalar_map_entries=mixed)
    assert got.tolist() == [0, 5, 7, 3]


def test_list_pair_shrunk_while_its_key_is_read():
    pair = []

    class Shrinks:
        def __index__(self):
            del pair[1:]
            return 1

    pair[:] = [Shrinks(), 5]
    with pytest.raises(IndexError, match="^list index out of range$"):
        cast_array(np.array([1], np.int8), target_dtype="int8", rounding_mode=NE, scalar_map_entries=[pair])


@pytest.mark.parametrize("arr", [
    np.array([[1, 5], [3, 6]], np.int32),                    # read in bulk
    np.array([[2**62 + 1, 5]], np.int64),                    # a scalar made for the key (float target)
    np.array([[1, 5], [3, 300]], np.int32),                  # refused: read again pair by pair
    np.array([[1.5, 5.0]]),                                  # refused at once
], ids=["bulk", "by scalar", "refused later", "refused"])
def test_array_references_are_released(arr):
    target = "float32" if arr.dtype == np.int64 else "int8"
    source = "float64" if arr.dtype.kind == "f" else "int64"
    values = np.array([1, 3], source)
    before = sys.getrefcount(arr), sys.getrefcount(arr.dtype)
    for _ in range(3):
        try:
            cast_array(values, target_dtype=target, rounding_mode=NE, scalar_map_entries=arr)
        except TypeError:
            pass
    gc.collect()
    assert (sys.getrefcount(arr), sys.getrefcount(arr.dtype)) == before


def test_dict_and_list_references_are_released():
    key, value = 2**40, 1.5  # objects of their own, not cached small ints
    for entries in ({key: value, 1: 2}, [(key, value), [1, 2]], {key: value, 1: "x"}):
        watched = [key, value, entries]
        before = [sys.getrefcount(o) for o in watched]
        for _ in range(3):
            try:
                cast_array(np.array([1], np.int64), target_dtype="float64", rounding_mode=NE,
                           scalar_map_entries=entries)
            except TypeError:
                pass
        gc.collect()
        assert [sys.getrefcount(o) for o in watched] == before
