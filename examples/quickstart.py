"""Converts a few arrays with _tavrin and prints what comes out."""

import numpy as np

from _tavrin import cast_array

readings = np.array([-3.5, -0.5, 0.5, 1.5, 2.5, 254.5, 300.0, np.nan])
print("input (float64):", readings)

for rounding in ("nearest-even", "nearest-away", "towards-zero", "towards-negative"):
    out = cast_array(readings, target_dtype="uint8", rounding_mode=rounding, out_of_range_mode="clamp",
                     scalar_map_entries=[(float("nan"), 0)])
    print(f"to uint8, {rounding:>16}, clamp, NaN -> 0:", out)

counts = np.array([-129, -1, 0, 200, 70000], dtype=np.int32)
print("\ninput (int32):", counts)
print("to int8, wrap: ", cast_array(counts, target_dtype="int8", rounding_mode="nearest-even",
                                    out_of_range_mode="wrap"))
print("to int8, clamp:", cast_array(counts, target_dtype="int8", rounding_mode="nearest-even",
                                    out_of_range_mode="clamp"))

large = np.array([2049, 65519, 70000], dtype=np.int64)
print("\ninput (int64):", large)
for rounding in ("nearest-even", "towards-zero"):
    print(f"to float16, {rounding}:", cast_array(large, target_dtype="float16", rounding_mode=rounding))

print("\nwithout an out-of-range mode, a value that does not fit is an error:")
try:
    cast_array(counts, target_dtype="int8", rounding_mode="nearest-even")
except ValueError as e:
    print("ValueError:", e)
