// The call boundary: results that carry an unraised exception, the internal
// fault, and the guard that turns all of them into the interpreter's error.
#pragma once

#include "py_common.hpp"

#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace tavrin_py {

// A new object, or the exception that replaces it.
struct Outcome {
    PyRef value;
    PyErrValue error;

    static Outcome ok(PyRef v) noexcept { return Outcome{std::move(v), PyErrValue()}; }
    static Outcome fail(PyErrValue e) noexcept { return Outcome{PyRef(), std::move(e)}; }
};

// An internal fault: a broken invariant, not a reported error.
struct Panic : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Sets the internal-fault exception with `message` (UTF-8).
void raise_panic(const char* message) noexcept;

// Runs `body` (returning an Outcome) and turns every way out of it into the
// interpreter's convention: a new reference, or null with an exception set.
template <class Body>
PyObject* call_guard(Body&& body) noexcept {
    try {
        Outcome r = std::forward<Body>(body)();
        if (r.error) {
            raise_error(std::move(r.error));
            return nullptr;
        }
        return r.value.release();
    } catch (ResumePanic& p) {
        raise_error(std::move(p.exc));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_panic(e.what());
    } catch (...) {
        raise_panic("internal fault in native code");
    }
    return nullptr;
}

}  // namespace tavrin_py
