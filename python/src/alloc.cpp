// cast_array's road: a new C-order array of the target type.
#include "road.hpp"

#include <algorithm>
#include <string>

namespace tavrin_py {

namespace {

template <Element S, Element T>
Outcome do_cast_alloc(PyObject* arr, const Modes& modes, PyObject* scalar_map_entries, DtypeKey source,
                      DtypeKey target) {
    auto view = readonly_row_major<S>(arr);
    if (auto* e = std::get_if<PyErrValue>(&view)) return Outcome::fail(std::move(*e));
    const InputView<S>& in = std::get<InputView<S>>(view);

    auto parsed = scalar_map_for<S, T>(scalar_map_entries, source, target);
    if (auto* e = std::get_if<PyErrValue>(&parsed)) return Outcome::fail(std::move(*e));
    const auto& map = std::get<0>(parsed);

    PyArrayObject* a = in.array();
    PyRef out;
    for (;;) {
        const int ndim = PyArray_NDIM(a);
        std::vector<npy_intp> shape(PyArray_DIMS(a), PyArray_DIMS(a) + ndim);
        out = PyRef(PyArray_Zeros(ndim, shape.data(), PyArray_DescrFromType(npy_type_num<T>()), 0));
        if (!out) return Outcome::fail(fetch_error());
        // The last Python call: from here on the input stays as checked.
        if (PyErrValue e = check_input<S>(a)) return Outcome::fail(std::move(e));
        if (PyArray_NDIM(a) == ndim && std::equal(shape.begin(), shape.end(), PyArray_DIMS(a))) break;
    }
    const auto n = static_cast<std::size_t>(PyArray_SIZE(a));
    if (CastResult failed = convert_arrays<S, T>(a, as_array(out.get()), n, map, modes, false)) {
        return Outcome::fail(cast_error_to_pyerr(*failed));
    }
    return Outcome::ok(std::move(out));
}

}  // namespace

Outcome dispatch_alloc(PyObject* arr, DtypeKey source, std::string_view target_dtype, const Modes& modes,
                       PyObject* scalar_map_entries) {
    const std::optional<DtypeKey> target = match_dtype_key(target_dtype);
    if (!target) {
        return Outcome::fail(make_error(PyExc_TypeError, "Unsupported target dtype: " + std::string(target_dtype)));
    }
    return with_element_types(source, *target, [&]<class S, class T>(std::type_identity<S>, std::type_identity<T>) {
        return do_cast_alloc<S, T>(arr, modes, scalar_map_entries, source, *target);
    });
}

}  // namespace tavrin_py
