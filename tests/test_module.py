"""The module's surface: what import creates, docstrings and signatures, the
internal-fault exception."""

import importlib
import os
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import _tavrin


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          cwd="/", check=False)


def test_module_attributes():
    assert _tavrin.__all__ == ["cast_array", "cast_array_into"]
    assert _tavrin.__doc__ == ""
    for name in _tavrin.__all__:
        f = getattr(_tavrin, name)
        assert f.__module__ == "_tavrin" and f.__self__ is _tavrin and f.__name__ == name


def test_dispatch_level_is_private():
    assert _tavrin._dispatch_level() in ("baseline", "sse4.1", "f16c", "avx2")
    assert "_dispatch_level" not in _tavrin.__all__


def test_cast_array_signature_and_docstring():
    f = _tavrin.cast_array
    signature = "(arr, *, target_dtype, rounding_mode, out_of_range_mode=None, scalar_map_entries=None)"
    assert f.__text_signature__ == signature
    assert f.__doc__.startswith("Cast a numpy array to a new dtype, allocating a new output array.\n\n# Arguments\n")
    assert f.__doc__.endswith("conversion errors. Returns `PyTypeError` for unsupported dtypes.")
    # The whole docstring as stored: "cast_array" + signature + "\n--\n\n" + doc.
    assert len("cast_array" + signature + "\n--\n\n" + f.__doc__) == 671


def test_cast_array_into_signature_and_docstring():
    f = _tavrin.cast_array_into
    assert f.__text_signature__ == "(arr, out, *, rounding_mode, out_of_range_mode=None, scalar_map_entries=None)"
    assert f.__doc__ == (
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
        "errors. Returns `PyTypeError` for unsupported dtypes.")
    assert len("cast_array_into" + f.__text_signature__ + "\n--\n\n" + f.__doc__) == 629


def test_import_again_returns_the_same_module():
    functions = _tavrin.cast_array
    del sys.modules["_tavrin"]
    try:
        again = importlib.import_module("_tavrin")
        assert again is _tavrin and again.cast_array is functions
        assert again.__all__ == ["cast_array", "cast_array_into"]
    finally:
        sys.modules["_tavrin"] = _tavrin


def test_import_does_not_import_numpy():
    result = run_python("""
        import sys, _tavrin
        assert "numpy" not in sys.modules
    """)
    assert result.returncode == 0, result.stderr


def test_numpy_unavailable_is_an_internal_fault_and_is_retried():
    result = run_python("""
        import sys
        sys.modules["numpy._core._multiarray_umath"] = None
        sys.modules["numpy.core._multiarray_umath"] = None
        import _tavrin
        for attempt in range(2):
            try:
                _tavrin.cast_array([1], target_dtype="int8", rounding_mode="nearest-even")
            except Exception:
                raise SystemExit("caught by except Exception")
            except BaseException as e:
                t = type(e)
                assert (t.__name__, t.__module__, t.__bases__) == ("PanicException", "_tavrin", (BaseException,))
                assert str(e).startswith("Failed to access NumPy array API capsule"), str(e)
        del sys.modules["numpy._core._multiarray_umath"], sys.modules["numpy.core._multiarray_umath"]
        import numpy as np
        out = _tavrin.cast_array(np.array([1, 2], dtype=np.int16), target_dtype="int8", rounding_mode="nearest-even")
        assert out.tolist() == [1, 2] and out.dtype == np.int8
    """)
    assert result.returncode == 0, result.stderr


def test_one_interpreter_only():
    # The module's own refusal; a free-threaded CPython refuses single-phase
    # modules in subinterpreters itself, before the module runs.
    refusals = ["ImportError: _tavrin does not support subinterpreters"]
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        refusals.append("ImportError: module _tavrin does not support loading in subinterpreters")
    # Main interpreter first, then a subinterpreter; and the other way round.
    result = run_python("""
        import _testcapi, _tavrin
        assert _testcapi.run_in_subinterp("import _tavrin") == -1
    """)
    assert result.returncode == 0 and any(r in result.stderr for r in refusals), result.stderr
    result = run_python("""
        import _testcapi, sys
        in_subinterpreter = _testcapi.run_in_subinterp("import _tavrin")
        try:
            import _tavrin
        except ImportError as e:
            assert in_subinterpreter == 0 and str(e) == "_tavrin does not support subinterpreters", e
        else:
            # CPython 3.13 and later initialise a single-phase module in the
            # main interpreter first, so the subinterpreter's import is refused.
            assert in_subinterpreter == -1 and sys.version_info >= (3, 13), "imported in a second interpreter"
    """)
    assert result.returncode == 0, result.stderr
    assert "ImportError" not in result.stderr or any(r in result.stderr for r in refusals), result.stderr


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="needs a free-threaded CPython")
@pytest.mark.parametrize("gil", [None, "0"])
def test_free_threaded_import_declares_the_gil(gil):
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    if gil is not None:
        env["PYTHON_GIL"] = gil
    result = subprocess.run([sys.executable, "-W", "always", "-c", textwrap.dedent("""
        import sys, _tavrin
        print(sys._is_gil_enabled())
    """)], capture_output=True, text=True, cwd="/", env=env, check=False)
    assert result.returncode == 0, result.stderr
    warning = ("RuntimeWarning: The global interpreter lock (GIL) has been enabled to load module '_tavrin', "
               "which has not declared that it can run safely without the GIL.")
    if gil is None:
        assert result.stdout == "True\n" and warning in result.stderr, result.stderr
    else:
        assert result.stdout == "False\n" and "RuntimeWarning" not in result.stderr, result.stderr


def test_internal_fault_raised_by_map_code_resumes_with_a_notice():
    result = run_python("""
        import sys
        sys.modules["numpy"] = None
        import _tavrin
        try:
            _tavrin.cast_array([1], target_dtype="int8", rounding_mode="nearest-even")
        except BaseException as e:
            panic_type = type(e)
        del sys.modules["numpy"]
        import numpy as np

        class Bad:
            def __float__(self):
                raise panic_type("from map code")

        try:
            _tavrin.cast_array(np.zeros(2), target_dtype="float32", rounding_mode="nearest-even",
                               scalar_map_entries=[(Bad(), 1.0)])
        except BaseException as e:
            assert type(e) is panic_type and str(e) == "from map code", repr(e)
        else:
            raise SystemExit("no exception")
    """)
    assert result.returncode == 0, result.stderr
    assert "resuming an internal fault after fetching a PanicException" in result.stderr
    assert "from map code" in result.stderr and "__float__" in result.stderr
