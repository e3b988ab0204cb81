#include "road.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

namespace tavrin_py {

namespace {

// The kinds of NumPy's built-in numeric dtypes that name an element type.
enum class NumKind { Signed, Unsigned, Float };

template <class T>
constexpr NumKind num_kind() noexcept {
    if constexpr (tavrin_core::is_float_element_v<T>) return NumKind::Float;
    else if constexpr (std::is_signed_v<T>) return NumKind::Signed;
    else return NumKind::Unsigned;
}

// The key of each (kind, size in bytes), or -1.
constexpr auto kBuiltinKeys = [] {
    std::array<std::array<int, 9>, 3> keys{};
    for (auto& row : keys) row.fill(-1);
#define TAVRIN_ROW_(T, name, key, ...) \
    keys[static_cast<std::size_t>(num_kind<T>())][sizeof(T)] = static_cast<int>(DtypeKey::key);
    TAVRIN_ELEMENT_TYPES(TAVRIN_ROW_)
#undef TAVRIN_ROW_
    return keys;
}();

}  // namespace

std::optional<DtypeKey> builtin_dtype_key(PyArray_Descr* d) noexcept {
    const int type = d->type_num;
    NumKind kind;
    if (PyTypeNum_ISSIGNED(type)) kind = NumKind::Signed;
    else if (PyTypeNum_ISUNSIGNED(type)) kind = NumKind::Unsigned;
    else if (PyTypeNum_ISFLOAT(type) && type != NPY_LONGDOUBLE) kind = NumKind::Float;
    else return std::nullopt;
    const auto bytes = static_cast<std::size_t>(PyDataType_ELSIZE(d));
    if (bytes >= kBuiltinKeys[0].size()) return std::nullopt;
    const int key = kBuiltinKeys[static_cast<std::size_t>(kind)][bytes];
    if (key < 0) return std::nullopt;
    return static_cast<DtypeKey>(key);
}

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
    if (auto key = dtype_key_from_name(text)) return *key;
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

bool dtype_is(PyArrayObject* a, DtypeKey key) noexcept {
    PyArray_Descr* want = PyArray_DescrFromType(element_info(key).npy_type);
    PyArray_Descr* has = PyArray_DESCR(a);
    const bool same = want == has || PyArray_EquivTypes(want, has);
    Py_DECREF(want);
    return same;
}

PyErrValue check_input(PyArrayObject* a, DtypeKey source) {
    if (!(PyArray_FLAGS(a) & NPY_ARRAY_C_CONTIGUOUS)) {
        return make_error(PyExc_ValueError, "Input array must be row-major (C-contiguous)");
    }
    if (!dtype_is(a, source)) return conversion_type_error(reinterpret_cast<PyObject*>(a), "PyArray<T, D>");
    return PyErrValue();
}

std::variant<InputView, PyErrValue> readonly_row_major(PyObject* arr, DtypeKey source) {
    if (PyErrValue e = check_input(as_array(arr), source)) return e;
    return InputView(arr);
}

namespace {

// The bytes of an unaligned array are converted a block at a time through
// aligned buffers of at most this size. A multiple of every vector chunk.
constexpr std::size_t kBlockBytes = 64 * 1024;
constexpr std::size_t kBufferAlign = 64;

struct FreeAligned {
    void operator()(std::byte* p) const noexcept { ::operator delete(p, std::align_val_t{kBufferAlign}); }
};
using Buffer = std::unique_ptr<std::byte, FreeAligned>;

Buffer allocate(std::size_t bytes) {
    return Buffer(static_cast<std::byte*>(::operator new(bytes, std::align_val_t{kBufferAlign})));
}

bool is_aligned(const void* p, std::size_t align) noexcept {
    return reinterpret_cast<std::uintptr_t>(p) % align == 0;
}

// A block's conversion into `buf` failed: the index of the failing element,
// with `buf` holding from 0 up to it what the converter writes there and
// `out`'s current bytes wherever the converter writes nothing.
std::size_t redo_failed_block(const tavrin_core::PairConverter& pair, const void* src, std::byte* buf,
                              std::size_t m, const tavrin_core::RawOptions& options, const char* out,
                              std::size_t target_size) {
    // The longest prefix that converts ends at the failing element.
    std::size_t converts = 0, fails = m;
    while (fails - converts > 1) {
        const std::size_t mid = converts + (fails - converts) / 2;
        if (pair.convert(src, buf, mid, options)) fails = mid;
        else converts = mid;
    }
    std::memcpy(buf, out, fails * target_size);
    (void)pair.convert(src, buf, fails, options);
    return converts;
}

}  // namespace

CastResult convert_arrays(const tavrin_core::PairConverter& pair, DtypeKey source, DtypeKey target,
                          PyArrayObject* in, PyArrayObject* out, std::size_t n,
                          const tavrin_core::RawOptions& call_options, InputUse use) {
    if (n == 0) return std::nullopt;
    // The blocks below and the search after a failure share one index of the map.
    tavrin_core::MapCache map_cache;
    tavrin_core::RawOptions options = call_options;
    options.map_cache = &map_cache;
    const ElementInfo& s_info = element_info(source);
    const ElementInfo& t_info = element_info(target);
    const char* src = PyArray_BYTES(in);
    char* dst = PyArray_BYTES(out);

    Buffer private_copy;
    if (use == InputUse::PrivateCopy) {
        private_copy = allocate(n * s_info.size);
        std::memcpy(private_copy.get(), src, n * s_info.size);
        src = reinterpret_cast<const char*>(private_copy.get());
    }
    const bool src_aligned = is_aligned(src, s_info.align);
    const bool dst_aligned = is_aligned(dst, t_info.align);
    if (src_aligned && dst_aligned) return pair.convert(src, dst, n, options);

    const std::size_t block = kBlockBytes / std::max(s_info.size, t_info.size);
    const std::size_t first = std::min(block, n);
    const Buffer src_buf = src_aligned ? Buffer() : allocate(first * s_info.size);
    const Buffer dst_buf = dst_aligned || use == InputUse::InPlace ? Buffer() : allocate(first * t_info.size);
    for (std::size_t base = 0; base < n; base += block) {
        const std::size_t m = std::min(block, n - base);
        const void* s = src + base * s_info.size;
        if (src_buf) s = static_cast<const void*>(std::memcpy(src_buf.get(), s, m * s_info.size));
        char* d = dst + base * t_info.size;
        if (dst_aligned) {
            if (CastResult failed = pair.convert(s, d, m, options)) return failed;
            continue;
        }
        // The output's block is written back from the buffer: whole, or on
        // failure only what the converter wrote before the failing element.
        std::byte* buf = use == InputUse::InPlace ? src_buf.get() : dst_buf.get();
        const CastResult failed = pair.convert(s, buf, m, options);
        const std::size_t written = failed ? redo_failed_block(pair, s, buf, m, options, d, t_info.size) : m;
        std::memcpy(d, buf, written * t_info.size);
        if (failed) return failed;
    }
    return std::nullopt;
}

}  // namespace tavrin_py
