"""``ufpbox.comparison``, the path this module had before the package was
ordered by concern: the same objects, from ``ufpbox.analysis.comparison``,
``ufpbox.plot.comparison``."""

from .analysis.comparison import (
    INTERPOLATION, METRICS, _CHUNK, _COUNTS, _RANGES, Comparison, PerTime, _frac_bias,
    _from_sums, _json_value, _metrics, _obs, _run_dataset, _scale, _select_box, _sizedist,
    _sums, _variables, compare, model_at, model_edges, np, rebin, synthetic, write_json)  # noqa: F401
from .plot.comparison import (
    FIGURE_DECADES, FIGURE_DPI, FIGURE_TOP, MAP_COLUMNS, _columns, _log_limits, _positive_range,
    _time_edges, plot)  # noqa: F401

__all__ = ["rebin", "model_edges", "model_at", "compare", "Comparison", "plot",
           "INTERPOLATION", "METRICS", "write_json"]
