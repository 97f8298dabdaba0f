"""Names of a package taken from its modules on first use, so that importing
one module of the package does not import the others (``ufpbox.fit``,
``ufpbox.cli``)."""

from __future__ import annotations

import importlib
from typing import Any, Dict, List, Mapping, Sequence


def homes(by_module: Mapping[str, Sequence[str]]) -> Dict[str, str]:
    """Each name's module, from the names of each module."""
    return {name: module for module, names in by_module.items() for name in names}


def attribute(package: str, namespace: Dict[str, Any], home: Mapping[str, str],
              name: str) -> Any:
    """The package's ``name`` from its module (relative to the package),
    kept in the package's namespace; AttributeError for a name it lacks."""
    module = home.get(name)
    if module is None:
        raise AttributeError(f"module {package!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module, package), name)
    namespace[name] = value
    return value


def names(namespace: Mapping[str, Any], home: Mapping[str, str]) -> List[str]:
    """What ``dir`` of the package lists: its namespace and the names to come."""
    return sorted(set(namespace) | set(home))
