"""Calls from several threads: the first calls of a process, which import
NumPy's C API, and a failing call into an `out` that another thread writes."""

import subprocess
import sys
import sysconfig
import textwrap
import threading

import numpy as np
import pytest

from _tavrin import cast_array_into

NE = "nearest-even"
GIL_OFF = bool(sysconfig.get_config_var("Py_GIL_DISABLED")) and not getattr(sys, "_is_gil_enabled", lambda: True)()


@pytest.mark.parametrize("first_import_fails", [False, True])
def test_concurrent_first_calls_import_the_numpy_api_once(first_import_fails):
    # 8 threads make the process's first calls together; the import of NumPy's
    # API is slowed down so that they all arrive while it runs.
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import builtins, threading, time
        import numpy as np
        import _tavrin

        real_import = builtins.__import__
        imports = []

        def slow_import(name, *args, **kwargs):
            if name == "numpy._core._multiarray_umath":
                imports.append(name)
                time.sleep(0.05)
                if {first_import_fails} and len(imports) == 1:
                    raise ImportError("first import refused")
            return real_import(name, *args, **kwargs)

        builtins.__import__ = slow_import
        barrier = threading.Barrier(8)
        results = [None] * 8

        def first_call(i):
            barrier.wait()
            try:
                results[i] = _tavrin.cast_array(np.arange(i, i + 5, dtype=np.int16), target_dtype="float32",
                                                rounding_mode="nearest-even")
            except BaseException as e:
                results[i] = e

        threads = [threading.Thread(target=first_call, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        builtins.__import__ = real_import
        failed = [r for r in results if not isinstance(r, np.ndarray)]
        if {first_import_fails}:
            # One call fails with the internal fault, the next one imports again.
            assert len(imports) == 2, imports
            assert len(failed) == 1 and type(failed[0]).__name__ == "PanicException", failed
            assert "first import refused" in str(failed[0]), failed
        else:
            assert len(imports) == 1, imports
            assert not failed, failed
        for i, r in enumerate(results):
            if isinstance(r, np.ndarray):
                assert r.dtype == np.float32 and r.tolist() == list(range(i, i + 5)), (i, r)
    """)], capture_output=True, text=True, cwd="/", check=False, timeout=120)
    assert result.returncode == 0, result.stderr


@pytest.mark.skipif(not GIL_OFF, reason="needs a free-threaded CPython with the GIL off (PYTHON_GIL=0)")
@pytest.mark.parametrize("dtype", ["int16", "float32"])
def test_failing_call_into_unaligned_out_keeps_other_threads_writes(dtype):
    # One thread keeps converting into an unaligned `out` and failing at
    # element `failing`; the other writes every element after it once.
    n, failing = 200000, 100000
    itemsize = np.dtype(dtype).itemsize
    out = np.zeros(n * itemsize + 1, np.uint8)[1:].view(dtype)
    assert not out.flags.aligned and out.flags.c_contiguous
    arr = np.ones(n)
    arr[failing] = 1e300
    running, stop = threading.Event(), threading.Event()
    errors = []

    def fail_repeatedly():
        while not stop.is_set():
            try:
                cast_array_into(arr, out, rounding_mode=NE)
            except ValueError:
                running.set()
            else:
                errors.append("the call did not fail")
                return

    caster = threading.Thread(target=fail_repeatedly)
    caster.start()
    try:
        assert running.wait(30)
        for j in range(failing + 1, n):
            out[j] = 7
    finally:
        stop.set()
        caster.join()
    assert not errors
    assert (out[:failing] == 1).all()
    undone = int(np.count_nonzero(out[failing + 1:] != 7))
    assert undone == 0, f"{undone} of {n - failing - 1} writes undone"
