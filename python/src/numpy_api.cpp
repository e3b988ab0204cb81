#define TAVRIN_NUMPY_API_DEFINE
#include "numpy_api.hpp"

#include <atomic>
#include <string>

#include "call.hpp"

namespace tavrin_py {

namespace {
std::atomic<bool> g_numpy_ready{false};
}

void ensure_numpy_api() {
    if (g_numpy_ready.load(std::memory_order_acquire)) return;
    // Idempotent: racing first calls store the same table.
    if (_import_array() < 0) {
        std::string message = "Failed to access NumPy array API capsule";
        PyErrValue cause = fetch_error();
        if (PyRef text{PyObject_Str(cause.get())}) {
            Py_ssize_t size = 0;
            if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) {
                message += ": ";
                message.append(utf8, static_cast<std::size_t>(size));
            }
        }
        PyErr_Clear();
        throw Panic(message);
    }
    g_numpy_ready.store(true, std::memory_order_release);
}

}  // namespace tavrin_py
