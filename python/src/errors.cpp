// Exceptions held as values, and the internal-fault exception type.
#include "call.hpp"

#include <atomic>
#include <cstring>

namespace tavrin_py {

namespace {

// The panic type, created once and then shared; acquire and release ordering makes the type object
// visible to any thread that loads the pointer.
std::atomic<PyObject*> g_panic_type{nullptr};

constexpr const char* kPanicDoc =
    "Raised when native code called from Python hits an internal fault.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so\n"
    "it typically propagates through the whole stack and makes the interpreter\n"
    "exit.";

// The pending exception as an instance, or null when none is set.
PyObject* take_raised() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    // Older interpreters hand out type, value and traceback separately: normalising makes value an
    // instance, the traceback is attached to it, and the other two references are dropped.
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// False until the panic type exists; the match includes subclasses.
bool is_panic(PyObject* exc) noexcept {
    PyObject* panic = g_panic_type.load(std::memory_order_acquire);
    return panic != nullptr && PyErr_GivenExceptionMatches(exc, panic);
}

}  // namespace

// Returns a borrowed reference kept for the process, or null with the creation error set.
PyObject* panic_exception_type() {
    PyObject* existing = g_panic_type.load(std::memory_order_acquire);
    if (existing != nullptr) return existing;
    PyObject* created = PyErr_NewExceptionWithDoc("_tavrin.PanicException", kPanicDoc,
                                                  PyExc_BaseException, nullptr);
    if (created == nullptr) return nullptr;
    // If another thread stored a type first, the exchange loads it into existing and this thread's
    // object is released in its favour.
    if (!g_panic_type.compare_exchange_strong(existing, created, std::memory_order_acq_rel)) {
        Py_DECREF(created);
        return existing;
    }
    return created;  // the process keeps this reference
}

namespace {

// A fetched internal fault goes on as one: say so on stderr, with the
// Python traceback, and unwind to the call boundary.
[[noreturn]] void resume_panic(PyErrValue exc) {
    PySys_WriteStderr(
        "--- _tavrin is resuming an internal fault after fetching a PanicException from Python. ---\n"
        "Python stack trace below:\n");
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_DisplayException(exc.get());
#else
    PyRef tb(PyException_GetTraceback(exc.get()));
    PyErr_Display(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get(), tb.get());
#endif
    // Unwinds as a C++ exception that call_guard catches and raises again in Python.
    throw ResumePanic(std::move(exc));
}

}  // namespace

PyErrValue fetch_error() {
    PyObject* exc = take_raised();
    // When nothing is pending, a SystemError is set and taken instead, so callers always receive
    // an exception.
    if (exc == nullptr) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        exc = take_raised();
    }
    PyErrValue value(exc);
    // A fetched panic is never returned as an ordinary error; it resumes unwinding.
    if (exc != nullptr && is_panic(exc)) resume_panic(std::move(value));
    return value;
}

void discard_error(PyErrValue exc) {
    // Dropping an error is allowed except for a panic, which must keep propagating.
    if (exc && is_panic(exc.get())) resume_panic(std::move(exc));
}

void raise_error(PyErrValue exc) noexcept {
    // Takes the reference out of exc; setting the exception consumes it.
    PyObject* e = exc.release();
    if (e == nullptr) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(e);
#else
    // PyErr_Restore steals all three references, so the type gets its own and GetTraceback's new
    // reference is handed over.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(e));
    Py_INCREF(type);
    PyErr_Restore(type, e, PyException_GetTraceback(e));
#endif
}

PyErrValue make_error(PyObject* type, std::string_view message) {
    // Invalid UTF-8 is replaced rather than failing, so any byte text still yields a message.
    PyRef text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) return fetch_error();
    return make_error(type, text.get());
}

PyErrValue make_error(PyObject* type, PyObject* message) {
    // Calls type(message); if building the exception fails, that error is returned in its place.
    PyObject* exc = PyObject_CallOneArg(type, message);
    if (exc == nullptr) return fetch_error();
    return PyErrValue(exc);
}

void raise_panic(const char* message) noexcept {
    PyObject* type = panic_exception_type();
    if (type == nullptr) return;  // its creation's error is pending
    PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "replace");
    if (text == nullptr) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

}  // namespace tavrin_py
