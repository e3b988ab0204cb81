// NumPy's C API for every unit of the extension. The API table is defined in
// numpy_api.cpp and filled on first use, never at import.
#pragma once

#include "py_common.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL tavrin_PyArray_API
#ifndef TAVRIN_NUMPY_API_DEFINE
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace tavrin_py {

// Makes NumPy's C API usable; the first successful call imports it. On
// failure throws Panic ("Failed to access NumPy array API capsule: ..."), and
// the next call tries again.
void ensure_numpy_api();

}  // namespace tavrin_py
