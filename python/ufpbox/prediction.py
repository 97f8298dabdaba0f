"""``ufpbox.prediction``, the path this module had before the package was
ordered by concern: the same objects, from ``ufpbox.fit.prediction``."""

from .fit.prediction import (
    BAND_FILE, DEFAULT_DRAWS, MAX_RESAMPLE, QUANTILES, QUANTILE_NAMES, RECORD, Fitted,
    PredictError, PredictSpec, Prediction, _derived, _ex, _reduce, _sa, draw, load_fit, np,
    plot_bands, predict, predict_outputs)  # noqa: F401

__all__ = ["PredictError", "Prediction", "QUANTILES", "load_fit", "predict_outputs"]
