"""The compiled extension ufpbox._core, which the tests of runs made in this
process need: without it they are skipped, unless UFP_REQUIRE_CORE is set
(as CTest sets it), when its absence is a failure."""

import os
import unittest


def require_core(missing):
    """In setUpModule: ``missing`` is the import error's text, or None."""
    if missing is None:
        return
    if os.environ.get("UFP_REQUIRE_CORE"):
        raise AssertionError(f"ufpbox._core cannot be imported: {missing}")
    raise unittest.SkipTest(f"the extension ufpbox._core is not built ({missing})")


def core_missing():
    """The text of the error that importing ufpbox._core raises, or None."""
    try:
        from ufpbox import _core  # noqa: F401
    except ImportError as e:
        return str(e)
    return None
