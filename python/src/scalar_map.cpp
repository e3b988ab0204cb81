// Reading `scalar_map_entries` into a typed scalar map.
#include "scalar_map.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tavrin_core/pairs.hpp"

namespace tavrin_py {

namespace {

using tavrin_core::f16;

template <class S, class T>
using ParseResult = std::variant<std::vector<MapEntry<S, T>>, PyErrValue>;

// Room reserved up front on the mapping road, whatever length the mapping
// reports; the list grows past it as items arrive.
constexpr Py_ssize_t kMaxReserved = 256;

// Hands `exc` to the interpreter's unraisable-exception hook.
void write_unraisable(PyErrValue exc, PyObject* context) {
    raise_error(std::move(exc));
    PyErr_WriteUnraisable(context);
}

// The refusal of a value outside an integer type's range.
PyErrValue overflow_error() {
    return make_error(PyExc_OverflowError, "out of range integral type conversion attempted");
}

// ---------------------------------------------------------------------------
// Element values.

template <class T>
std::variant<T, PyErrValue> extract_int(PyObject* obj) {
    if constexpr (std::is_same_v<T, std::int64_t>) {
        const long long v = PyLong_AsLongLong(obj);
        if (v == -1 && PyErr_Occurred()) return fetch_error();
        return static_cast<T>(v);
    } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t>) {
        unsigned long long v;
        if (PyLong_Check(obj)) {
            v = PyLong_AsUnsignedLongLong(obj);
        } else {
            PyRef index(PyNumber_Index(obj));
            if (!index) return fetch_error();
            v = PyLong_AsUnsignedLongLong(index.get());
        }
        if (v == ULLONG_MAX && PyErr_Occurred()) return fetch_error();
        if constexpr (std::is_same_v<T, std::uint32_t>) {
            if (v > std::numeric_limits<std::uint32_t>::max()) return overflow_error();
        }
        return static_cast<T>(v);
    } else {
        // int8, int16, int32, uint8, uint16: through a C long.
        const long v = PyLong_AsLong(obj);
        if (v == -1 && PyErr_Occurred()) return fetch_error();
        if constexpr (sizeof(long) > sizeof(T) || std::is_unsigned_v<T>) {
            if (v < static_cast<long>(std::numeric_limits<T>::min()) ||
                v > static_cast<long>(std::numeric_limits<T>::max())) {
                return overflow_error();
            }
        }
        return static_cast<T>(v);
    }
}

std::variant<double, PyErrValue> extract_double(PyObject* obj) {
    if (Py_IS_TYPE(obj, &PyFloat_Type)) return PyFloat_AS_DOUBLE(obj);
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return fetch_error();
    return v;
}

// ---------------------------------------------------------------------------
// Texts for messages.

// Appends the characters of `s` as UTF-8, each lone surrogate as three U+FFFD.
void append_utf8(std::string& out, PyObject* s) {
    const Py_ssize_t n = PyUnicode_GetLength(s);
    if (n < 0) {
        discard_error(fetch_error());
        return;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_ReadChar(s, i);
        if (c == static_cast<Py_UCS4>(-1)) {
            discard_error(fetch_error());
            return;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            out += "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

// "<unprintable {type name} object>", or "<unprintable object>".
void append_unprintable(std::string& out, PyTypeObject* type) {
    PyRef name(PyType_GetName(type));
    if (!name) {
        discard_error(fetch_error());
        out += "<unprintable object>";
        return;
    }
    out += "<unprintable ";
    append_utf8(out, name.get());
    out += " object>";
}

// Appends repr(obj), or str(obj) when repr() raises. The text is written
// through its own str(); should that raise, the hook gets the exception and
// an "<unprintable ...>" placeholder is written. When repr() and str() of
// `obj` both raise, the placeholder names the type of `obj`.
void append_object_text(std::string& out, PyObject* obj) {
    PyRef text(PyObject_Repr(obj));
    if (!text) {
        PyErrValue repr_error = fetch_error();
        text = PyRef(PyObject_Str(obj));
        if (!text) {
            discard_error(fetch_error());
            discard_error(std::move(repr_error));
            append_unprintable(out, Py_TYPE(obj));
            return;
        }
        discard_error(std::move(repr_error));
    }
    PyRef shown(PyObject_Str(text.get()));
    if (!shown) {
        write_unraisable(fetch_error(), text.get());
        append_unprintable(out, Py_TYPE(text.get()));
        return;
    }
    append_utf8(out, shown.get());
}

PyErrValue value_error(PyObject* obj, const char* side, const char* name, PyErrValue extraction_error) {
    std::string message = "scalar_map ";
    message += side;
    message += " value ";
    append_object_text(message, obj);
    message += ": expected a value convertible to ";
    message += side;
    message += " dtype ";
    message += name;
    PyErrValue result = make_error(PyExc_TypeError, message);
    discard_error(std::move(extraction_error));
    return result;
}

// ---------------------------------------------------------------------------
// The parse.

// collections.abc.Mapping, fetched once and kept for the process (borrowed),
// or null with the exception pending. A failed lookup is not kept. Racing
// first uses may both look it up; one result is kept, the other released.
std::atomic<PyObject*> g_mapping_abc{nullptr};

PyObject* mapping_abc() {
    PyObject* cached = g_mapping_abc.load(std::memory_order_acquire);
    if (cached != nullptr) return cached;
    PyRef module(PyImport_ImportModule("collections.abc"));
    if (!module) return nullptr;
    PyRef cls(PyObject_GetAttrString(module.get(), "Mapping"));
    if (!cls) return nullptr;
    if (!PyType_Check(cls.get())) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyType'", Py_TYPE(cls.get())->tp_name);
        return nullptr;
    }
    PyObject* fresh = cls.release();
    if (!g_mapping_abc.compare_exchange_strong(cached, fresh, std::memory_order_acq_rel)) {
        Py_DECREF(fresh);
        return cached;
    }
    return fresh;
}

// A dict (subclass) or a collections.abc.Mapping instance. A failing test
// goes to the unraisable hook and counts as "no".
bool is_mapping(PyObject* obj) {
    if (PyDict_Check(obj)) return true;
    PyObject* cls = mapping_abc();
    const int answer = cls != nullptr ? PyObject_IsInstance(obj, cls) : -1;
    if (answer < 0) {
        write_unraisable(fetch_error(), obj);
        return false;
    }
    return answer == 1;
}

template <class E>
void append_entry(std::vector<E>& list, const E& entry) {
    if (list.size() == list.capacity()) list.reserve(std::max<std::size_t>(2 * list.capacity(), 4));
    list.push_back(entry);
}

// The items list's length, read under the list's lock on free-threaded builds.
Py_ssize_t locked_length(PyObject* list) {
    Py_ssize_t n;
#ifdef Py_GIL_DISABLED
    Py_BEGIN_CRITICAL_SECTION(list);
#endif
    n = PyList_GET_SIZE(list);
#ifdef Py_GIL_DISABLED
    Py_END_CRITICAL_SECTION();
#endif
    return n;
}

// The item at `index` (a new reference) when it lies below both the list's
// current length and `initial_length`, advancing `index`; null at the end.
PyRef next_item(PyObject* list, Py_ssize_t& index, Py_ssize_t initial_length) {
    PyObject* item = nullptr;
#ifdef Py_GIL_DISABLED
    Py_BEGIN_CRITICAL_SECTION(list);
#endif
    if (index < std::min(PyList_GET_SIZE(list), initial_length)) {
        item = PyList_GET_ITEM(list, index);
        Py_INCREF(item);
        ++index;
    }
#ifdef Py_GIL_DISABLED
    Py_END_CRITICAL_SECTION();
#endif
    return PyRef(item);
}

std::string type_qualname(PyTypeObject* type) {
    PyRef name(PyType_GetQualName(type));
    const char* utf8 = nullptr;
    Py_ssize_t size = 0;
    if (name) utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (utf8 == nullptr) {
        discard_error(fetch_error());
        return "<failed to extract type name>";
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

template <Element S, Element T>
ParseResult<S, T> mapping_road(PyObject* mapping, const char* source_name, const char* target_name) {
    const Py_ssize_t reported = PyMapping_Size(mapping);
    if (reported < 0) {
        discard_error(fetch_error());
        return make_error(PyExc_TypeError, "Failed to get length of scalar_map dict.");
    }
    std::vector<MapEntry<S, T>> entries;
    if (reported > 0) entries.reserve(static_cast<std::size_t>(std::min(reported, kMaxReserved)));

    PyRef items(PyMapping_Items(mapping));
    if (!items) return fetch_error();
    const Py_ssize_t initial_length = locked_length(items.get());
    Py_ssize_t index = 0;
    while (PyRef item = next_item(items.get(), index, initial_length)) {
        if (!PyTuple_Check(item.get())) {
            return make_error(PyExc_TypeError,
                             "'" + type_qualname(Py_TYPE(item.get())) + "' object cannot be converted to 'PyTuple'");
        }
        const Py_ssize_t length = PyTuple_GET_SIZE(item.get());
        if (length != 2) {
            return make_error(PyExc_ValueError,
                             "expected tuple of length 2, but got tuple of length " + std::to_string(length));
        }
        PyObject* key = PyTuple_GET_ITEM(item.get(), 0);    // kept alive by `item`
        PyObject* value = PyTuple_GET_ITEM(item.get(), 1);
        auto source = extract_from_py<S>(key);
        if (auto* e = std::get_if<PyErrValue>(&source)) return source_value_error(key, source_name, std::move(*e));
        auto target = extract_from_py<T>(value);
        if (auto* e = std::get_if<PyErrValue>(&target)) return target_value_error(value, target_name, std::move(*e));
        append_entry(entries, MapEntry<S, T>{std::get<S>(source), std::get<T>(target)});
    }
    return entries;
}

// entry[i] through the generic item protocol, or null with the exception pending.
PyRef get_element(PyObject* entry, long i) {
    PyRef key(PyLong_FromLong(i));
    if (!key) return PyRef();
    return PyRef(PyObject_GetItem(entry, key.get()));
}

template <Element S, Element T>
ParseResult<S, T> iterable_road(PyObject* iterable, const char* source_name, const char* target_name) {
    PyRef iterator(PyObject_GetIter(iterable));
    if (!iterator) {
        discard_error(fetch_error());
        return make_error(PyExc_TypeError,
                         "scalar_map_entries must be a dict or an iterable of (source, target) pairs");
    }
    std::vector<MapEntry<S, T>> entries;
    for (;;) {
        PyRef entry(PyIter_Next(iterator.get()));
        if (!entry) {
            if (PyErr_Occurred()) return fetch_error();
            return entries;
        }
        const Py_ssize_t length = PyObject_Size(entry.get());
        if (length < 0) discard_error(fetch_error());
        if (length != 2) return make_error(PyExc_ValueError, "Each scalar_map entry must be a (source, target) pair");

        std::variant<S, PyErrValue> source;
        {
            PyRef element = get_element(entry.get(), 0);
            if (!element) return fetch_error();
            source = extract_from_py<S>(element.get());
            if (auto* e = std::get_if<PyErrValue>(&source)) {
                return source_value_error(element.get(), source_name, std::move(*e));
            }
        }
        PyRef element = get_element(entry.get(), 1);
        if (!element) return fetch_error();
        auto target = extract_from_py<T>(element.get());
        if (auto* e = std::get_if<PyErrValue>(&target)) {
            return target_value_error(element.get(), target_name, std::move(*e));
        }
        append_entry(entries, MapEntry<S, T>{std::get<S>(source), std::get<T>(target)});
    }
}

}  // namespace

template <Element T>
std::variant<T, PyErrValue> extract_from_py(PyObject* obj) {
    if constexpr (tavrin_core::IntElement<T>) {
        return extract_int<T>(obj);
    } else {
        auto v = extract_double(obj);
        if (auto* e = std::get_if<PyErrValue>(&v)) return std::move(*e);
        // One rounding from the float64 value, ties to even.
        return static_cast<T>(std::get<double>(v));
    }
}

PyErrValue source_value_error(PyObject* obj, const char* source_name, PyErrValue extraction_error) {
    return value_error(obj, "source", source_name, std::move(extraction_error));
}

PyErrValue target_value_error(PyObject* obj, const char* target_name, PyErrValue extraction_error) {
    return value_error(obj, "target", target_name, std::move(extraction_error));
}

template <Element S, Element T>
std::variant<std::vector<MapEntry<S, T>>, PyErrValue> parse_map_entries(PyObject* scalar_map_entries,
                                                                       const char* source_name,
                                                                       const char* target_name) {
    if (scalar_map_entries == nullptr || scalar_map_entries == Py_None) return std::vector<MapEntry<S, T>>{};
    if (is_mapping(scalar_map_entries)) return mapping_road<S, T>(scalar_map_entries, source_name, target_name);
    return iterable_road<S, T>(scalar_map_entries, source_name, target_name);
}

#define TAVRIN_EXTRACT(T) template std::variant<T, PyErrValue> extract_from_py<T>(PyObject*);
TAVRIN_EXTRACT(std::int8_t)
TAVRIN_EXTRACT(std::int16_t)
TAVRIN_EXTRACT(std::int32_t)
TAVRIN_EXTRACT(std::int64_t)
TAVRIN_EXTRACT(std::uint8_t)
TAVRIN_EXTRACT(std::uint16_t)
TAVRIN_EXTRACT(std::uint32_t)
TAVRIN_EXTRACT(std::uint64_t)
TAVRIN_EXTRACT(f16)
TAVRIN_EXTRACT(float)
TAVRIN_EXTRACT(double)
#undef TAVRIN_EXTRACT

#define TAVRIN_PARSE(S, T)                                                                                \
    template std::variant<std::vector<MapEntry<S, T>>, PyErrValue> parse_map_entries<S, T>(PyObject*,      \
                                                                                         const char*,    \
                                                                                         const char*);
TAVRIN_FOR_EACH_INT_INT(TAVRIN_PARSE)
TAVRIN_FOR_EACH_FLOAT_INT(TAVRIN_PARSE)
TAVRIN_FOR_EACH_INT_FLOAT(TAVRIN_PARSE)
TAVRIN_FOR_EACH_FLOAT_FLOAT(TAVRIN_PARSE)
#undef TAVRIN_PARSE

}  // namespace tavrin_py
