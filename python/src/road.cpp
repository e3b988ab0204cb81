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

namespace {

// The key of a NumPy built-in numeric dtype, whose name is its kind and its
// width in bits; null for every other dtype.
std::optional<DtypeKey> builtin_dtype_key(PyArray_Descr* d) noexcept {
    const auto bytes = PyDataType_ELSIZE(d);
    const int log2 = bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : bytes == 8 ? 3 : -1;
    if (log2 < 0) return std::nullopt;
    switch (d->type_num) {
        case NPY_BYTE: case NPY_SHORT: case NPY_INT: case NPY_LONG: case NPY_LONGLONG:
            return static_cast<DtypeKey>(static_cast<int>(DtypeKey::Int8) + log2);
        case NPY_UBYTE: case NPY_USHORT: case NPY_UINT: case NPY_ULONG: case NPY_ULONGLONG:
            return static_cast<DtypeKey>(static_cast<int>(DtypeKey::UInt8) + log2);
        case NPY_HALF: case NPY_FLOAT: case NPY_DOUBLE:
            if (log2 == 0) return std::nullopt;
            return static_cast<DtypeKey>(static_cast<int>(DtypeKey::Float16) + log2 - 1);
        default:
            return std::nullopt;
    }
}

}  // namespace

std::variant<DtypeKey, PyErrValue> array_dtype_key(PyObject* arr) {
    // A plain ndarray's dtype attribute is its descriptor; reading the name
    // through Python costs more than a small conversion.
    if (Py_TYPE(arr) == &PyArray_Type) {
        if (auto key = builtin_dtype_key(PyArray_DESCR(as_array(arr)))) return *key;
    }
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

// "[2, 3]"; "[]" for a 0-d array.
static std::string shape_text(PyArrayObject* a) {
    std::string text = "[";
    for (int axis = 0; axis < PyArray_NDIM(a); ++axis) {
        if (axis > 0) text += ", ";
        text += std::to_string(PyArray_DIM(a, axis));
    }
    return text + "]";
}

PyErrValue check_shapes(PyObject* arr, PyObject* out) {
    PyArrayObject* a = as_array(arr);
    PyArrayObject* o = as_array(out);
    const int ndim = PyArray_NDIM(a);
    if (ndim == PyArray_NDIM(o) && std::equal(PyArray_DIMS(a), PyArray_DIMS(a) + ndim, PyArray_DIMS(o))) {
        return PyErrValue();
    }
    return make_error(PyExc_ValueError,
                      "Shape mismatch: input shape " + shape_text(a) + " != output shape " + shape_text(o));
}

PyErrValue cast_error_to_pyerr(const CastError& error) {
    return make_error(PyExc_ValueError, error.to_string());
}

}  // namespace tavrin_py
