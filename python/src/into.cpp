// cast_array_into's road: converts into the caller's array.
#include "road.hpp"

#include <algorithm>
#include <cstdint>

namespace tavrin_py {

namespace {

// Writeable and in C layout judged on byte strides; axes of length 1 never
// matter.
template <Element T>
bool writeable_row_major(PyArrayObject* a) noexcept {
    if (!(PyArray_FLAGS(a) & NPY_ARRAY_WRITEABLE)) return false;
    npy_intp expected = static_cast<npy_intp>(sizeof(T));
    for (int axis = PyArray_NDIM(a) - 1; axis >= 0; --axis) {
        const npy_intp length = PyArray_DIM(a, axis);
        if (length == 1) continue;
        if (PyArray_STRIDE(a, axis) != expected) return false;
        expected *= length;
    }
    return true;
}

bool bytes_overlap(const char* a, std::size_t a_size, const char* b, std::size_t b_size) noexcept {
    const auto a0 = reinterpret_cast<std::uintptr_t>(a);
    const auto b0 = reinterpret_cast<std::uintptr_t>(b);
    return a_size != 0 && b_size != 0 && a0 < b0 + b_size && b0 < a0 + a_size;
}

template <Element S, Element T>
Outcome do_cast_into(PyObject* arr, PyObject* out, const Modes& modes, PyObject* scalar_map_entries,
                     DtypeKey source, DtypeKey target) {
    auto view = readonly_row_major<S>(arr);
    if (auto* e = std::get_if<PyErrValue>(&view)) return Outcome::fail(std::move(*e));
    PyArrayObject* a = std::get<InputView<S>>(view).array();

    auto parsed = scalar_map_for<S, T>(scalar_map_entries, source, target);
    if (auto* e = std::get_if<PyErrValue>(&parsed)) return Outcome::fail(std::move(*e));
    const auto& map = std::get<0>(parsed);

    PyArrayObject* o = as_array(out);
    if (!dtype_is<T>(o)) return Outcome::fail(conversion_type_error(out, "PyArray<T, D>"));
    // The last Python call: from here on both arrays stay as checked. The
    // map's code may have resized either array since the shapes were compared.
    if (PyErrValue e = check_input<S>(a)) return Outcome::fail(std::move(e));
    if (PyErrValue e = check_shapes(arr, out)) return Outcome::fail(std::move(e));
    if (PyArray_SIZE(o) != 0) {
        if (!writeable_row_major<T>(o)) {
            return Outcome::fail(
                make_error(PyExc_ValueError, "Output array must be row-major (C-contiguous) and writeable"));
        }
        const auto n = static_cast<std::size_t>(PyArray_SIZE(o));
        // An output sharing memory with the input (other than the same array)
        // is converted from a copy of the input, as if it were separate.
        const bool same_array = std::is_same_v<S, T> && out == arr;
        const bool private_copy =
            !same_array && bytes_overlap(PyArray_BYTES(a), n * sizeof(S), PyArray_BYTES(o), n * sizeof(T));
        if (CastResult failed = convert_arrays<S, T>(a, o, n, map, modes, private_copy)) {
            return Outcome::fail(cast_error_to_pyerr(*failed));
        }
    }
    return Outcome::ok(PyRef::borrow(Py_None));
}

}  // namespace

Outcome dispatch_into(PyObject* arr, PyObject* out, DtypeKey source, DtypeKey target, const Modes& modes,
                      PyObject* scalar_map_entries) {
    return with_element_types(source, target, [&]<class S, class T>(std::type_identity<S>, std::type_identity<T>) {
        return do_cast_into<S, T>(arr, out, modes, scalar_map_entries, source, target);
    });
}

}  // namespace tavrin_py
