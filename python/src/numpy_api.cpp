#define TAVRIN_NUMPY_API_DEFINE
#include "numpy_api.hpp"

#include <atomic>
#include <mutex>
#include <string>

#include "call.hpp"

namespace tavrin_py {

namespace {
std::atomic<bool> g_numpy_ready{false};
// Held by the thread importing the table. The import runs Python code, which
// needs the interpreter lock (or, free-threaded, a stop of the world): a thread
// that has to wait for the mutex waits without its thread state. Recursive for
// a first call made by Python code that the import itself runs.
std::recursive_mutex g_numpy_import;
}  // namespace

void ensure_numpy_api() {
    if (g_numpy_ready.load(std::memory_order_acquire)) return;
    std::unique_lock lock(g_numpy_import, std::try_to_lock);
    if (!lock.owns_lock()) {
        PyThreadState* state = PyEval_SaveThread();
        g_numpy_import.lock();
        PyEval_RestoreThread(state);
        lock = std::unique_lock(g_numpy_import, std::adopt_lock);
    }
    if (g_numpy_ready.load(std::memory_order_acquire)) return;
    // A failed import leaves the flag unset: the next call tries again.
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
