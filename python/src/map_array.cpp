// A map given as a NumPy array of shape (k, 2), read a column at a time.
//
// Pair by pair, row i is the array's row view and its two elements are NumPy
// scalars, read by extract_from_py. Here each element's value is worked out
// from its bytes, as that scalar's __index__ or __float__ would give it. Where
// that is not certain (a NaN of a float16 or float32 array, whose bits NumPy
// converts itself; a 64-bit integer beyond 2^53 for a float type) the element's
// scalar is made and read by extract_from_py. A value extract_from_py refuses
// leaves the whole array to the pair-by-pair reading, which reports it.
#include "road.hpp"
#include "scalar_map.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavrin_py {

namespace {

using tavrin_core::FloatElement;
using tavrin_core::IntElement;

enum class Read { Value, Refused, ByScalar };

// The value of element `a` (of array type A) as type V, as extract_from_py
// gives it for the element's NumPy scalar.
template <Element A, Element V>
Read read_element(A a, V& v) noexcept {
    if constexpr (IntElement<V>) {
        if constexpr (FloatElement<A>) {
            return Read::Refused;  // a NumPy float has no __index__
        } else {
            if (!std::in_range<V>(a)) return Read::Refused;
            v = static_cast<V>(a);
            return Read::Value;
        }
    } else if constexpr (IntElement<A>) {
        if constexpr (sizeof(A) == 8) {
            // Exact in a float64 up to 2^53; beyond, NumPy rounds it its own way.
            constexpr A limit = A{1} << 53;
            if constexpr (std::is_signed_v<A>) {
                if (a < -limit || a > limit) return Read::ByScalar;
            } else {
                if (a > limit) return Read::ByScalar;
            }
        }
        v = narrow_from_double<V>(static_cast<double>(a));
        return Read::Value;
    } else {
        if constexpr (!std::is_same_v<A, double>) {
            if (tavrin_core::is_nan(a)) return Read::ByScalar;
        }
        v = narrow_from_double<V>(static_cast<double>(a));  // exact widening, then the one rounding
        return Read::Value;
    }
}

// The element at `p` read through its NumPy scalar, as the pair-by-pair
// reading does; false where that refuses it.
template <Element V>
bool read_by_scalar(PyArrayObject* arr, const char* p, std::byte* slot) {
    PyRef scalar(PyArray_Scalar(const_cast<char*>(p), PyArray_DESCR(arr), reinterpret_cast<PyObject*>(arr)));
    if (!scalar) {
        discard_error(fetch_error());
        return false;
    }
    auto v = extract_from_py<V>(scalar.get());
    if (auto* e = std::get_if<PyErrValue>(&v)) {
        discard_error(std::move(*e));
        return false;
    }
    std::memcpy(slot, &std::get<V>(v), sizeof(V));
    return true;
}

// Column `column` of the (k, 2) array of A into the slot of each of k entries
// (`stride` bytes apart); false at the first refused value.
template <Element A, Element V>
bool read_column(PyArrayObject* arr, std::size_t k, std::size_t column, std::byte* slots, std::size_t stride) {
    const char* p = PyArray_BYTES(arr) + column * sizeof(A);
    for (std::size_t i = 0; i < k; ++i, p += 2 * sizeof(A), slots += stride) {
        A a;
        std::memcpy(&a, p, sizeof(A));
        V v;
        switch (read_element<A, V>(a, v)) {
            case Read::Value:
                std::memcpy(slots, &v, sizeof(V));
                break;
            case Read::Refused:
                return false;
            case Read::ByScalar:
                if (!read_by_scalar<V>(arr, p, slots)) return false;
                break;
        }
    }
    return true;
}

using ColumnReader = bool (*)(PyArrayObject*, std::size_t, std::size_t, std::byte*, std::size_t);

template <class A, class... Vs>
constexpr std::array<ColumnReader, sizeof...(Vs)> column_readers(tavrin_core::TypeList<Vs...>) {
    return {&read_column<A, Vs>...};
}

template <class... As>
constexpr auto column_reader_table(tavrin_core::TypeList<As...>) {
    return std::array{column_readers<As>(tavrin_core::ElementTypes{})...};
}

// kColumnReaders[array type][value type].
constexpr auto kColumnReaders = column_reader_table(tavrin_core::ElementTypes{});

}  // namespace

std::optional<MapEntries> read_pair_array(PyObject* obj, ElementType source, ElementType target,
                                          const tavrin_core::PairConverter& layout) {
    ensure_numpy_api();
    // A plain ndarray only: a subclass's rows and items may be its own.
    if (Py_TYPE(obj) != &PyArray_Type) return std::nullopt;
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(arr) != 2 || PyArray_DIM(arr, 1) != 2) return std::nullopt;
    const int flags = PyArray_FLAGS(arr);
    if ((flags & NPY_ARRAY_C_CONTIGUOUS) == 0 || (flags & NPY_ARRAY_ALIGNED) == 0) return std::nullopt;
    if (!PyArray_ISNOTSWAPPED(arr)) return std::nullopt;
    const std::optional<ElementType> type = builtin_dtype_key(PyArray_DESCR(arr));
    if (!type) return std::nullopt;

    const auto k = static_cast<std::size_t>(PyArray_DIM(arr, 0));
    MapEntries entries(layout);
    if (k == 0) return entries;
    std::byte* first = entries.append_zeroed(k);
    const auto& readers = kColumnReaders[static_cast<std::size_t>(*type)];
    if (!readers[static_cast<std::size_t>(source)](arr, k, 0, first, layout.entry_size)) return std::nullopt;
    if (!readers[static_cast<std::size_t>(target)](arr, k, 1, first + layout.target_offset, layout.entry_size)) {
        return std::nullopt;
    }
    return entries;
}

}  // namespace tavrin_py
