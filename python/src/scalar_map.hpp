// Reading `scalar_map_entries` into the scalar map of a pair.
#pragma once

#include "py_common.hpp"

#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <variant>

#include "tavrin_core/elements.hpp"
#include "tavrin_core/pair_converter.hpp"

namespace tavrin_py {

using tavrin_core::Element;
using tavrin_core::ElementType;

// One Python object as one element type, or the (unraised) exception.
// Nothing is left pending in the interpreter either way.
template <Element T>
std::variant<T, PyErrValue> extract_from_py(PyObject* obj);

// A float type's value of a float64, as extract_from_py gives it.
template <tavrin_core::FloatElement T>
T narrow_from_double(double v) noexcept {
    return static_cast<T>(v);  // one rounding, ties to even
}

// The TypeErrors that replace a refused source or target value's exception.
PyErrValue source_value_error(PyObject* obj, const char* source_name, PyErrValue extraction_error);
PyErrValue target_value_error(PyObject* obj, const char* target_name, PyErrValue extraction_error);

// A pair's map entries as the core reads them: one block of MapEntry<S, T>,
// laid out by the pair's entry size, alignment and target offset.
class MapEntries {
public:
    explicit MapEntries(const tavrin_core::PairConverter& layout) noexcept
        : storage_(nullptr, Free{layout.entry_align}),
          entry_size_(layout.entry_size),
          target_offset_(layout.target_offset) {}

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    const void* data() const noexcept { return storage_.get(); }
    std::size_t target_offset() const noexcept { return target_offset_; }

    // Room for at least n entries (exactly n when it grows).
    void reserve(std::size_t n);
    // Appends one entry of the pair's layout, copied from `entry`; the block
    // grows to twice its room (at least 4) when full.
    void append(const void* entry);
    // Appends n zeroed entries and returns the first (null for none), for the
    // caller to fill.
    std::byte* append_zeroed(std::size_t n);
    void clear() noexcept { size_ = 0; }

private:
    struct Free {
        std::size_t align;
        void operator()(std::byte* p) const noexcept { ::operator delete(p, std::align_val_t{align}); }
    };
    std::unique_ptr<std::byte, Free> storage_;
    std::size_t entry_size_;
    std::size_t target_offset_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// A map given as a NumPy array of pairs, read without a Python object per
// entry: the entries the pair-by-pair reading gives, or nullopt where that
// reading is left to do (an array of another kind, or a value it refuses).
std::optional<MapEntries> read_pair_array(PyObject* obj, ElementType source, ElementType target,
                                          const tavrin_core::PairConverter& layout);

// `scalar_map_entries` (null or None: absent) as the map of the pair
// (source, target) whose layout `layout` gives, or the (unraised) exception.
std::variant<MapEntries, PyErrValue> parse_map_entries(PyObject* scalar_map_entries, ElementType source,
                                                       ElementType target,
                                                       const tavrin_core::PairConverter& layout);

}  // namespace tavrin_py
