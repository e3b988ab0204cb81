/*
 * Parses fast-call arguments into a fixed array of slots and builds the TypeErrors for bad calls.
 * parse_arguments places positional values first, then matches each keyword name against the
 * positional and keyword-only names, and reports the first problem it meets. The mode helpers read
 * a str argument and pass its text to the core parsers, turning their message into a ValueError,
 * and argument_error prefixes a converted argument's TypeError with the parameter's name.
 */
#include "args.hpp"

#include <string>
#include <vector>

#include "call.hpp"

namespace tavrin_py {

namespace {

// Takes ownership of a new message object and wraps it in a TypeError; a null message means
// creating it failed, so that pending error is returned instead.
PyErrValue type_error(PyObject* message) {
    if (message == nullptr) return fetch_error();
    PyRef owned(message);
    return make_error(PyExc_TypeError, owned.get());
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string name_list(std::span<const char* const> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // Two names take a bare 'and'; three or more put a comma before the final 'and'.
            if (names.size() == 2) out += " and ";
            else if (i + 1 == names.size()) out += ", and ";
            else out += ", ";
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

// For names a and b of kind positional: "f() missing 2 required positional arguments: 'a' and
// 'b'"; a single name uses the singular.
PyErrValue missing_error(const ParamSpec& spec, std::span<const char* const> names, const char* kind) {
    const std::string list = name_list(names);
    return type_error(PyUnicode_FromFormat("%s() missing %zu required %s %s: %s", spec.function_name,
                                           names.size(), kind, names.size() == 1 ? "argument" : "arguments",
                                           list.c_str()));
}

// A non-str gives the conversion TypeError; unknown text gives a ValueError carrying the core's
// message, such as "Unknown rounding mode: x".
template <class Mode>
std::variant<Mode, PyErrValue> mode_argument(PyObject* obj, tavrin_core::ParseResult<Mode> (*parse)(std::string_view)) {
    auto text = str_argument(obj);
    if (auto* err = std::get_if<PyErrValue>(&text)) return std::move(*err);
    auto parsed = parse(std::get<std::string_view>(text));
    if (auto* mode = std::get_if<Mode>(&parsed)) return *mode;
    return make_error(PyExc_ValueError, std::get<std::string>(parsed));
}

// A keyword's text against a parameter name; most names differ at once.
bool same_name(std::string_view text, const char* name) noexcept {
    // The emptiness test keeps text[0] in bounds.
    return !text.empty() && text[0] == name[0] && text == name;
}

}  // namespace

PyErrValue parse_arguments(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames, std::span<PyObject*> slots) {
    const std::size_t npos = spec.positional.size();
    const auto nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    // Every slot starts null, which is how unfilled parameters are told apart later.
    for (auto& s : slots) s = nullptr;

    if (nargs > npos) {
        return type_error(PyUnicode_FromFormat("%s() takes %zu positional arguments but %zu %s given",
                                               spec.function_name, npos, nargs,
                                               nargs == 1 ? "was" : "were"));
    }
    for (std::size_t i = 0; i < nargs; ++i) slots[i] = args[i];

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // Keyword values follow the positional ones in args, in kwnames order.
        PyObject* value = args[nargs + static_cast<std::size_t>(k)];
        // slot_count() is the not-found marker while the names are searched.
        std::size_t slot = spec.slot_count();
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
        // A non-str key, or one without UTF-8 text, matches no name: any conversion error is
        // dropped (a panic still propagates) and the call fails as an unexpected keyword.
        if (utf8 == nullptr) {
            if (PyErr_Occurred()) discard_error(fetch_error());
        } else {
            const std::string_view name(utf8, static_cast<std::size_t>(size));
            // Positional names are searched before keyword-only ones, and each loop stops at the
            // first match.
            for (std::size_t i = 0; i < npos && slot == spec.slot_count(); ++i) {
                if (same_name(name, spec.positional[i])) slot = i;
            }
            for (std::size_t i = 0; i < spec.keyword_only.size() && slot == spec.slot_count(); ++i) {
                if (same_name(name, spec.keyword_only[i].name)) slot = npos + i;
            }
        }
        if (slot == spec.slot_count()) {
            return type_error(PyUnicode_FromFormat("%s() got an unexpected keyword argument '%S'",
                                                   spec.function_name, key));
        }
        if (slots[slot] != nullptr) {
            const char* pname = slot < npos ? spec.positional[slot] : spec.keyword_only[slot - npos].name;
            return type_error(PyUnicode_FromFormat("%s() got multiple values for argument '%s'",
                                                   spec.function_name, pname));
        }
        slots[slot] = value;
    }

    // Only checked when too few values came positionally, since keywords may have filled the gap;
    // with three required and one passed, slots 1 and 2 are checked.
    if (nargs < spec.required_positional) {
        std::vector<const char*> missing;
        for (std::size_t i = nargs; i < spec.required_positional; ++i) {
            if (slots[i] == nullptr) missing.push_back(spec.positional[i]);
        }
        if (!missing.empty()) return missing_error(spec, missing, "positional");
    }
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < spec.keyword_only.size(); ++i) {
        if (spec.keyword_only[i].required && slots[npos + i] == nullptr) missing.push_back(spec.keyword_only[i].name);
    }
    if (!missing.empty()) return missing_error(spec, missing, "keyword");
    // A null PyErrValue signals success.
    return PyErrValue();
}

PyErrValue conversion_type_error(PyObject* obj, const char* target_name) {
    // If the type's qualified name cannot be read, that error is discarded and a placeholder
    // stands in.
    PyRef qualname(PyType_GetQualName(Py_TYPE(obj)));
    if (!qualname) {
        discard_error(fetch_error());
        return type_error(PyUnicode_FromFormat("'<failed to extract type name>' object cannot be converted to '%s'",
                                               target_name));
    }
    return type_error(PyUnicode_FromFormat("'%U' object cannot be converted to '%s'", qualname.get(), target_name));
}

PyErrValue argument_error(PyErrValue exc, const char* param) {
    // Null, and any exception whose type is not exactly TypeError (subclasses included), is
    // returned unchanged.
    if (!exc || Py_TYPE(exc.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) return exc;
    PyRef text(PyObject_Str(exc.get()));
    if (!text) return fetch_error();
    PyErrValue rewritten = type_error(PyUnicode_FromFormat("argument '%s': %U", param, text.get()));
    if (Py_TYPE(rewritten.get()) == reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        // GetCause returns a new reference that SetCause takes over, so the cause moves across;
        // this is skipped when building the new TypeError failed and another error came back.
        PyException_SetCause(rewritten.get(), PyException_GetCause(exc.get()));
    }
    return rewritten;
}

std::variant<std::string_view, PyErrValue> str_argument(PyObject* obj) {
    if (!PyUnicode_Check(obj)) return conversion_type_error(obj, "PyString");
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8 == nullptr) return fetch_error();
    return std::string_view(utf8, static_cast<std::size_t>(size));
}

std::variant<tavrin_core::RoundingMode, PyErrValue> rounding_mode_argument(PyObject* obj) {
    return mode_argument<tavrin_core::RoundingMode>(obj, &tavrin_core::rounding_mode_from_str);
}

std::variant<tavrin_core::OutOfRangeMode, PyErrValue> out_of_range_mode_argument(PyObject* obj) {
    return mode_argument<tavrin_core::OutOfRangeMode>(obj, &tavrin_core::out_of_range_mode_from_str);
}

}  // namespace tavrin_py
