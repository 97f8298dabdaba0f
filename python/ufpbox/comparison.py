"""``ufpbox.comparison``, the path this module had before the package was
ordered by concern: the same objects, from ``ufpbox.analysis.comparison``."""

from .analysis.comparison import (
    FIGURE_DECADES, FIGURE_DPI, FIGURE_TOP, INTERPOLATION, MAP_COLUMNS, METRICS, _CHUNK,
    _COUNTS, _RANGES, Comparison, PerTime, _columns, _frac_bias, _from_sums, _json_value,
    _log_limits, _metrics, _positive_range, _run_dataset, _scale, _select_box, _sums,
    _time_edges, compare, model_at, model_edges, plot, rebin, synthetic, write_json)  # noqa: F401

__all__ = ["rebin", "model_edges", "model_at", "compare", "Comparison", "plot",
           "INTERPOLATION", "METRICS", "write_json"]
