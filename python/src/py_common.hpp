// Pieces every unit of the extension shares: owned references, exceptions
// held as values, and the internal-fault plumbing.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <string_view>
#include <utility>

namespace tavrin_py {

// An owned (strong) reference, released on destruction.
class PyRef {
public:
    PyRef() noexcept = default;
    explicit PyRef(PyObject* owned) noexcept : p_(owned) {}
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    PyRef& operator=(PyRef&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(p_); }

    static PyRef borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return PyRef(p);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// A Python exception held as a value (an exception instance, not raised).
using PyErrValue = PyRef;

// The module's internal-fault exception type (derived from BaseException);
// created on first use. Borrowed reference; null only if creation failed.
PyObject* panic_exception_type();

// Thrown to carry a fetched internal-fault exception back to the call
// boundary, which raises it again unchanged.
struct ResumePanic : std::exception {
    explicit ResumePanic(PyRef e) noexcept : exc(std::move(e)) {}
    PyRef exc;
    const char* what() const noexcept override { return "internal fault resumed"; }
};

// Fetches and clears the pending exception. If none is set, a SystemError
// "attempted to fetch exception but none was set" stands for it. A fetched
// internal-fault exception is never passed on: it throws ResumePanic.
PyErrValue fetch_error();

// A new exception instance of `type` with one message argument (UTF-8;
// invalid bytes become U+FFFD).
PyErrValue make_error(PyObject* type, std::string_view message);
PyErrValue make_error(PyObject* type, PyObject* message);

// Sets `exc` as the interpreter's current exception.
void raise_error(PyErrValue exc) noexcept;

// Discards a fetched exception unless it is an internal fault, in which case
// it throws ResumePanic.
void discard_error(PyErrValue exc);

}  // namespace tavrin_py
