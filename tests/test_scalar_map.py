"""Reading scalar_map_entries: the accepted forms, the errors of each road,
the element values read from Python objects, and references."""

import collections
import collections.abc
import gc
import math
import sys
import types

import numpy as np
import pytest

from _tavrin import cast_array
from conftest import NE, raises_exactly

INTS = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
FLOATS = ["float16", "float32", "float64"]
RANGES = {
    "int8": (-128, 127), "int16": (-32768, 32767), "int32": (-2147483648, 2147483647),
    "int64": (-9223372036854775808, 9223372036854775807), "uint8": (0, 255), "uint16": (0, 65535),
    "uint32": (0, 4294967295), "uint64": (0, 18446744073709551615),
}
REFUSED = object()

NOT_ENTRIES = "scalar_map_entries must be a dict or an iterable of (source, target) pairs"
NOT_A_PAIR = "Each scalar_map entry must be a (source, target) pair"
NO_LENGTH = "Failed to get length of scalar_map dict."


def cast(values, source, target, entries, **kw):
    return cast_array(np.array(values, dtype=source), target_dtype=target, rounding_mode=NE,
                      scalar_map_entries=entries, **kw)


def source_message(text, dtype):
    return f"scalar_map source value {text}: expected a value convertible to source dtype {dtype}"


def target_message(text, dtype):
    return f"scalar_map target value {text}: expected a value convertible to target dtype {dtype}"


# ---------------------------------------------------------------------------
# Helper classes.

class Named:
    """An object with a fixed repr."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


class Index(Named):
    def __init__(self, value, text="Index()"):
        super().__init__(text)
        self.value = value

    def __index__(self):
        return self.value


class FloatOnly(Named):
    def __init__(self, value):
        super().__init__("FloatOnly()")
        self.value = value

    def __float__(self):
        return self.value


class IntOnly(Named):
    def __init__(self):
        super().__init__("IntOnly()")

    def __int__(self):
        return 3


def is_exception(x):
    return isinstance(x, BaseException) or (isinstance(x, type) and issubclass(x, BaseException))


class RaisingIndex(Named):
    def __init__(self, exc):
        super().__init__("RaisingIndex()")
        self.exc = exc

    def __index__(self):
        raise self.exc


class RaisingFloat(RaisingIndex):
    def __float__(self):
        raise self.exc


class ReadOnlyMapping(collections.abc.Mapping):
    """A mapping over a list of items, with a length of its own choosing."""

    def __init__(self, items, length=None, items_result=None):
        self._items = list(items)
        self._length = len(self._items) if length is None else length
        self._items_result = items_result

    def __getitem__(self, key):
        return dict(self._items)[key]

    def __iter__(self):
        return iter(k for k, _ in self._items)

    def __len__(self):
        if is_exception(self._length):
            raise self._length
        return self._length

    def items(self):
        if is_exception(self._items_result):
            raise self._items_result
        if self._items_result is not None:
            return self._items_result
        return self._items


class Registered:
    """Registered as a Mapping; has a length but no items()."""

    def __len__(self):
        return 1

    def __getitem__(self, key):
        return 1

    def __iter__(self):
        return iter([1])


collections.abc.Mapping.register(Registered)


class Pair(collections.namedtuple("Pair", "source target")):
    pass


class Entry:
    """A pair answering len() and item access through its own methods."""

    def __init__(self, items, length=2):
        self.items, self.length = items, length

    def __len__(self):
        if is_exception(self.length):
            raise self.length
        return self.length

    def __getitem__(self, i):
        value = self.items[i]
        if is_exception(value):
            raise value
        return value


class NoIter:
    def __iter__(self):
        raise RuntimeError("no iteration")


def gen(*pairs, then=None):
    yield from pairs
    if then is not None:
        raise then


# ---------------------------------------------------------------------------
# Accepted forms.

U16 = [1, 7, 3]
PLAIN = [1.0, 7.0, 3.0]

FORMS = {
    "None": (None, PLAIN),
    "empty dict": ({}, PLAIN),
    "empty list": ([], PLAIN),
    "empty tuple": ((), PLAIN),
    "empty str": ("", PLAIN),
    "empty generator": (gen(), PLAIN),
    "dict": ({1: 2.5, 7: -1}, [2.5, -1.0, 3.0]),
    "dict, insertion order decides": ({7: -1, 1: 2.5}, [2.5, -1.0, 3.0]),
    "OrderedDict": (collections.OrderedDict([(1, 2.5)]), [2.5, 7.0, 3.0]),
    "defaultdict": (collections.defaultdict(int, {7: 4}), [1.0, 4.0, 3.0]),
    "mapping proxy": (types.MappingProxyType({3: 0.5}), [1.0, 7.0, 0.5]),
    "Mapping subclass": (ReadOnlyMapping([(1, 8), (3, 9)]), [8.0, 7.0, 9.0]),
    "Mapping whose items are tuple subclasses": (ReadOnlyMapping([Pair(1, 8)]), [8.0, 7.0, 3.0]),
    "Mapping reporting fewer items": (ReadOnlyMapping([(1, 8), (3, 9)], length=0), [8.0, 7.0, 9.0]),
    "Mapping reporting more items": (ReadOnlyMapping([(1, 8)], length=50), [8.0, 7.0, 3.0]),
    "Mapping reporting a huge length": (ReadOnlyMapping([(7, 6)], length=sys.maxsize), [1.0, 6.0, 3.0]),
    "dict items view": ({1: 2.5, 7: -1}.items(), [2.5, -1.0, 3.0]),
    "list of tuples and lists, first wins": ([(1, 2.5), [7, -1], (1, 9)], [2.5, -1.0, 3.0]),
    "tuple of pairs": (((3, 4),), [1.0, 7.0, 4.0]),
    "iterator": (iter([(3, 4)]), [1.0, 7.0, 4.0]),
    "generator": (gen((7, 0.25)), [1.0, 0.25, 3.0]),
    "dict as a pair": ([{0: 3, 1: 4.5}], [1.0, 7.0, 4.5]),
    "bytes as a pair": ([b"\x01\x02"], [2.0, 7.0, 3.0]),
    "range as a pair": ([range(7, 9)], [1.0, 8.0, 3.0]),
    "custom pair": ([Entry([3, 0.75])], [1.0, 7.0, 0.75]),
    "array of shape (n, 2)": (np.array([[1, 5], [3, 6]]), [5.0, 7.0, 6.0]),
    "set of one pair": ({(7, 2)}, [1.0, 2.0, 3.0]),
}


@pytest.mark.parametrize("entries, want", FORMS.values(), ids=FORMS.keys())
def test_accepted_forms(entries, want):
    out = cast(U16, "uint16", "float32", entries)
    assert out.dtype == np.float32
    assert out.tolist() == want


def test_dict_subclass_skips_the_mapping_test():
    class Weird(dict):
        @property
        def __class__(self):
            raise AssertionError("isinstance was asked")

    assert cast([1, 2], "int8", "int8", Weird({1: 5})).tolist() == [5, 2]


def test_mapping_test_failure_goes_to_the_unraisable_hook(monkeypatch):
    problem = RuntimeError("no class")

    class Weird:
        @property
        def __class__(self):
            raise problem

        def __iter__(self):
            return iter([(2, 9)])

    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    obj = Weird()
    assert cast([1, 2], "int8", "int8", obj).tolist() == [1, 9]
    assert len(seen) == 1 and seen[0].exc_value is problem and seen[0].object is obj


def test_many_entries_grow_the_list():
    entries = {i: -i for i in range(1000)}
    got = cast(np.arange(1000), "int32", "int32", ReadOnlyMapping(entries.items(), length=3))
    assert got.tolist() == [-i for i in range(1000)]
    assert cast(np.arange(1000), "int32", "int32", list(entries.items())).tolist() == got.tolist()


def test_items_list_changed_during_the_walk():
    shared = []

    class Grows(Named):
        def __index__(self):
            shared.append((2, 50))  # after the walk began: never read
            return 1

    class Shrinks(Named):
        def __index__(self):
            del shared[1:]  # the walk ends at the new length
            return 3

    mapping = ReadOnlyMapping([], length=2, items_result=shared)
    shared[:] = [(Grows("g"), 10), (3, 30)]
    assert cast([1, 2, 3], "int8", "int8", mapping).tolist() == [10, 2, 30]
    shared[:] = [(Shrinks("s"), 10), (2, 20)]
    assert cast([1, 2, 3], "int8", "int8", mapping).tolist() == [1, 2, 10]


def test_failure_on_an_empty_array():
    raises_exactly(lambda: cast([], "int8", "int8", 42), TypeError, NOT_ENTRIES)


# ---------------------------------------------------------------------------
# Errors of the two roads: (entries, exception type, message).

def mapping_with(**kw):
    return ReadOnlyMapping([(1, 2)], **kw)


ERRORS = {
    "int": (42, TypeError, NOT_ENTRIES),
    "plain object": (object(), TypeError, NOT_ENTRIES),
    "iter raises": (NoIter(), TypeError, NOT_ENTRIES),
    "pair of three": ([(1, 2, 3)], ValueError, NOT_A_PAIR),
    "pair without length": ([5], ValueError, NOT_A_PAIR),
    "generator as a pair": ([gen((1, 2))], ValueError, NOT_A_PAIR),
    "len raises": ([Entry([1, 2], length=KeyError("len"))], ValueError, NOT_A_PAIR),
    "two-letter str": ("ab", ValueError, NOT_A_PAIR),
    "array of shape (n, 3)": (np.zeros((2, 3), np.int64), ValueError, NOT_A_PAIR),
    "one-dimensional array": (np.zeros(2, np.int64), ValueError, NOT_A_PAIR),
    "str as a pair": (["ab"], TypeError, source_message("'a'", "uint16")),
    "source and target bad": ([("x", "y")], TypeError, source_message("'x'", "uint16")),
    "source out of range": ([(65536, 1)], TypeError, source_message("65536", "uint16")),
    "source -1": ([(-1, 1)], TypeError, source_message("-1", "uint16")),
    "source a float": ([(1.0, 1)], TypeError, source_message("1.0", "uint16")),
    "dict, source bad": ({"x": "y"}, TypeError, source_message("'x'", "uint16")),
    "dict, target bad": ({1: "1.5"}, TypeError, target_message("'1.5'", "float32")),
    "dict, target None": ({1: None}, TypeError, target_message("None", "float32")),
    "target of a later pair": ([(1, 2), (3, Named("<bad>"))], TypeError, target_message("<bad>", "float32")),
    "target not fetched after a bad source": ([Entry(["x", RuntimeError("never")])], TypeError,
                                              source_message("'x'", "uint16")),
    "mapping len raises": (mapping_with(length=ZeroDivisionError("len")), TypeError, NO_LENGTH),
    "mapping len negative": (mapping_with(length=-1), TypeError, NO_LENGTH),
    "mapping items are lists": (mapping_with(items_result=[[1, 2]]), TypeError,
                                "'list' object cannot be converted to 'PyTuple'"),
    "mapping items are other objects": (mapping_with(items_result=[Named("x")]), TypeError,
                                        "'Named' object cannot be converted to 'PyTuple'"),
    "mapping items are triples": (mapping_with(items_result=[(1, 2, 3)]), ValueError,
                                  "expected tuple of length 2, but got tuple of length 3"),
    "mapping items are singles": (mapping_with(items_result=[(1,)]), ValueError,
                                  "expected tuple of length 2, but got tuple of length 1"),
    "registered mapping without items": (Registered(), AttributeError,
                                         "'Registered' object has no attribute 'items'"),
}


@pytest.mark.parametrize("entries, exc_type, message", ERRORS.values(), ids=ERRORS.keys())
def test_errors(entries, exc_type, message):
    raises_exactly(lambda: cast(U16, "uint16", "float32", entries), exc_type, message)


def test_named_types_use_the_qualified_name():
    class Local:
        pass

    raises_exactly(lambda: cast([1], "int8", "int8", mapping_with(items_result=[Local()])), TypeError,
                   f"'{Local.__qualname__}' object cannot be converted to 'PyTuple'")


def test_mapping_items_not_iterable():
    with pytest.raises(TypeError, match=r"items\(\) returned a non-iterable"):
        cast([1], "int8", "int8", mapping_with(items_result=5))


# The caller's exceptions that pass through unchanged: the very object.
def passing(problem):
    return {
        "items() raises": mapping_with(items_result=problem),
        "iterator raises after a good pair": gen((1, 2), then=problem),
        "element 0 raises": [Entry([problem, 2])],
        "element 1 raises": [Entry([1, problem])],
    }


@pytest.mark.parametrize("where", passing(None).keys())
@pytest.mark.parametrize("exc_type", [ValueError, RuntimeError, KeyboardInterrupt])
def test_exceptions_pass_through(where, exc_type):
    problem = exc_type("from the caller")
    with pytest.raises(exc_type) as info:
        cast(U16, "uint16", "float32", passing(problem)[where])
    assert info.value is problem


@pytest.mark.parametrize("pair, exc_type, message", [
    ({"a": 1, "b": 2}, KeyError, "0"),
    ({1, 2}, TypeError, "'set' object is not subscriptable"),
])
def test_item_access_errors_pass_through(pair, exc_type, message):
    with pytest.raises(exc_type) as info:
        cast([1], "int8", "int8", [pair])
    assert type(info.value) is exc_type and str(info.value) == message


# ---------------------------------------------------------------------------
# Element values: every element type read as a map target (an int8 source of
# 0 mapped to the value), with the value expected or REFUSED.

def extraction_cases():
    cases = []
    for t in INTS + FLOATS:
        one, zero = (1, 0) if t in INTS else (1.0, 0.0)
        cases += [(True, t, one), (False, t, zero), (Index(7), t, 7), (np.int8(-5), t, -5 if t[0] != "u" else REFUSED),
                  ("1", t, REFUSED), ("1.5", t, REFUSED), (None, t, REFUSED), (IntOnly(), t, REFUSED),
                  (RaisingIndex(ValueError("idx")), t, REFUSED), (RaisingIndex(KeyboardInterrupt()), t, REFUSED)]
    for t in INTS:
        lo, hi = RANGES[t]
        cases += [(lo, t, lo), (hi, t, hi), (lo - 1, t, REFUSED), (hi + 1, t, REFUSED), (300, t, 300 if hi > 255 else REFUSED),
                  (1.0, t, REFUSED), (1.5, t, REFUSED), (np.float64(2.0), t, REFUSED), (FloatOnly(2.5), t, REFUSED),
                  (-1, t, -1 if lo < 0 else REFUSED), (Index(-1), t, -1 if lo < 0 else REFUSED), (Index(hi), t, hi), (Index(hi + 1), t, REFUSED)]
    cases += [
        (np.uint64(18446744073709551615), "uint64", 18446744073709551615),
        (np.uint64(18446744073709551615), "int64", REFUSED),
        (np.uint64(18446744073709551615), "uint32", REFUSED),
        (np.int64(-1), "uint64", REFUSED),
        (2**31, "uint32", 2**31),
    ]
    nan, inf = float("nan"), float("inf")
    for t in FLOATS:
        cases += [(FloatOnly(2.5), t, 2.5), (RaisingFloat(ValueError("flt")), t, REFUSED),
                  (RaisingFloat(MemoryError()), t, REFUSED), (10**400, t, REFUSED), (-1.0, t, -1.0), (-1, t, -1.0),
                  (FloatOnly(-1.0), t, -1.0), (nan, t, nan), (-nan, t, -nan), (inf, t, inf), (-inf, t, -inf),
                  (-0.0, t, -0.0), (np.float16(0.5), t, 0.5), (300, t, 300.0)]
    cases += [
        (1e300, "float64", 1e300), (1e300, "float32", inf), (-1e300, "float32", -inf), (1e300, "float16", inf),
        (2**53 + 1, "float64", 9007199254740992.0), (2**53 + 1, "float32", 9007199254740992.0),
        (np.float32(0.1), "float64", 0.100000001490116119384765625),
        (0.1, "float32", 0.100000001490116119384765625), (0.1, "float16", 0.0999755859375),
        (2.0**128 - 2.0**103, "float32", inf), (math.nextafter(2.0**128 - 2.0**103, 0), "float32", 340282346638528859811704183484516925440.0),
        (1e-46, "float32", 0.0), (1e-45, "float32", 2.0**-149), (-1e-46, "float32", -0.0),
        (1e-8, "float16", 0.0), (3e-8, "float16", 2.0**-24),
        (2.0**-25, "float16", 0.0), (2.980232594040899e-08, "float16", 2.0**-24),
        # float16 values are rounded once from the float64 value.
        (2049.0001, "float16", 2050.0), (65519.999, "float16", 65504.0), (1.0004882812509095, "float16", 1.0009765625),
        (65520.0, "float16", inf), (-65520.0, "float16", -inf), (65504.0, "float16", 65504.0),
        (2049, "float16", 2048.0), (2051, "float16", 2052.0), (2049.0, "float32", 2049.0),
    ]
    return cases


def bits(values, dtype):
    arr = np.array(values, dtype=dtype)
    return arr.view(f"u{arr.itemsize}").tolist()


@pytest.mark.parametrize("value, target, want", extraction_cases(), ids=repr)
def test_element_values(value, target, want):
    call = lambda: cast([0, 1], "int8", target, [(0, value)])
    if want is REFUSED:
        raises_exactly(call, TypeError, target_message(repr(value), target))
        return
    out = call()
    if target in INTS:
        assert out.tolist() == [want, 1]
    elif want != want:
        assert np.isnan(out[0]) and np.signbit(out[0]) == np.signbit(want)
    else:
        assert bits(out, target) == bits([want, 1.0], target)


def test_float16_nan_encoding():
    out = cast([0], "int8", "float16", [(0, float("nan"))])
    assert out.view(np.uint16).tolist() == [0x7E00]


# Sources go through the same reads: (values, source, entries, expected int8 result or message).
@pytest.mark.parametrize("values, source, entries, want", [
    ([1.0, 2.0], "float16", [(1.0001, 5), (1.0002, 6)], [5, 2]),  # equal after rounding: first wins
    ([2050.0, 2048.0], "float16", [(2049.0001, 5)], [5, 127]),  # rounded once, to 2050
    ([float("nan"), 1.0], "float64", {float("nan"): -1}, [-1, 1]),
    ([0.0, -0.0, 1.0], "float32", [(-0.0, 4)], [4, 4, 1]),
    ([np.float32(0.1), 0.0], "float32", [(0.1, 9)], [9, 0]),
    ([1, 0], "uint64", [(True, 3)], [3, 0]),
    ([18446744073709551615, 5], "uint64", [(18446744073709551615, 1)], [1, 5]),
    ([-1, 5], "int32", [(Index(-1), 2)], [2, 5]),
    ([1, 2], "int16", [(1.5, 2)], source_message("1.5", "int16")),
    ([1, 2], "uint32", [(4294967296, 2)], source_message("4294967296", "uint32")),
    ([1, 2], "float64", [("1", 2)], source_message("'1'", "float64")),
    ([1, 2], "int64", [(2**63, 2)], source_message("9223372036854775808", "int64")),
])
def test_source_values(values, source, entries, want):
    call = lambda: cast(values, source, "int8", entries, out_of_range_mode="clamp")
    if isinstance(want, str):
        raises_exactly(call, TypeError, want)
    else:
        assert call().tolist() == want


def test_both_sides_named_for_the_same_type():
    raises_exactly(lambda: cast([1], "int8", "int8", [(1, 128)]), TypeError, target_message("128", "int8"))
    raises_exactly(lambda: cast([1], "int8", "int8", [(128, 1)]), TypeError, source_message("128", "int8"))


# ---------------------------------------------------------------------------
# The text of a refused value.

class ReprRaises:
    def __repr__(self):
        raise ValueError("no repr")

    def __str__(self):
        return "shown by str"


class BothRaise:
    def __repr__(self):
        raise ValueError("no repr")

    def __str__(self):
        raise ValueError("no str")


class UnprintableText(str):
    def __str__(self):
        raise RuntimeError("text refuses")


class ReprReturnsUnprintable:
    def __repr__(self):
        return UnprintableText("hidden")


@pytest.mark.parametrize("value, text", [
    (ReprRaises(), "shown by str"),
    (BothRaise(), "<unprintable BothRaise object>"),
    (Named("caf\u00e9 \u20ac \U0001f600"), "caf\u00e9 \u20ac \U0001f600"),
    (Named("a\udc80b"), "a\ufffd\ufffd\ufffdb"),
    ("a\udc80b", "'a\\udc80b'"),
])
def test_value_text(value, text):
    raises_exactly(lambda: cast([1], "int8", "int8", [(1, value)]), TypeError, target_message(text, "int8"))


def test_value_text_whose_str_raises(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    raises_exactly(lambda: cast([1], "int8", "uint8", [(ReprReturnsUnprintable(), 1)]), TypeError,
                   source_message("<unprintable UnprintableText object>", "int8"))
    assert len(seen) == 1 and type(seen[0].exc_value) is RuntimeError


# ---------------------------------------------------------------------------
# References.

class Regenerates:
    """Iterable whose every iteration yields the pairs and then raises."""

    def __init__(self, pairs, exc):
        self.pairs, self.exc = pairs, exc

    def __iter__(self):
        return gen(*self.pairs, then=self.exc)


def reference_cases():
    key, value = Index(1, "key"), FloatOnly(2.5)
    good = [(key, value)]
    return key, value, {
        "list": (good, None),
        "dict": ({key: value}, None),
        "mapping": (ReadOnlyMapping(good), None),
        "bad target": ([(key, "x")], TypeError),
        "bad source": ([(value, key)], TypeError),
        "bad pair": ([(key, value, 1)], ValueError),
        "mapping tuple rule": (ReadOnlyMapping(good, items_result=[[key, value]]), TypeError),
        "element raises": ([Entry([key, RuntimeError])], RuntimeError),
        "iterator raises": (Regenerates(good, RuntimeError), RuntimeError),
        "items raises": (ReadOnlyMapping(good, items_result=RuntimeError), RuntimeError),
        "not iterable": (7, TypeError),
    }


@pytest.mark.parametrize("case", reference_cases()[2].keys())
def test_references_are_released(case):
    key, value, cases = reference_cases()
    entries, exc = cases[case]
    watched = (key, value, entries)
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(3):
        try:
            cast([1, 2], "int8", "float64", entries)
        except BaseException as e:
            assert exc is not None and type(e) is exc
        else:
            assert exc is None
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before
