// Reading `scalar_map_entries` into a typed scalar map.
#pragma once

#include "py_common.hpp"

#include <variant>
#include <vector>

#include "tavrin_core/elements.hpp"
#include "tavrin_core/scalar_map.hpp"

namespace tavrin_py {

using tavrin_core::Element;
using tavrin_core::MapEntry;

// One Python object as one element type, or the (unraised) exception.
// Nothing is left pending in the interpreter either way.
template <Element T>
std::variant<T, PyErrValue> extract_from_py(PyObject* obj);

// The TypeErrors that replace a refused source or target value's exception.
PyErrValue source_value_error(PyObject* obj, const char* source_name, PyErrValue extraction_error);
PyErrValue target_value_error(PyObject* obj, const char* target_name, PyErrValue extraction_error);

// `scalar_map_entries` (null or None: absent) as the map of the pair (S, T),
// or the (unraised) exception. The names are used only in messages.
template <Element S, Element T>
std::variant<std::vector<MapEntry<S, T>>, PyErrValue> parse_map_entries(PyObject* scalar_map_entries,
                                                                       const char* source_name,
                                                                       const char* target_name);

}  // namespace tavrin_py
