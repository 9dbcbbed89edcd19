"""Checks of the analysis layer's arguments, with one error class and one
message shape everywhere: ``<argument> must be <what is expected>, got <what
was given>``.

A wrong type and a bad value are one mistake to the user (``window="3"`` and
``window=0`` alike), so :class:`ArgumentError` is both a ValueError and a
TypeError: code that catches either sees it.
"""

from __future__ import annotations

import math
from collections.abc import Hashable, Sequence
from numbers import Integral, Real
from typing import Any

import numpy as np
import pandas as pd

__all__ = ["ArgumentError", "check_bool", "check_choice", "check_int", "check_real",
           "check_column_name", "check_seed", "describe"]


class ArgumentError(ValueError, TypeError):
    """An argument of the wrong type or out of range."""


def describe(value: object) -> str:
    """`value` as an error message shows what was given: its repr, and its type
    where the repr alone hides it (a list, a NumPy scalar)."""
    shape = getattr(value, "shape", None)
    if shape is not None and type(value).__module__.split(".")[0] in ("pandas", "numpy") \
            and not isinstance(value, np.generic):
        dtypes = getattr(value, "dtypes", None)
        kinds = (sorted({str(d) for d in dtypes}) if isinstance(dtypes, pd.Series)
                 else [str(getattr(value, "dtype", "?"))])
        return f"a {type(value).__name__} of shape {tuple(shape)} ({', '.join(kinds)})"
    text = repr(value)
    if len(text) > 80:
        text = text[:77] + "..."
    if isinstance(value, (list, tuple, dict, set, np.ndarray, np.generic)):
        return f"{type(value).__name__} {text}"
    return text


def _is_whole(value: object) -> bool:
    return isinstance(value, Integral) and not isinstance(value, (bool, np.bool_))


def _is_real(value: object) -> bool:
    return isinstance(value, Real) and not isinstance(value, (bool, np.bool_))


def check_bool(argument: str, value: object) -> bool:
    """`value` as a bool; only True and False (NumPy's included) are taken."""
    if not isinstance(value, (bool, np.bool_)):
        raise ArgumentError(f"{argument} must be True or False, got {describe(value)}")
    return bool(value)


def check_choice(argument: str, value: object, allowed: Sequence[str]) -> str:
    """`value`, one of the strings `allowed`."""
    if not isinstance(value, str) or value not in allowed:
        raise ArgumentError(f"{argument} must be one of {', '.join(map(repr, allowed))}, "
                            f"got {describe(value)}")
    return value


def _whole_range(low: int | None, high: int | None) -> str:
    if low is not None and high is not None:
        return f"a whole number from {low} to {high}"
    if low is not None:
        return f"a whole number >= {low}"
    if high is not None:
        return f"a whole number <= {high}"
    return "a whole number"


def check_int(argument: str, value: object, low: int | None = None, high: int | None = None,
              *, what: str | None = None, none: bool = False) -> Any:
    """`value` as an int in [low, high] (bounds optional), or None when `none`.

    `what` replaces the description of the expected value in the message
    ("a positive number of lines", say)."""
    if value is None and none:
        return None
    expected = what or _whole_range(low, high) + (" or None" if none else "")
    if not _is_whole(value) or (low is not None and value < low) \
            or (high is not None and value > high):  # type: ignore[operator]
        raise ArgumentError(f"{argument} must be {expected}, got {describe(value)}")
    return int(value)  # type: ignore[call-overload]


def _interval(low: float | None, high: float | None, closed: str) -> str:
    left = "[" if closed in ("both", "left") else "("
    right = "]" if closed in ("both", "right") else ")"
    lower = "-inf" if low is None else f"{low:g}"
    upper = "inf" if high is None else f"{high:g}"
    return f"{left}{lower}, {upper}{right}"


def check_real(argument: str, value: object, low: float | None = None,
               high: float | None = None, *, closed: str = "both", what: str | None = None,
               none: bool = False) -> Any:
    """`value` as a finite float in the interval from `low` to `high` (None: unbounded),
    `closed` at "both" ends, "left", "right" or "neither"; or None when `none`."""
    if value is None and none:
        return None
    expected = what or f"a number in {_interval(low, high, closed)}"
    if not _is_real(value) or math.isnan(value):  # type: ignore[arg-type]
        raise ArgumentError(f"{argument} must be {expected}, got {describe(value)}")
    number = float(value)  # type: ignore[arg-type]
    inside_low = low is None or (number >= low if closed in ("both", "left") else number > low)
    inside_high = high is None or (number <= high if closed in ("both", "right")
                                   else number < high)
    if not (inside_low and inside_high and math.isfinite(number)):
        raise ArgumentError(f"{argument} must be {expected}, got {describe(value)}")
    return number


def check_column_name(argument: str, value: object) -> Hashable:
    """One column name: a hashable value that is not a list, tuple or set (several
    columns are passed where an argument takes several)."""
    if isinstance(value, (list, tuple, set, dict, np.ndarray)) or not isinstance(value, Hashable) \
            or value is None:
        raise ArgumentError(f"{argument} must be one column name, got {describe(value)}")
    return value


def check_seed(argument: str, value: object) -> int | None:
    """A seed for NumPy's random generator: a whole number >= 0, or None."""
    return check_int(argument, value, low=0, none=True)


# Shown as drem.ArgumentError in tracebacks, where users meet it.
ArgumentError.__module__ = "drem"
