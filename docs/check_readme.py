"""Runs the README's checked examples against the installed module; exits 1 if one differs.

    python docs/check_readme.py [README.md]

1. Every inline code span of the form `SOURCE VALUE → TARGET: RESULT[ with OPTIONS][; ...]`
   is converted with cast_array (nearest-even and no out-of-range mode unless the OPTIONS
   say otherwise) and must give RESULT: a number (nan, inf allowed), or `Type: message`,
   where a message ending in "…" need only start with what comes before it. OPTIONS, comma
   separated: a rounding mode, "clamp" or "wrap" (quoted), `astype` (NumPy's cast instead),
   and last `map {KEY: TARGET, ...}`.
2. The table under the heading "## Error messages": its first column's code spans must be
   exactly the messages that the calls in MESSAGES below raise, each of them once.
3. Every ```python block runs, in order, in one namespace with np, cast_array and cast_array_into.
   A comment line right after an expression statement states its result: `# REPR` is the repr()
   of its value, `# NAME is now REPR` that of a variable; several are joined by "; ".
4. FACTS below: each phrase must be in the README, and its check must pass.
"""

import ast
import importlib.metadata
import math
import re
import subprocess
import sys
import warnings
from collections.abc import Mapping
from pathlib import Path

import numpy as np

from _tavrin import cast_array, cast_array_into

MODES = ("nearest-even", "towards-zero", "towards-positive", "towards-negative", "nearest-away")
NAMES = {"nan": math.nan, "inf": math.inf}
CASE = re.compile(r"^((?:u?int|float)\d+) (\S+) → ((?:u?int|float)\d+): (.+)$")


def options(text):
    """The keyword arguments (and whether NumPy's astype is meant) of 'with' OPTIONS."""
    kwargs, use_astype = {"rounding_mode": "nearest-even"}, False
    text, _, mapping = text.partition("map ")
    if mapping:
        kwargs["scalar_map_entries"] = eval(mapping, {}, NAMES)
    for token in filter(None, (t.strip() for t in text.split(","))):
        if token in MODES:
            kwargs["rounding_mode"] = token
        elif token in ('"clamp"', '"wrap"'):
            kwargs["out_of_range_mode"] = token.strip('"')
        elif token == "astype":
            use_astype = True
        else:
            raise ValueError(f"unknown option {token!r}")
    return kwargs, use_astype


def outcome(source, value, target, kwargs, use_astype):
    a = np.array([eval(value, {}, NAMES)], dtype=source)
    try:
        if use_astype:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                return a.astype(target)[0].item()
        return cast_array(a, target_dtype=target, **kwargs)[0].item()
    except Exception as e:
        return f"{type(e).__name__}: {e}"


def same(expected, got):
    if isinstance(got, str):
        return got.startswith(expected[:-1]) if expected.endswith("…") else got == expected
    want = eval(expected, {}, NAMES)
    return (math.isnan(want) and math.isnan(got)) or want == got


def check_cases(text):
    failures, count = [], 0
    text = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)  # code blocks are not spans
    for span in re.findall(r"`([^`]+)`", text):
        m = CASE.match(span)
        if not m:
            continue
        source, value, target, results = m.groups()
        for clause in results.split("; "):
            expected, _, opts = clause.rpartition(" with ") if " with " in clause else (clause, "", "")
            count += 1
            got = outcome(source, value, target, *options(opts))
            if not same(expected, got):
                failures.append(f"`{source} {value} → {target}` {clause!r}: got {got!r}")
    return failures, count


class LengthlessMapping(Mapping):
    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        raise RuntimeError("no length")


class ListItems(dict):
    def items(self):
        return [[1.0, 2]]


class TripleItems(dict):
    def items(self):
        return [(1.0, 2, 3)]


a2, NE = np.array([1.0, 2.0]), "nearest-even"
MESSAGES = [
    lambda: cast_array(a2, "int32", rounding_mode=NE),
    lambda: cast_array(a2, target_dtype="int32"),
    lambda: cast_array_into(a2, rounding_mode=NE),
    lambda: cast_array(a2, target_dtype="int32", rounding_mode=NE, out_of_range="clamp"),
    lambda: cast_array(a2, target_dtype="int32", rounding_mode=NE, arr=a2),
    lambda: cast_array([1.0], target_dtype="int32", rounding_mode=NE),
    lambda: cast_array(a2, target_dtype=np.dtype("f8"), rounding_mode=NE),
    lambda: cast_array(a2, target_dtype="f8", rounding_mode=NE),
    lambda: cast_array(np.array([True]), target_dtype="int32", rounding_mode=NE),
    lambda: cast_array(a2, target_dtype="int32", rounding_mode="round"),
    lambda: cast_array(a2, target_dtype="int32", rounding_mode=NE, out_of_range_mode="saturate"),
    lambda: cast_array(a2.astype(">f8"), target_dtype="int32", rounding_mode=NE),
    lambda: cast_array(np.ones(4)[::2], target_dtype="int32", rounding_mode=NE),
    lambda: cast_array_into(a2, np.empty(4, np.int32)[::2], rounding_mode=NE),
    lambda: cast_array_into(a2, np.empty(3, np.int32), rounding_mode=NE),
    lambda: cast_array(np.array([300]), target_dtype="uint8", rounding_mode=NE),
    lambda: cast_array(np.array([np.nan]), target_dtype="int32", rounding_mode=NE),
    lambda: cast_array(np.array([np.inf]), target_dtype="int32", rounding_mode=NE,
                       out_of_range_mode="wrap"),
    lambda: cast_array(a2, target_dtype="int32", rounding_mode=NE, scalar_map_entries=5),
    lambda: cast_array(a2, target_dtype="int32", rounding_mode=NE,
                       scalar_map_entries=[(1.0, 2, 3)]),
    lambda: cast_array(a2, target_dtype="int8", rounding_mode=NE, scalar_map_entries={1.0: 300}),
    lambda: cast_array(np.array([1], np.int8), target_dtype="int32", rounding_mode=NE,
                       scalar_map_entries={1.0: 3}),
    lambda: cast_array(a2, target_dtype="int32", rounding_mode=NE,
                       scalar_map_entries=LengthlessMapping()),
    lambda: cast_array(a2, target_dtype="int32", rounding_mode=NE, scalar_map_entries=ListItems()),
    lambda: cast_array(a2, target_dtype="int32", rounding_mode=NE, scalar_map_entries=TripleItems()),
]

# The main interpreter imports the module, then a subinterpreter (CPython 3.11 and 3.12 only).
SUBINTERPRETER = """
import _tavrin
import _xxsubinterpreters as si
try:
    si.run_string(si.create(), "import _tavrin")
except si.RunFailedError as e:
    print(str(e).replace("<class 'ImportError'>", "ImportError"))
"""


def subinterpreter_message():
    run = subprocess.run([sys.executable, "-c", SUBINTERPRETER], capture_output=True, text=True)
    return run.stdout.strip() if run.returncode == 0 else None


def check_messages(text):
    got = []
    for call in MESSAGES:
        try:
            call()
            got.append("no error")
        except Exception as e:
            got.append(f"{type(e).__name__}: {e}")
    section = text.split("## Error messages", 1)[1].split("\n## ", 1)[0]
    shown = [m.group(1) for m in re.finditer(r"^\| `([^`]+)`", section, re.M)]
    sub = subinterpreter_message()
    if sub is None:
        print("note: no _xxsubinterpreters here; the ImportError row is not checked")
        shown = [m for m in shown if not m.startswith("ImportError")]
    else:
        got.append(sub)
    failures = [f"README shows {m!r}, which no call raises" for m in shown if m not in got]
    failures += [f"README does not show {m!r}" for m in got if m not in shown]
    return failures, len(got)


def shown(text):
    return " ".join(text.split())


def check_blocks(text):
    failures, count = [], 0
    names = {"np": np, "cast_array": cast_array, "cast_array_into": cast_array_into}
    for block in re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M):
        count += 1
        lines = block.splitlines()
        try:
            tree = ast.parse(block)
        except SyntaxError as e:
            failures.append(f"a python block does not parse: {e}")
            continue
        for node in tree.body:
            code = compile(ast.Module([node], []), "<README>", "exec")
            if not isinstance(node, ast.Expr):
                exec(code, names)
                continue
            value = eval(compile(ast.Expression(node.value), "<README>", "eval"), names)
            after = lines[node.end_lineno] if node.end_lineno < len(lines) else ""
            if not after.startswith("# "):
                continue
            for claim in after[2:].split("; "):
                name, _, rest = claim.partition(" is now ")
                got = repr(names[name]) if rest else repr(value)
                if shown(got) != shown(rest or claim):
                    failures.append(f"python block line {node.end_lineno + 1}: {claim!r}, got {got!r}")
    return failures, count


# An internal fault, caused on purpose: NumPy's C API cannot be imported.
PANIC = """
import sys
sys.modules["numpy._core._multiarray_umath"] = sys.modules["numpy.core._multiarray_umath"] = None
import _tavrin
assert not hasattr(_tavrin, "PanicException")
try:
    _tavrin.cast_array([1], target_dtype="int8", rounding_mode="nearest-even")
except Exception:
    raise SystemExit("caught by except Exception")
except BaseException as e:
    assert type(e).__name__ == "PanicException" and type(e).__module__ == "_tavrin", repr(e)
else:
    raise SystemExit("no exception")
"""


def panic_is_caught_as_said():
    run = subprocess.run([sys.executable, "-c", PANIC], capture_output=True, text=True, cwd="/")
    return run.returncode == 0


def masks_and_subclasses():
    masked = np.ma.masked_array([1.0, np.nan], mask=[False, True])
    try:
        cast_array(masked, target_dtype="int8", rounding_mode="nearest-even")
        return False
    except ValueError as e:
        if str(e) != "Cannot cast NaN to integer type without scalar_map":
            return False
    return type(cast_array(masked[:1], target_dtype="int8", rounding_mode="nearest-even")) is np.ndarray


def out_may_overlap_arr():
    buffer = np.arange(8, dtype=np.int32)
    arr, out = buffer[:6], buffer[2:]
    want = cast_array(arr.copy(), target_dtype="int32", rounding_mode="nearest-even",
                      scalar_map_entries={1: 10})
    cast_array_into(arr, out, rounding_mode="nearest-even", scalar_map_entries={1: 10})
    same = np.array([0.5, 1.5])
    cast_array_into(same, same, rounding_mode="nearest-even", scalar_map_entries={0.5: 2.0})
    return np.array_equal(out, want) and same.tolist() == [2.0, 1.5]


def failing_element_left_as_it_was():
    arr, out = np.array([1.0, 2.0, np.nan, 4.0]), np.full(4, -1, np.int32)
    try:
        cast_array_into(arr, out, rounding_mode="nearest-even")
    except ValueError:
        return out.tolist() == [1, 2, -1, -1]
    return False


# (a phrase of the README, a check of what it says)
FACTS = [
    ('`except BaseException as e` and test `type(e).__name__ == "PanicException"`', panic_is_caught_as_said),
    ("a masked array's mask is ignored", masks_and_subclasses),
    ("`cast_array_into` returns None", lambda: cast_array_into(
        np.ones(1), np.ones(1), rounding_mode="nearest-even") is None),
    ('`importlib.metadata.version("tavrin")`', lambda: bool(importlib.metadata.version("tavrin"))),
    ("`_tavrin._dispatch_level()`", lambda: __import__("_tavrin")._dispatch_level() in (
        "baseline", "sse4.1", "f16c", "avx2")),
    ("`out` may share memory with `arr`", out_may_overlap_arr),
    ("from the failing element on, `out` keeps", failing_element_left_as_it_was),
]


def check_facts(text):
    flat = shown(text)
    failures = [f"README does not say {phrase!r}" for phrase, _ in FACTS if shown(phrase) not in flat]
    failures += [f"README says {phrase!r}, which does not hold" for phrase, check in FACTS if not check()]
    return failures, len(FACTS)


def main():
    text = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent.parent / "README.md"
                ).read_text()
    failures, cases = check_cases(text)
    more, messages = check_messages(text)
    failures += more
    more, blocks = check_blocks(text)
    failures += more
    more, facts = check_facts(text)
    failures += more
    print("\n".join(failures) or f"{cases} examples, {messages} messages, {blocks} code blocks and "
          f"{facts} facts as the README says")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
