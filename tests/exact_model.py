"""Expected results of conversions, computed exactly with Python integers and
fractions from the documented rules (independently of the extension)."""

import math
from decimal import Decimal
from fractions import Fraction

import numpy as np

INT_TYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
FLOAT_TYPES = ["float16", "float32", "float64"]
ALL_TYPES = INT_TYPES + FLOAT_TYPES
ROUNDING_MODES = ["nearest-even", "towards-zero", "towards-positive", "towards-negative", "nearest-away"]
OUT_OF_RANGE_MODES = [None, "clamp", "wrap"]

# (precision in bits with the implicit one, smallest normal exponent, largest exponent)
FLOAT_FORMATS = {"float16": (11, -14, 15), "float32": (24, -126, 127), "float64": (53, -1022, 1023)}


def int_bounds(name):
    info = np.iinfo(name)
    return int(info.min), int(info.max)


def int_bits(name):
    return np.iinfo(name).bits


def float_max(name):
    p, _, emax = FLOAT_FORMATS[name]
    return (2 - Fraction(1, 2 ** (p - 1))) * Fraction(2) ** emax


def number_text(x):
    """A float64 as the error messages write it."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "-inf" if x < 0 else "inf"
    text = format(Decimal(repr(x)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


def out_of_range_message(value, lo, hi):
    return (f"Value {number_text(value)} out of range [{number_text(lo)}, {number_text(hi)}]. "
            "Set out_of_range='clamp' or out_of_range='wrap' to handle this.")


def non_finite_message(value):
    return f"Cannot cast {number_text(value)} to integer type without scalar_map"


class Failure:
    """An element that fails, with the exact message."""

    def __init__(self, message):
        self.message = message

    def __repr__(self):
        return f"Failure({self.message!r})"


def _floor_log2(q):
    e = q.numerator.bit_length() - q.denominator.bit_length()
    if Fraction(2) ** e > q:
        e -= 1
    elif Fraction(2) ** (e + 1) <= q:
        e += 1
    return e


def round_to_float(q, name, mode, negative_zero=False):
    """The exact rational q rounded to float type `name` under `mode` (IEEE 754
    semantics, nearest-away as roundTiesToAway), as a Python float."""
    if q == 0:
        return -0.0 if negative_zero else 0.0
    p, emin, emax = FLOAT_FORMATS[name]
    negative = q < 0
    a = -q if negative else q
    e = max(_floor_log2(a), emin)
    ulp = Fraction(2) ** (e - p + 1)
    m = a / ulp
    k = m.numerator // m.denominator
    frac = m - k
    up_for_magnitude = {
        "towards-zero": False,
        "towards-positive": not negative,
        "towards-negative": negative,
    }
    if frac != 0:
        if mode in up_for_magnitude:
            k += 1 if up_for_magnitude[mode] else 0
        elif frac > Fraction(1, 2) or (frac == Fraction(1, 2) and (mode == "nearest-away" or k % 2 == 1)):
            k += 1
    magnitude = k * ulp
    if magnitude > float_max(name):
        to_infinity = mode in ("nearest-even", "nearest-away") or up_for_magnitude[mode]
        magnitude = math.inf if to_infinity else float_max(name)
    result = float(magnitude)
    if result == 0:
        return -0.0 if negative else 0.0
    return -result if negative else result


def round_integral(q, mode):
    """The exact rational q rounded to an integer by `mode`."""
    floor = q.numerator // q.denominator
    if floor == q:
        return floor
    if mode == "towards-zero":
        return floor + 1 if q < 0 else floor
    if mode == "towards-positive":
        return floor + 1
    if mode == "towards-negative":
        return floor
    frac = q - floor
    if frac > Fraction(1, 2):
        return floor + 1
    if frac < Fraction(1, 2):
        return floor
    if mode == "nearest-away":
        return floor + 1 if q > 0 else floor
    return floor if floor % 2 == 0 else floor + 1


def wrap_to(value, name):
    lo, _ = int_bounds(name)
    return (value - lo) % (2 ** int_bits(name)) + lo


def expected(value, source, target, rounding, out_of_range):
    """What converting one element gives: an int, a float, or a Failure.
    `value` is the element as a Python int (integer source) or float."""
    if source in INT_TYPES and target in INT_TYPES:
        lo, hi = int_bounds(target)
        if lo <= value <= hi:
            return value
        if out_of_range == "clamp":
            return min(max(value, lo), hi)
        if out_of_range == "wrap":
            return wrap_to(value, target)
        slo, shi = int_bounds(source)
        return Failure(out_of_range_message(float(value), float(max(lo, slo)), float(min(hi, shi))))

    if source in FLOAT_TYPES and target in INT_TYPES:
        lo, hi = int_bounds(target)
        if math.isnan(value):
            return Failure(non_finite_message(value))
        if math.isinf(value):
            if out_of_range == "clamp":
                return lo if value < 0 else hi
            if out_of_range == "wrap":
                return Failure(non_finite_message(value))
            return Failure(out_of_range_message(value, float(lo), float(hi)))
        r = round_integral(Fraction(value), rounding)
        if lo <= r <= hi:
            return r
        if out_of_range == "clamp":
            return min(max(r, lo), hi)
        if out_of_range == "wrap":
            return wrap_to(r, target)
        return Failure(out_of_range_message(float(r), float(lo), float(hi)))

    if source in INT_TYPES:
        # Integers are judged on their float64 value, except that the nearest
        # result is taken from the exact integer.
        mode = rounding
        if target == "float64" or (target == "float32" and np.iinfo(source).bits <= 16):
            mode = "nearest-even"
        if mode == "nearest-even":
            return round_to_float(Fraction(value), target, mode)
        return round_to_float(Fraction(float(value)), target, mode)

    # float to float
    if math.isnan(value) or math.isinf(value):
        return value
    result = round_to_float(Fraction(value), target, rounding, negative_zero=math.copysign(1, value) < 0)
    if math.isinf(result) and out_of_range != "clamp":
        m = float(float_max(target))
        return Failure(out_of_range_message(value, -m, m))
    return result
