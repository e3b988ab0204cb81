// The steps that every typed cast road shares: element-type keys, the
// read-only view of the input, the scalar map, the element blocks and the
// conversion of one block.
#pragma once

#include "numpy_api.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "args.hpp"
#include "call.hpp"
#include "scalar_map.hpp"
#include "tavrin_core/convert.hpp"
#include "tavrin_core/elements.hpp"
#include "tavrin_core/cast_error.hpp"
#include "tavrin_core/options.hpp"

namespace tavrin_py {

using tavrin_core::CastError;
using tavrin_core::CastResult;
using tavrin_core::Element;
using tavrin_core::f16;
using tavrin_core::FloatElement;
using tavrin_core::IntElement;
using tavrin_core::OutOfRangeMode;
using tavrin_core::RoundingMode;

// The eleven element types, known by their NumPy names.
enum class DtypeKey : std::uint8_t {
    Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Float16, Float32, Float64,
};

// Exact, case-sensitive match of a whole text against the eleven names.
std::optional<DtypeKey> match_dtype_key(std::string_view text) noexcept;
const char* dtype_key_name(DtypeKey key) noexcept;

// Calls f(std::type_identity<T>{}) with the element type named by `key`.
template <class F>
decltype(auto) with_element_type(DtypeKey key, F&& f) {
    switch (key) {
        case DtypeKey::Int8: return f(std::type_identity<std::int8_t>{});
        case DtypeKey::Int16: return f(std::type_identity<std::int16_t>{});
        case DtypeKey::Int32: return f(std::type_identity<std::int32_t>{});
        case DtypeKey::Int64: return f(std::type_identity<std::int64_t>{});
        case DtypeKey::UInt8: return f(std::type_identity<std::uint8_t>{});
        case DtypeKey::UInt16: return f(std::type_identity<std::uint16_t>{});
        case DtypeKey::UInt32: return f(std::type_identity<std::uint32_t>{});
        case DtypeKey::UInt64: return f(std::type_identity<std::uint64_t>{});
        case DtypeKey::Float16: return f(std::type_identity<f16>{});
        case DtypeKey::Float32: return f(std::type_identity<float>{});
        case DtypeKey::Float64: break;
    }
    return f(std::type_identity<double>{});
}

// The key of `arr.dtype.name`, or the exception.
std::variant<DtypeKey, PyErrValue> array_dtype_key(PyObject* arr);

// The ValueError "Shape mismatch: ..." unless the two arrays' shapes are equal.
PyErrValue check_shapes(PyObject* arr, PyObject* out);

// The ValueError carrying a conversion error's text.
PyErrValue cast_error_to_pyerr(const CastError& error);

// The modes of one call; each kind hands the converter the ones it reads.
struct Modes {
    RoundingMode rounding = RoundingMode::NearestEven;
    std::optional<OutOfRangeMode> out_of_range;
};

// NumPy's native type number of each element type (sized, so right on 32-
// and 64-bit alike).
template <Element T>
constexpr int npy_type_num() noexcept {
    if constexpr (std::is_same_v<T, std::int8_t>) return NPY_INT8;
    else if constexpr (std::is_same_v<T, std::int16_t>) return NPY_INT16;
    else if constexpr (std::is_same_v<T, std::int32_t>) return NPY_INT32;
    else if constexpr (std::is_same_v<T, std::int64_t>) return NPY_INT64;
    else if constexpr (std::is_same_v<T, std::uint8_t>) return NPY_UINT8;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return NPY_UINT16;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return NPY_UINT32;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return NPY_UINT64;
    else if constexpr (std::is_same_v<T, f16>) return NPY_FLOAT16;
    else if constexpr (std::is_same_v<T, float>) return NPY_FLOAT32;
    else return NPY_FLOAT64;
}

inline PyArrayObject* as_array(PyObject* obj) noexcept { return reinterpret_cast<PyArrayObject*>(obj); }

// True when the array's dtype is equivalent to T's native dtype.
template <Element T>
bool dtype_is(PyArrayObject* a) noexcept {
    PyArray_Descr* want = PyArray_DescrFromType(npy_type_num<T>());
    PyArray_Descr* has = PyArray_DESCR(a);
    const bool same = want == has || PyArray_EquivTypes(want, has);
    Py_DECREF(want);
    return same;
}

// The input checks, C layout before element type; null when they pass.
template <Element S>
PyErrValue check_input(PyArrayObject* a) {
    if (!(PyArray_FLAGS(a) & NPY_ARRAY_C_CONTIGUOUS)) {
        return make_error(PyExc_ValueError, "Input array must be row-major (C-contiguous)");
    }
    if (!dtype_is<S>(a)) return conversion_type_error(reinterpret_cast<PyObject*>(a), "PyArray<T, D>");
    return PyErrValue();
}

// A C-contiguous input array of S, held for the call and only ever read.
template <Element S>
class InputView {
public:
    explicit InputView(PyObject* arr) : arr_(PyRef::borrow(arr)) {}
    PyArrayObject* array() const noexcept { return as_array(arr_.get()); }

private:
    PyRef arr_;
};

template <Element S>
std::variant<InputView<S>, PyErrValue> readonly_row_major(PyObject* arr) {
    if (PyErrValue e = check_input<S>(as_array(arr))) return e;
    return InputView<S>(arr);
}

// The scalar map of the pair. The caller's code runs while it is read (and
// finalizers may run at any Python allocation) and can change the input's
// dtype, shape or buffer: a road checks the input again after its last
// Python call and reads the input's data only after that.
template <Element S, Element T>
std::variant<std::vector<tavrin_core::MapEntry<S, T>>, PyErrValue> scalar_map_for(PyObject* scalar_map_entries,
                                                                                 DtypeKey source, DtypeKey target) {
    return parse_map_entries<S, T>(scalar_map_entries, dtype_key_name(source), dtype_key_name(target));
}

// The first n elements of a checked input array as one block in C order: in
// place when suitably aligned, else (or when asked to) from an aligned copy.
template <Element S>
class SourceBlock {
public:
    SourceBlock(PyArrayObject* a, std::size_t n, bool private_copy) {
        const char* data = PyArray_BYTES(a);
        if (n == 0) return;
        if (private_copy || reinterpret_cast<std::uintptr_t>(data) % alignof(S) != 0) {
            copy_ = std::make_unique_for_overwrite<S[]>(n);
            std::memcpy(copy_.get(), data, n * sizeof(S));
            elements_ = {copy_.get(), n};
        } else {
            elements_ = {reinterpret_cast<const S*>(data), n};
        }
    }
    std::span<const S> elements() const noexcept { return elements_; }

private:
    std::unique_ptr<S[]> copy_;
    std::span<const S> elements_;
};

// The first n elements of a C-contiguous, writeable array of T as one block:
// in place when suitably aligned, else through an aligned copy of the
// array's current contents that commit() writes back whole, so the array
// ends up holding exactly what was written into the block.
template <Element T>
class DestBlock {
public:
    DestBlock(PyArrayObject* a, std::size_t n) {
        char* data = PyArray_BYTES(a);
        if (n == 0) return;
        if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) != 0) {
            copy_ = std::make_unique_for_overwrite<T[]>(n);
            std::memcpy(copy_.get(), data, n * sizeof(T));
            target_ = data;
            elements_ = {copy_.get(), n};
        } else {
            elements_ = {reinterpret_cast<T*>(data), n};
        }
    }
    std::span<T> elements() const noexcept { return elements_; }
    void commit() noexcept {
        if (copy_) std::memcpy(target_, copy_.get(), elements_.size() * sizeof(T));
    }

private:
    std::unique_ptr<T[]> copy_;
    char* target_ = nullptr;
    std::span<T> elements_;
};

// Converts src into dst (equal lengths) under the modes the pair's kind uses.
template <Element S, Element T>
CastResult convert_block(std::span<const S> src, std::span<T> dst,
                         const std::vector<tavrin_core::MapEntry<S, T>>& map, const Modes& modes) {
    if constexpr (std::is_same_v<S, T>) {
        // One block read and written at the same places (the converters take
        // distinct memory): an identity leaves every element as it is except
        // where the map replaces it.
        if (static_cast<const void*>(src.data()) == dst.data()) {
            for (std::size_t i = 0; i < dst.size(); ++i) {
                if (const T* hit = tavrin_core::map_lookup<S, T>(map, src[i])) dst[i] = *hit;
            }
            return std::nullopt;
        }
    }
    tavrin_core::CastOptions<S, T> options;
    options.scalar_map = map;
    if constexpr (!(IntElement<S> && FloatElement<T>)) options.out_of_range = modes.out_of_range;
    if constexpr (!(IntElement<S> && IntElement<T>)) options.rounding = modes.rounding;
    return tavrin_core::convert_slice<S, T>(src, dst, options);
}

// Converts the first n elements of `in` (checked, of S) into those of `out`
// (C-contiguous, writeable, of T) in index order. `out` keeps exactly what the
// converter wrote, also when it stops at a failing element. With
// `private_copy` the input is read from a copy taken before anything is
// written (for an output that overlaps it).
template <Element S, Element T>
CastResult convert_arrays(PyArrayObject* in, PyArrayObject* out, std::size_t n,
                          const std::vector<tavrin_core::MapEntry<S, T>>& map, const Modes& modes,
                          bool private_copy) {
    if (n == 0) return std::nullopt;
    const SourceBlock<S> src(in, n, private_copy);
    DestBlock<T> dst(out, n);
    const CastResult result = convert_block<S, T>(src.elements(), dst.elements(), map, modes);
    dst.commit();
    return result;
}

// Calls f(std::type_identity<S>{}, std::type_identity<T>{}) with the element
// types named by the two keys.
template <class F>
decltype(auto) with_element_types(DtypeKey source, DtypeKey target, F&& f) {
    return with_element_type(source, [&]<class S>(std::type_identity<S> s) {
        return with_element_type(target, [&]<class T>(std::type_identity<T> t) { return f(s, t); });
    });
}

// cast_array's road after the arguments: picks the pair's typed road.
Outcome dispatch_alloc(PyObject* arr, DtypeKey source, std::string_view target_dtype, const Modes& modes,
                       PyObject* scalar_map_entries);

// cast_array_into's road after the shape check: converts into `out`.
Outcome dispatch_into(PyObject* arr, PyObject* out, DtypeKey source, DtypeKey target, const Modes& modes,
                      PyObject* scalar_map_entries);

}  // namespace tavrin_py
