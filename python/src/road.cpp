#include "road.hpp"

#include <string>

namespace tavrin_py {

namespace {
constexpr std::string_view kKeyNames[] = {
    "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float16", "float32", "float64",
};
}

std::optional<DtypeKey> match_dtype_key(std::string_view text) noexcept {
    for (std::size_t i = 0; i < std::size(kKeyNames); ++i) {
        if (text == kKeyNames[i]) return static_cast<DtypeKey>(i);
    }
    return std::nullopt;
}

const char* dtype_key_name(DtypeKey key) noexcept {
    return kKeyNames[static_cast<std::size_t>(key)].data();
}

std::variant<DtypeKey, PyErrValue> array_dtype_key(PyObject* arr) {
    PyRef dtype(PyObject_GetAttrString(arr, "dtype"));
    if (!dtype) return fetch_error();
    PyRef name(PyObject_GetAttrString(dtype.get(), "name"));
    if (!name) return fetch_error();
    if (!PyUnicode_Check(name.get())) return conversion_type_error(name.get(), "PyString");
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (utf8 == nullptr) return fetch_error();
    const std::string_view text(utf8, static_cast<std::size_t>(size));
    if (auto key = match_dtype_key(text)) return *key;
    return make_error(PyExc_TypeError, "Unsupported numpy dtype: " + std::string(text));
}

PyErrValue cast_error_to_pyerr(const CastError& error) {
    return make_error(PyExc_ValueError, error.to_string());
}

}  // namespace tavrin_py
