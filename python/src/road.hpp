// The steps both cast roads share: element-type keys, the read-only view of
// the input, the checks of the arrays and the conversion of their elements.
// The pair is resolved once per call to the core's converter; nothing here is
// compiled per element type.
#pragma once

#include "numpy_api.hpp"

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>
#include <variant>

#include "args.hpp"
#include "call.hpp"
#include "scalar_map.hpp"
#include "tavrin_core/cast_error.hpp"
#include "tavrin_core/elements.hpp"
#include "tavrin_core/pair_converter.hpp"

namespace tavrin_py {

using tavrin_core::CastError;
using tavrin_core::CastResult;
using tavrin_core::OutOfRangeMode;
using tavrin_core::RoundingMode;

// The element types, known by their NumPy names.
using DtypeKey = tavrin_core::ElementType;

// What the module needs of an element type at run time.
struct ElementInfo {
    int npy_type;  // NumPy's sized type number, right on 32- and 64-bit alike
    std::size_t size;
    std::size_t align;
};

inline constexpr ElementInfo kElementInfo[] = {
#define TAVRIN_ROW_(T, name, key, npy, ...) {npy, sizeof(T), alignof(T)},
    TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)
#undef TAVRIN_ROW_
};

constexpr const ElementInfo& element_info(DtypeKey key) noexcept {
    return kElementInfo[static_cast<std::size_t>(key)];
}

// Exact, case-sensitive match of a whole text against the names.
inline std::optional<DtypeKey> dtype_key_from_name(std::string_view text) noexcept {
    constexpr std::string_view names[] = {
#define TAVRIN_ROW_(T, name, ...) name,
        TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)
#undef TAVRIN_ROW_
    };
    for (std::size_t i = 0; i < std::size(names); ++i) {
        if (text == names[i]) return static_cast<DtypeKey>(i);
    }
    return std::nullopt;
}

// The key of a NumPy built-in integer or float dtype (long double aside),
// whose name is its kind and its width in bits; null for every other dtype.
std::optional<DtypeKey> builtin_dtype_key(PyArray_Descr* d) noexcept;

// The key of `arr.dtype.name`, or the exception.
std::variant<DtypeKey, PyErrValue> array_dtype_key(PyObject* arr);

// The ValueError "Shape mismatch: ..." unless the two arrays' shapes are equal.
PyErrValue check_shapes(PyObject* arr, PyObject* out);

// The ValueError carrying a conversion error's text.
PyErrValue cast_error_to_pyerr(const CastError& error);

// The modes of one call.
struct Modes {
    RoundingMode rounding = RoundingMode::NearestEven;
    std::optional<OutOfRangeMode> out_of_range;
};

inline PyArrayObject* as_array(PyObject* obj) noexcept { return reinterpret_cast<PyArrayObject*>(obj); }

// True when the array's dtype is equivalent to the native dtype of `key`.
bool dtype_is(PyArrayObject* a, DtypeKey key) noexcept;

// The input checks, C layout before element type; null when they pass.
PyErrValue check_input(PyArrayObject* a, DtypeKey source);

// A C-contiguous input array, held for the call and only ever read.
class InputView {
public:
    explicit InputView(PyObject* arr) : arr_(PyRef::borrow(arr)) {}
    PyArrayObject* array() const noexcept { return as_array(arr_.get()); }

private:
    PyRef arr_;
};

std::variant<InputView, PyErrValue> readonly_row_major(PyObject* arr, DtypeKey source);

// How the input of one conversion is read.
enum class InputUse {
    Direct,       // where it lies
    PrivateCopy,  // from a copy taken before anything is written (an output overlapping it)
    InPlace,      // the output is the input itself (identity pairs only)
};

// Converts the first n elements of `in` (checked, C-contiguous) into those of
// `out` (C-contiguous, writeable) in index order, through the pair's
// converter. Unaligned arrays go through bounded aligned blocks. On failure
// `out` holds exactly what the converter wrote before the failing element,
// and nothing else of it is written.
CastResult convert_arrays(const tavrin_core::PairConverter& pair, DtypeKey source, DtypeKey target,
                          PyArrayObject* in, PyArrayObject* out, std::size_t n,
                          const tavrin_core::RawOptions& options, InputUse use);

// The per-call options of the core's converter.
inline tavrin_core::RawOptions raw_options(const MapEntries& map, const Modes& modes) noexcept {
    tavrin_core::RawOptions options;
    options.map_entries = map.data();
    options.map_size = map.size();
    options.out_of_range = modes.out_of_range;
    options.rounding = modes.rounding;
    return options;
}

// cast_array's road after the arguments.
Outcome dispatch_alloc(PyObject* arr, DtypeKey source, std::string_view target_dtype, const Modes& modes,
                       PyObject* scalar_map_entries);

// cast_array_into's road after the shape check: converts into `out`.
Outcome dispatch_into(PyObject* arr, PyObject* out, DtypeKey source, DtypeKey target, const Modes& modes,
                      PyObject* scalar_map_entries);

}  // namespace tavrin_py
