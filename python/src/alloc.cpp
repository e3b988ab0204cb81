// cast_array's road: a new C-order array of the target type.
#include "road.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace tavrin_py {

Outcome dispatch_alloc(PyObject* arr, DtypeKey source, std::string_view target_dtype, const Modes& modes,
                       PyObject* scalar_map_entries) {
    const std::optional<DtypeKey> target = dtype_key_from_name(target_dtype);
    if (!target) {
        return Outcome::fail(make_error(PyExc_TypeError, "Unsupported target dtype: " + std::string(target_dtype)));
    }
    const tavrin_core::PairConverter& pair = tavrin_core::pair_converter(source, *target);

    auto view = readonly_row_major(arr, source);
    if (auto* e = std::get_if<PyErrValue>(&view)) return Outcome::fail(std::move(*e));
    PyArrayObject* a = std::get<InputView>(view).array();

    auto parsed = parse_map_entries(scalar_map_entries, source, *target, pair);
    if (auto* e = std::get_if<PyErrValue>(&parsed)) return Outcome::fail(std::move(*e));
    const MapEntries& map = std::get<MapEntries>(parsed);

    // The conversion fills every element, so the new array starts unfilled;
    // on failure it is dropped unseen.
    PyRef out;
    std::array<npy_intp, NPY_MAXDIMS> shape;
    for (;;) {
        const int ndim = PyArray_NDIM(a);
        if (ndim > static_cast<int>(shape.size())) throw Panic("array has more dimensions than NumPy allows");
        std::copy_n(PyArray_DIMS(a), ndim, shape.begin());
        out = PyRef(PyArray_Empty(ndim, shape.data(), PyArray_DescrFromType(element_info(*target).npy_type), 0));
        if (!out) return Outcome::fail(fetch_error());
        // The last Python call: from here on the input stays as checked.
        if (PyErrValue e = check_input(a, source)) return Outcome::fail(std::move(e));
        if (PyArray_NDIM(a) == ndim && std::equal(shape.begin(), shape.begin() + ndim, PyArray_DIMS(a))) break;
    }
    const auto n = static_cast<std::size_t>(PyArray_SIZE(a));
    if (CastResult failed = convert_arrays(pair, source, *target, a, as_array(out.get()), n,
                                           raw_options(map, modes), InputUse::Direct)) {
        return Outcome::fail(cast_error_to_pyerr(*failed));
    }
    return Outcome::ok(std::move(out));
}

}  // namespace tavrin_py
