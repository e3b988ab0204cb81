// Reading `scalar_map_entries` into a typed scalar map.
#include "scalar_map.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tavrin_py {

namespace {

using ParseResult = std::variant<MapEntries, PyErrValue>;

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
    if constexpr (std::is_signed_v<T> && sizeof(T) == 8) {
        const long long v = PyLong_AsLongLong(obj);
        if (v == -1 && PyErr_Occurred()) return fetch_error();
        return static_cast<T>(v);
    } else if constexpr (std::is_unsigned_v<T> && sizeof(T) >= 4) {
        unsigned long long v;
        if (PyLong_Check(obj)) {
            v = PyLong_AsUnsignedLongLong(obj);
        } else {
            PyRef index(PyNumber_Index(obj));
            if (!index) return fetch_error();
            v = PyLong_AsUnsignedLongLong(index.get());
        }
        if (v == ULLONG_MAX && PyErr_Occurred()) return fetch_error();
        if constexpr (sizeof(T) < sizeof(unsigned long long)) {
            if (v > std::numeric_limits<T>::max()) return overflow_error();
        }
        return static_cast<T>(v);
    } else {
        // The 8-, 16- and 32-bit signed and the 8- and 16-bit unsigned types:
        // through a C long.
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

// An exact int or float read as extract_from_py<T> reads it, without running
// Python code or leaving an exception: false for any other object and for a
// value extract_from_py refuses (which then reads it again, and says why).
template <Element T>
bool read_plain(PyObject* obj, std::byte* slot) noexcept {
    T v;
    if constexpr (tavrin_core::IntElement<T>) {
        if (!PyLong_CheckExact(obj)) return false;
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow == 0) {
            if (x == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            if (!std::in_range<T>(x)) return false;
            v = static_cast<T>(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            if (overflow < 0) return false;
            const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
            if (u == ULLONG_MAX && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            v = u;
        } else {
            return false;
        }
    } else {
        double d;
        if (PyFloat_CheckExact(obj)) {
            d = PyFloat_AS_DOUBLE(obj);
        } else if (PyLong_CheckExact(obj)) {
            d = PyLong_AsDouble(obj);  // what int's __float__ gives
            if (d == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
        } else {
            return false;
        }
        v = narrow_from_double<T>(d);
    }
    std::memcpy(slot, &v, sizeof(T));
    return true;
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

// Reads one Python value into its slot of an entry, or gives the exception.
using ValueParser = PyErrValue (*)(PyObject* obj, std::byte* slot);

template <Element T>
PyErrValue parse_value(PyObject* obj, std::byte* slot) {
    auto v = extract_from_py<T>(obj);
    if (auto* e = std::get_if<PyErrValue>(&v)) return std::move(*e);
    std::memcpy(slot, &std::get<T>(v), sizeof(T));
    return PyErrValue();
}

constexpr ValueParser kValueParsers[] = {
#define TAVRIN_ROW_(T, ...) &parse_value<T>,
    TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)
#undef TAVRIN_ROW_
};

using PlainParser = bool (*)(PyObject* obj, std::byte* slot) noexcept;

constexpr PlainParser kPlainParsers[] = {
#define TAVRIN_ROW_(T, ...) &read_plain<T>,
    TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)
#undef TAVRIN_ROW_
};

// What one parse needs to know of its pair.
struct PairParse {
    ValueParser source;
    ValueParser target;
    PlainParser plain_source;
    PlainParser plain_target;
    const char* source_name;
    const char* target_name;
    const tavrin_core::PairConverter& layout;
};

// One entry being read: the source at offset 0, the target at the pair's
// target offset.
struct EntryBuffer {
    alignas(std::max_align_t) std::byte bytes[32] = {};
    std::byte* source() noexcept { return bytes; }
    std::byte* target(const PairParse& pair) noexcept { return bytes + pair.layout.target_offset; }
};
static_assert(sizeof(EntryBuffer::bytes) >= 2 * sizeof(std::uint64_t));

// One value into its slot: an exact int or float directly, else through
// extract_from_py.
inline PyErrValue read_value(ValueParser parse, PlainParser plain, PyObject* obj, std::byte* slot) {
    if (plain(obj, slot)) return PyErrValue();
    return parse(obj, slot);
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

// An exact dict read in place, under its lock: while every key and value is
// an exact int or float, no Python code runs and the dict cannot change, so
// this gives what its items list would. False, with `entries` cleared, at the
// first other object or refused value, or once the room reserved is full.
bool read_plain_dict(PyObject* dict, const PairParse& pair, MapEntries& entries) {
    bool plain = true;
#ifdef Py_GIL_DISABLED
    Py_BEGIN_CRITICAL_SECTION(dict);
#endif
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        EntryBuffer entry;
        if (entries.size() == entries.capacity() || !pair.plain_source(key, entry.source()) ||
            !pair.plain_target(value, entry.target(pair))) {
            plain = false;
            break;
        }
        entries.append(entry.bytes);  // within the room reserved: allocates nothing
    }
#ifdef Py_GIL_DISABLED
    Py_END_CRITICAL_SECTION();
#endif
    if (!plain) entries.clear();
    return plain;
}

ParseResult mapping_road(PyObject* mapping, const PairParse& pair) {
    const Py_ssize_t reported = PyMapping_Size(mapping);
    if (reported < 0) {
        discard_error(fetch_error());
        return make_error(PyExc_TypeError, "Failed to get length of scalar_map dict.");
    }
    MapEntries entries(pair.layout);
    // An exact dict's length is its own; any other mapping's is a hint.
    const bool exact_dict = PyDict_CheckExact(mapping);
    if (reported > 0) {
        entries.reserve(static_cast<std::size_t>(exact_dict ? reported : std::min(reported, kMaxReserved)));
    }
    if (exact_dict && read_plain_dict(mapping, pair, entries)) return entries;

    PyRef items(PyMapping_Items(mapping));
    if (!items) return fetch_error();
    const Py_ssize_t initial_length = locked_length(items.get());
    Py_ssize_t index = 0;
    while (PyRef item = next_item(items.get(), index, initial_length)) {
        if (!PyTuple_Check(item.get())) {
            std::string message = "'";
            message += type_qualname(Py_TYPE(item.get()));
            message += "' object cannot be converted to 'PyTuple'";
            return make_error(PyExc_TypeError, message);
        }
        const Py_ssize_t length = PyTuple_GET_SIZE(item.get());
        if (length != 2) {
            return make_error(PyExc_ValueError,
                             "expected tuple of length 2, but got tuple of length " + std::to_string(length));
        }
        PyObject* key = PyTuple_GET_ITEM(item.get(), 0);    // kept alive by `item`
        PyObject* value = PyTuple_GET_ITEM(item.get(), 1);
        EntryBuffer entry;
        if (PyErrValue e = read_value(pair.source, pair.plain_source, key, entry.source())) {
            return source_value_error(key, pair.source_name, std::move(e));
        }
        if (PyErrValue e = read_value(pair.target, pair.plain_target, value, entry.target(pair))) {
            return target_value_error(value, pair.target_name, std::move(e));
        }
        entries.append(entry.bytes);
    }
    return entries;
}

// entry[i] through the generic item protocol, or null with the exception
// pending. An exact list answers entry[i] by its item slot, as its subscript
// does; any other entry gets the int i, made once a parse.
PyRef get_element(PyObject* entry, long i, PyRef& index) {
    if (PyList_CheckExact(entry)) return PyRef(PySequence_GetItem(entry, i));
    if (!index) {
        index = PyRef(PyLong_FromLong(i));
        if (!index) return PyRef();
    }
    return PyRef(PyObject_GetItem(entry, index.get()));
}

ParseResult iterable_road(PyObject* iterable, const PairParse& pair) {
    PyRef iterator(PyObject_GetIter(iterable));
    if (!iterator) {
        discard_error(fetch_error());
        return make_error(PyExc_TypeError,
                         "scalar_map_entries must be a dict or an iterable of (source, target) pairs");
    }
    MapEntries entries(pair.layout);
    // A list's or tuple's length, reserved once its first entry is read: only
    // room, the entries are still read as they come.
    Py_ssize_t room = 0;
    if (PyList_CheckExact(iterable)) room = PyList_GET_SIZE(iterable);
    if (PyTuple_CheckExact(iterable)) room = PyTuple_GET_SIZE(iterable);
    PyRef index[2];
    for (;;) {
        PyRef entry(PyIter_Next(iterator.get()));
        if (!entry) {
            if (PyErr_Occurred()) return fetch_error();
            return entries;
        }
        EntryBuffer values;
        if (PyTuple_CheckExact(entry.get())) {
            // Its length and items are fixed, and it keeps them alive.
            if (PyTuple_GET_SIZE(entry.get()) != 2) {
                return make_error(PyExc_ValueError, "Each scalar_map entry must be a (source, target) pair");
            }
            PyObject* key = PyTuple_GET_ITEM(entry.get(), 0);
            if (PyErrValue e = read_value(pair.source, pair.plain_source, key, values.source())) {
                return source_value_error(key, pair.source_name, std::move(e));
            }
            PyObject* value = PyTuple_GET_ITEM(entry.get(), 1);
            if (PyErrValue e = read_value(pair.target, pair.plain_target, value, values.target(pair))) {
                return target_value_error(value, pair.target_name, std::move(e));
            }
            if (entries.size() == 0) entries.reserve(static_cast<std::size_t>(room));
            entries.append(values.bytes);
            continue;
        }
        const Py_ssize_t length = PyObject_Size(entry.get());
        if (length < 0) discard_error(fetch_error());
        if (length != 2) return make_error(PyExc_ValueError, "Each scalar_map entry must be a (source, target) pair");
        {
            PyRef element = get_element(entry.get(), 0, index[0]);
            if (!element) return fetch_error();
            if (PyErrValue e = read_value(pair.source, pair.plain_source, element.get(), values.source())) {
                return source_value_error(element.get(), pair.source_name, std::move(e));
            }
        }
        PyRef element = get_element(entry.get(), 1, index[1]);
        if (!element) return fetch_error();
        if (PyErrValue e = read_value(pair.target, pair.plain_target, element.get(), values.target(pair))) {
            return target_value_error(element.get(), pair.target_name, std::move(e));
        }
        if (entries.size() == 0) entries.reserve(static_cast<std::size_t>(room));
        entries.append(values.bytes);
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
        return narrow_from_double<T>(std::get<double>(v));
    }
}

PyErrValue source_value_error(PyObject* obj, const char* source_name, PyErrValue extraction_error) {
    return value_error(obj, "source", source_name, std::move(extraction_error));
}

PyErrValue target_value_error(PyObject* obj, const char* target_name, PyErrValue extraction_error) {
    return value_error(obj, "target", target_name, std::move(extraction_error));
}

void MapEntries::reserve(std::size_t n) {
    if (n <= capacity_) return;
    const std::size_t align = storage_.get_deleter().align;
    std::unique_ptr<std::byte, Free> grown(static_cast<std::byte*>(::operator new(n * entry_size_, std::align_val_t{align})),
                                           Free{align});
    if (size_ != 0) std::memcpy(grown.get(), storage_.get(), size_ * entry_size_);
    storage_ = std::move(grown);
    capacity_ = n;
}

void MapEntries::append(const void* entry) {
    if (size_ == capacity_) reserve(std::max<std::size_t>(2 * capacity_, 4));
    std::byte* slot = storage_.get() + size_ * entry_size_;
    // Sizes known here copy inline.
    switch (entry_size_) {
        case 2: std::memcpy(slot, entry, 2); break;
        case 4: std::memcpy(slot, entry, 4); break;
        case 8: std::memcpy(slot, entry, 8); break;
        case 16: std::memcpy(slot, entry, 16); break;
        default: std::memcpy(slot, entry, entry_size_); break;
    }
    ++size_;
}

std::byte* MapEntries::append_zeroed(std::size_t n) {
    if (n == 0) return nullptr;
    if (n > std::numeric_limits<std::size_t>::max() / entry_size_ - size_) throw std::bad_alloc();
    reserve(std::max(size_ + n, capacity_));
    std::byte* first = storage_.get() + size_ * entry_size_;
    std::memset(first, 0, n * entry_size_);
    size_ += n;
    return first;
}

std::variant<MapEntries, PyErrValue> parse_map_entries(PyObject* scalar_map_entries, ElementType source,
                                                       ElementType target,
                                                       const tavrin_core::PairConverter& layout) {
    if (scalar_map_entries == nullptr || scalar_map_entries == Py_None) return MapEntries(layout);
    const PairParse pair{kValueParsers[static_cast<std::size_t>(source)],
                         kValueParsers[static_cast<std::size_t>(target)],
                         kPlainParsers[static_cast<std::size_t>(source)],
                         kPlainParsers[static_cast<std::size_t>(target)],
                         tavrin_core::element_name(source),
                         tavrin_core::element_name(target),
                         layout};
    if (is_mapping(scalar_map_entries)) return mapping_road(scalar_map_entries, pair);
    if (auto entries = read_pair_array(scalar_map_entries, source, target, layout)) return std::move(*entries);
    return iterable_road(scalar_map_entries, pair);
}

#define TAVRIN_ROW_(T, ...) template std::variant<T, PyErrValue> extract_from_py<T>(PyObject*);
TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)
#undef TAVRIN_ROW_

}  // namespace tavrin_py
