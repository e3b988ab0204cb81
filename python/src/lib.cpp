// The module _tavrin: initialisation and the Python-facing functions.
#include "road.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "tavrin_core/dispatch.hpp"

namespace tavrin_py {

namespace {

// ---- cast_array ---------------------------------------------------------

constexpr const char* kCastArrayDoc =
    "cast_array(arr, *, target_dtype, rounding_mode, out_of_range_mode=None, scalar_map_entries=None)\n"
    "--\n"
    "\n"
    "Cast a numpy array to a new dtype, allocating a new output array.\n"
    "\n"
    "# Arguments\n"
    "\n"
    "* `arr` - Input numpy array\n"
    "* `target_dtype` - Target dtype string (e.g. \"uint8\", \"float32\")\n"
    "* `rounding_mode` - Rounding mode string (e.g. \"nearest-even\")\n"
    "* `out_of_range_mode` - Optional out-of-range handling (\"clamp\" or \"wrap\")\n"
    "* `scalar_map_entries` - Optional list of [source, target] pairs\n"
    "\n"
    "# Returns\n"
    "\n"
    "A new numpy array with the target dtype.\n"
    "\n"
    "# Errors\n"
    "\n"
    "Returns `PyValueError` for invalid rounding/out-of-range modes or\n"
    "conversion errors. Returns `PyTypeError` for unsupported dtypes.";

// The positional parameters come first in the slot array and the keywords follow in this order, so
// slot 0 is arr and slots 1 to 4 are the keywords below.
constexpr const char* kCastArrayPositional[] = {"arr"};
// A true flag marks the keywords that the docstring's signature gives without a default.
constexpr KeywordParam kCastArrayKeywords[] = {
    {"target_dtype", true},
    {"rounding_mode", true},
    {"out_of_range_mode", false},
    {"scalar_map_entries", false},
};
constexpr ParamSpec kCastArraySpec{"cast_array", kCastArrayPositional, 1, kCastArrayKeywords};

// `obj` as an array argument: NumPy's array type or a subtype.
PyErrValue array_argument(PyObject* obj, const char* param) {
    // PyArray_Check goes through NumPy's API table, which is only filled on first use, so it must
    // be made usable before the check.
    ensure_numpy_api();
    if (PyArray_Check(obj)) return PyErrValue();
    return argument_error(conversion_type_error(obj, "PyUntypedArray"), param);
}

// The optional out-of-range mode; None or absent is no mode.
std::variant<std::optional<OutOfRangeMode>, PyErrValue> optional_out_of_range(PyObject* obj) {
    if (obj == nullptr || obj == Py_None) return std::optional<OutOfRangeMode>();
    auto mode = out_of_range_mode_argument(obj);
    // The error is tagged with the parameter name here, so mode_arguments passes it on untouched.
    if (auto* e = std::get_if<PyErrValue>(&mode)) return argument_error(std::move(*e), "out_of_range_mode");
    return std::optional<OutOfRangeMode>(std::get<OutOfRangeMode>(mode));
}

// The two mode arguments of either function, in this order.
std::variant<Modes, PyErrValue> mode_arguments(PyObject* rounding_mode, PyObject* out_of_range_mode) {
    // The rounding mode is read before the out-of-range mode, so when both are bad, the rounding
    // error is the one reported.
    Modes modes;
    auto rounding = rounding_mode_argument(rounding_mode);
    if (auto* e = std::get_if<PyErrValue>(&rounding)) return argument_error(std::move(*e), "rounding_mode");
    modes.rounding = std::get<RoundingMode>(rounding);

    auto out_of_range = optional_out_of_range(out_of_range_mode);
    if (auto* e = std::get_if<PyErrValue>(&out_of_range)) return std::move(*e);
    modes.out_of_range = std::get<0>(out_of_range);
    return modes;
}

// The scalar map argument; None is no map.
PyObject* optional_map(PyObject* scalar_map_entries) {
    // An absent argument is already null and None also becomes null, so the dispatchers see null
    // for "no map" in both cases.
    return scalar_map_entries == Py_None ? nullptr : scalar_map_entries;
}

// The checks run in a fixed order: argument parsing, arr being an array, target_dtype being a
// string, the modes, then the input's dtype. The first failure is the one raised. The target name
// is passed on as text, and its dtype is resolved by dispatch_alloc.
Outcome cast_array_args(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    // There are five slots, one for each parameter. Zero-initialisation leaves an omitted optional
    // keyword null.
    std::array<PyObject*, 5> slot{};
    if (PyErrValue e = parse_arguments(kCastArraySpec, args, nargsf, kwnames, slot)) return Outcome::fail(std::move(e));
    PyObject* arr = slot[0];

    if (PyErrValue e = array_argument(arr, "arr")) return Outcome::fail(std::move(e));

    auto target = str_argument(slot[1]);
    if (auto* e = std::get_if<PyErrValue>(&target)) return Outcome::fail(argument_error(std::move(*e), "target_dtype"));

    auto modes = mode_arguments(slot[2], slot[3]);
    if (auto* e = std::get_if<PyErrValue>(&modes)) return Outcome::fail(std::move(*e));

    auto source = array_dtype_key(arr);
    if (auto* e = std::get_if<PyErrValue>(&source)) return Outcome::fail(std::move(*e));
    return dispatch_alloc(arr, std::get<DtypeKey>(source), std::get<std::string_view>(target), std::get<Modes>(modes),
                          optional_map(slot[4]));
}

// The module argument is unused. call_guard runs the lambda and turns its Outcome into the
// PyObject* the interpreter expects.
PyObject* cast_array_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return call_guard([&] { return cast_array_args(args, nargsf, kwnames); });
}

// ---- cast_array_into ----------------------------------------------------

constexpr const char* kCastArrayIntoDoc =
    "cast_array_into(arr, out, *, rounding_mode, out_of_range_mode=None, scalar_map_entries=None)\n"
    "--\n"
    "\n"
    "Cast a numpy array into a pre-allocated output array.\n"
    "\n"
    "# Arguments\n"
    "\n"
    "* `arr` - Input numpy array\n"
    "* `out` - Pre-allocated output numpy array (must match input shape)\n"
    "* `rounding_mode` - Rounding mode string (e.g. \"nearest-even\")\n"
    "* `out_of_range_mode` - Optional out-of-range handling (\"clamp\" or \"wrap\")\n"
    "* `scalar_map_entries` - Optional list of [source, target] pairs\n"
    "\n"
    "# Returns\n"
    "\n"
    "None on success.\n"
    "\n"
    "# Errors\n"
    "\n"
    "Returns `PyValueError` for shape mismatch, invalid modes, or conversion\n"
    "errors. Returns `PyTypeError` for unsupported dtypes.";

constexpr const char* kCastArrayIntoPositional[] = {"arr", "out"};
constexpr KeywordParam kCastArrayIntoKeywords[] = {
    {"rounding_mode", true},
    {"out_of_range_mode", false},
    {"scalar_map_entries", false},
};
constexpr ParamSpec kCastArrayIntoSpec{"cast_array_into", kCastArrayIntoPositional, 2, kCastArrayIntoKeywords};

// Unlike cast_array, the target dtype is taken from the out array itself rather than from a name.
Outcome cast_array_into_args(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    std::array<PyObject*, 5> slot{};
    if (PyErrValue e = parse_arguments(kCastArrayIntoSpec, args, nargsf, kwnames, slot)) {
        return Outcome::fail(std::move(e));
    }
    PyObject* arr = slot[0];
    PyObject* out = slot[1];

    if (PyErrValue e = array_argument(arr, "arr")) return Outcome::fail(std::move(e));
    // Both arrays are checked to be arrays before any mode is read, so a non-array out is reported
    // ahead of a bad mode.
    if (PyErrValue e = array_argument(out, "out")) return Outcome::fail(std::move(e));

    auto modes = mode_arguments(slot[2], slot[3]);
    if (auto* e = std::get_if<PyErrValue>(&modes)) return Outcome::fail(std::move(*e));

    auto source = array_dtype_key(arr);
    if (auto* e = std::get_if<PyErrValue>(&source)) return Outcome::fail(std::move(*e));
    auto target = array_dtype_key(out);
    if (auto* e = std::get_if<PyErrValue>(&target)) return Outcome::fail(std::move(*e));
    // Shapes are compared only after both dtypes resolve, so a dtype error wins over a mismatch.
    // For example, inputs of shape (2, 3) and (3, 2) give "Shape mismatch: input shape [2, 3] !=
    // output shape [3, 2]".
    if (PyErrValue e = check_shapes(arr, out)) return Outcome::fail(std::move(e));
    return dispatch_into(arr, out, std::get<DtypeKey>(source), std::get<DtypeKey>(target), std::get<Modes>(modes),
                         optional_map(slot[4]));
}

PyObject* cast_array_into_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return call_guard([&] { return cast_array_into_args(args, nargsf, kwnames); });
}

// ---- _dispatch_level ----------------------------------------------------

// The name of the CPU level the conversions run at.
const char* dispatch_level_name() noexcept {
    return tavrin_core::dispatch::level_name(tavrin_core::dispatch::active_level());
}

PyObject* dispatch_level_entry(PyObject*, PyObject*) {
    // PyUnicode_FromString returns a new reference, or null with an exception set.
    return PyUnicode_FromString(dispatch_level_name());
}

// ---- the module ---------------------------------------------------------

PyMethodDef g_methods[] = {
    {"cast_array", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&cast_array_entry)),
     METH_FASTCALL | METH_KEYWORDS, kCastArrayDoc},
    {"cast_array_into", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&cast_array_into_entry)),
     METH_FASTCALL | METH_KEYWORDS, kCastArrayIntoDoc},
};

// Private functions: attributes only, not in __all__.
PyMethodDef g_private_methods[] = {
    {"_dispatch_level", &dispatch_level_entry, METH_NOARGS,
     "_dispatch_level()\n--\n\nThe CPU level the conversions run at (for tests and benchmarks)."},
};

// m_methods is null and m_size is zero. The functions are attached after creation by add_function,
// which also maintains __all__.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_tavrin",
    "",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The ID of the first interpreter that initialised the module, or -1 before any did.
std::atomic<std::int64_t> g_owner_interpreter{-1};
// The process-wide module object, holding its own reference once it is stored.
std::atomic<PyObject*> g_module{nullptr};

// Creates the function of `def`, adds it as an attribute and, when
// `exported`, to __all__.
bool add_function(PyObject* module, PyMethodDef* def, bool exported) {
    PyRef module_name(PyModule_GetNameObject(module));
    if (!module_name) return false;
    // The module is the function's self, and its name becomes the function's __module__.
    PyRef function(PyCMethod_New(def, module, module_name.get(), nullptr));
    if (!function) return false;
    PyRef name(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return false;
    if (!exported) return PyObject_SetAttr(module, name.get(), function.get()) == 0;
    PyRef all(PyObject_GetAttrString(module, "__all__"));
    // A missing __all__ is created as an empty list. Any error other than AttributeError is left
    // pending and reported as a failure.
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = PyRef(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    // The name is appended to __all__ before the attribute is set. On false, the Python error
    // stays pending for init_module to fetch.
    if (PyList_Append(all.get(), name.get()) < 0) return false;
    return PyObject_SetAttr(module, name.get(), function.get()) == 0;
}

Outcome init_module() {
    // PyInterpreterState_GetID gives -1 only on error, with an exception set.
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return Outcome::fail(fetch_error());
    std::int64_t owner = -1;
    // The first caller claims ownership. A later caller from the same interpreter passes, because
    // a failed exchange loads the owner's ID into owner. For example, with the main interpreter 0
    // as owner, an import from interpreter 1 gets ImportError.
    if (!g_owner_interpreter.compare_exchange_strong(owner, id) && owner != id) {
        return Outcome::fail(make_error(PyExc_ImportError, "_tavrin does not support subinterpreters"));
    }
    // Importing again in the owning interpreter returns the cached module with a new reference,
    // instead of building a second one.
    if (PyObject* cached = g_module.load(std::memory_order_acquire)) return Outcome::ok(PyRef::borrow(cached));

    PyRef module(PyModule_Create2(&g_module_def, PYTHON_API_VERSION));
    if (!module) return Outcome::fail(fetch_error());
#ifdef Py_GIL_DISABLED
    // On a free-threaded build, the module declares that it needs the GIL.
    if (PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_USED) < 0) return Outcome::fail(fetch_error());
#endif
    // Exported functions are added first, then private ones. On any failure, the half-built module
    // is released by its PyRef and the fetched error is returned.
    for (PyMethodDef& def : g_methods) {
        if (!add_function(module.get(), &def, true)) return Outcome::fail(fetch_error());
    }
    for (PyMethodDef& def : g_private_methods) {
        if (!add_function(module.get(), &def, false)) return Outcome::fail(fetch_error());
    }
    PyObject* expected = nullptr;
    // If another initialisation stored a module first, that module is returned, and the one built
    // here is dropped when module goes out of scope.
    if (!g_module.compare_exchange_strong(expected, module.get(), std::memory_order_acq_rel)) {
        return Outcome::ok(PyRef::borrow(expected));
    }
    // This extra reference belongs to the cache. The reference inside module passes to the caller.
    Py_INCREF(module.get());  // the cache's reference, kept for the process
    return Outcome::ok(std::move(module));
}

}  // namespace

}  // namespace tavrin_py

// Single-phase initialisation: the import returns the module object, or null with the error raised
// by call_guard.
PyMODINIT_FUNC PyInit__tavrin(void) {
    return tavrin_py::call_guard([] { return tavrin_py::init_module(); });
}
