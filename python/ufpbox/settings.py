"""The model's run settings, one row each, as the program's settings
registry holds them (``ufpbox --list-settings`` prints the same rows).

The rows come from ``ufpbox._settings_table``, written from the registry
by the build target ``python_settings_table`` (the compiled extension gives
the same rows as ``ufpbox._core.settings()``; a test holds the two equal),
so that the readers know the settings where the extension is not built.
"""

from __future__ import annotations

from typing import Dict, NamedTuple, Optional, Tuple, Union

from ._settings_table import ROWS


class Setting(NamedTuple):
    """One run setting."""
    name: str
    type: str                    # "integer", "real" or "single"
    stage: str                   # assigned at the "start" or "before_loop"
    builtin: Union[int, float]   # the built-in value (an int for an integer setting)
    unit: str                    # "-" for switches, counts and ratios
    group: str                   # "process switch", "initial state", ...
    range: str                   # "> 0", ...; "any" or "finite" without a rule
    when: Optional[str]          # when the range applies (None: always)
    why: Optional[str]           # the formula that needs the range
    meaning: str
    also: Optional[str] = None       # a further range, under a condition of its own
    also_when: Optional[str] = None  # (the BDF integrator's limits on dtime and itau)
    also_why: Optional[str] = None


SETTINGS: Tuple[Setting, ...] = tuple(Setting(*row) for row in ROWS)
BY_NAME: Dict[str, Setting] = {s.name: s for s in SETTINGS}


def builtin(name: str) -> Union[int, float]:
    """The built-in value of the setting ``name``; KeyError when the model
    has no such setting."""
    try:
        return BY_NAME[name].builtin
    except KeyError:
        raise KeyError(f"{name!r}: no such setting (ufpbox --list-settings)") from None
