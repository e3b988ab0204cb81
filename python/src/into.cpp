// cast_array_into's road: converts into the caller's array.
#include "road.hpp"

#include <algorithm>
#include <cstdint>

namespace tavrin_py {

namespace {

// Writeable and in C layout judged on byte strides; axes of length 1 never
// matter.
bool writeable_row_major(PyArrayObject* a, std::size_t item_size) noexcept {
    if (!(PyArray_FLAGS(a) & NPY_ARRAY_WRITEABLE)) return false;
    auto expected = static_cast<npy_intp>(item_size);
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

}  // namespace

Outcome dispatch_into(PyObject* arr, PyObject* out, DtypeKey source, DtypeKey target, const Modes& modes,
                      PyObject* scalar_map_entries) {
    const tavrin_core::PairConverter& pair = tavrin_core::pair_converter(source, target);

    auto view = readonly_row_major(arr, source);
    if (auto* e = std::get_if<PyErrValue>(&view)) return Outcome::fail(std::move(*e));
    PyArrayObject* a = std::get<InputView>(view).array();

    auto parsed = parse_map_entries(scalar_map_entries, source, target, pair);
    if (auto* e = std::get_if<PyErrValue>(&parsed)) return Outcome::fail(std::move(*e));
    const MapEntries& map = std::get<MapEntries>(parsed);

    PyArrayObject* o = as_array(out);
    if (!dtype_is(o, target)) return Outcome::fail(conversion_type_error(out, "PyArray<T, D>"));
    // The last Python call: from here on both arrays stay as checked. The
    // map's code may have resized either array since the shapes were compared.
    if (PyErrValue e = check_input(a, source)) return Outcome::fail(std::move(e));
    if (PyErrValue e = check_shapes(arr, out)) return Outcome::fail(std::move(e));
    if (PyArray_SIZE(o) != 0) {
        const std::size_t t_size = element_info(target).size;
        if (!writeable_row_major(o, t_size)) {
            return Outcome::fail(
                make_error(PyExc_ValueError, "Output array must be row-major (C-contiguous) and writeable"));
        }
        const auto n = static_cast<std::size_t>(PyArray_SIZE(o));
        // An output sharing memory with the input (other than the same array)
        // is converted from a copy of the input, as if it were separate.
        InputUse use = InputUse::Direct;
        if (source == target && out == arr) {
            use = InputUse::InPlace;
        } else if (bytes_overlap(PyArray_BYTES(a), n * element_info(source).size, PyArray_BYTES(o), n * t_size)) {
            use = InputUse::PrivateCopy;
        }
        if (CastResult failed = convert_arrays(pair, source, target, a, o, n, raw_options(map, modes), use)) {
            return Outcome::fail(cast_error_to_pyerr(*failed));
        }
    }
    return Outcome::ok(PyRef::borrow(Py_None));
}

}  // namespace tavrin_py
