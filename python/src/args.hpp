// Argument handling shared by the two functions: the fast-call parser, the
// conversion TypeError with its "argument" rewrite, and the mode arguments.
#pragma once

#include "py_common.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "tavrin_core/modes.hpp"

namespace tavrin_py {

struct KeywordParam {
    const char* name;
    bool required;
};

// What the parser needs to know of a function's parameters. Every positional
// parameter may also be passed by keyword.
struct ParamSpec {
    const char* function_name;
    std::span<const char* const> positional;
    std::size_t required_positional;
    std::span<const KeywordParam> keyword_only;

    std::size_t slot_count() const noexcept { return positional.size() + keyword_only.size(); }
};

// Fills `slots` (positional parameters first, then keyword-only ones; empty
// slots stay null) from a METH_FASTCALL|METH_KEYWORDS call. Returns the
// TypeError of the first problem, or null.
PyErrValue parse_arguments(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames, std::span<PyObject*> slots);

// "'{type}' object cannot be converted to '{target}'".
PyErrValue conversion_type_error(PyObject* obj, const char* target_name);

// An exact TypeError raised while argument `param` was converted becomes
// "argument '{param}': {message}" (keeping its cause); others pass unchanged.
PyErrValue argument_error(PyErrValue exc, const char* param);

// The UTF-8 text of a str (valid while `obj` lives), or the exception.
std::variant<std::string_view, PyErrValue> str_argument(PyObject* obj);

std::variant<tavrin_core::RoundingMode, PyErrValue> rounding_mode_argument(PyObject* obj);
std::variant<tavrin_core::OutOfRangeMode, PyErrValue> out_of_range_mode_argument(PyObject* obj);

}  // namespace tavrin_py
