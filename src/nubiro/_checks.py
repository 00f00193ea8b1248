"""Argument checks shared by the Python modules."""
from __future__ import annotations

import math
from typing import Any

# The largest count the native functions take (an int64); no cloud holds this many points, so a
# larger count asks for nothing more.
MOST_COUNT = 2**63 - 1


def number(value: Any, name: str) -> float:
    """`value` as a float, as the native functions take one: text is not read as a number, and
    an integer beyond any float counts as infinite (the caller's range check then refuses it)."""
    if not isinstance(value, (str, bytes, bytearray)):
        try:
            return float(value)
        except OverflowError:
            return math.inf if value > 0 else -math.inf
        except (TypeError, ValueError):
            pass
    raise TypeError(f"{name} must be a number, not {type(value).__name__}")
