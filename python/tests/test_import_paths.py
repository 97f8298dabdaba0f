"""Every import path the package had before it was ordered into subpackages
still gives the same objects: each old module's names are the very objects of
their new homes (``old is new``), the old modules' ``__all__`` are unchanged,
the three commands run as ``python -m ufpbox.NAME`` and the console scripts
and the xarray engine of pyproject.toml resolve."""

import ast
import importlib
import importlib.util
import os
import re
import subprocess
import sys
import unittest

import ufpbox

HERE = os.path.dirname(os.path.abspath(__file__))

# old module -> {new home -> names the old module had that live there}; ufpbox.model
# stays where it was, some of its names now from ufpbox.model_checks
MOVED = {
    "textread": {
        "errors": ["IncompleteBlockWarning", "UfpFormatError"],
        "io.records": ["_Layout", "_canonical_value", "_dtype", "_guess_kind", "_incomplete_end",
             "_length_fault", "_parse_lines", "_read_raw", "_split_lines", "_to_records",
             "_whole_lines", "_width_of", "parse_field"],
        "io.textread": ["DistributionFile", "FIELD_WIDTHS", "GasFile", "NBINS", "NCOMP", "Parameter", "Run",
             "SecondStage", "StrPath", "_CANONICAL_NUMBER", "_DIST_COMMON", "_FIXED_UNITS",
             "_Fields", "_KIND_BY_LENGTH", "_LAYOUTS", "_NONFINITE", "_NUMBER", "_canonical_line",
             "main_units", "np", "parameter_value", "read_distribution", "read_file", "read_gas",
             "read_run", "read_second_stage", "read_unit", "unit_path"],
    },
    "ncfile": {
        "io.ncfile": ["NAME_VARIABLES", "NETCDF_NAME", "OPEN_OPTIONS", "SECOND_STAGE_TIME",
             "UfpFormatError", "UfpWarning", "_NC_RECORD_VARS", "_STATIC_DIMS", "_check_run_id",
             "_netcdf_dataset", "_whole_records", "_xarray", "as_read", "np"],
    },
    "manifest": {
        "io.manifest": ["MANIFEST_NAME", "Manifest", "NETCDF_NAME", "Parameter", "Parameters",
             "RunStatusError", "RunStatusWarning", "StrPath", "UfpFormatError", "UfpWarning",
             "_FINISHED", "_FIXED_UNITS", "_KIND_BY_LENGTH", "_check_manifest", "_json_key",
             "_json_name", "_json_parameter", "_main_pair", "_read_json", "_run_parameters",
             "block_times", "check_status", "locate_main_stage", "main_units", "np",
             "parameter_value", "read_manifest"],
    },
    "datasets": {
        "io.datasets": ["DistributionFile", "IncompleteBlockWarning", "NBINS", "NCOMP", "NETCDF_NAME",
             "Parameter", "SOURCES", "STAGES", "StrPath", "UfpFormatError", "_attrs",
             "_check_manifest", "_check_run_id", "_common_blocks", "_fixed_row", "_listed_times",
             "_netcdf_dataset", "_precision", "_run_attrs", "_run_folder", "_run_parameters",
             "_same_values", "_text_dataset", "_xarray", "block_times", "check_status",
             "locate_main_stage", "np", "open_run", "read_distribution", "read_gas",
             "read_manifest", "read_second_stage", "unit_path"],
    },
    "sweeps": {
        "io.sweeps": ["Manifest", "SWEEP_INDEX_NAME", "StrPath", "UfpFormatError", "UfpWarning",
             "_FINISHED", "_STATIC_DIMS", "_combine_pairs", "_json_key", "_json_parameter",
             "_pair_name", "_read_json", "_same_values", "_sweep_axes", "_sweep_dataset",
             "_xarray", "is_sweep", "np", "open_run", "open_sweep", "read_sweep_index"],
    },
    "observations": {
        "io.observations": ["MEMORY_BUDGET", "Observation", "ObservationError", "ObservationWarning", "_MISSING",
             "_budget_text", "_csv_cells", "_csv_edges", "_csv_header", "_is_missing",
             "_iso_seconds", "_not_text", "_number", "_origin", "_read_csv_rows", "_sha256",
             "_where", "check_against_run", "default_edges", "np", "read", "read_csv", "write_csv"],
        "io.observations_netcdf": ["_SECONDS", "_SINCE", "_netcdf_seconds", "_netcdf_values", "read_netcdf"],
    },
    "variables": {
        "io.variables": ["BUILTIN_MOLAR_MASS", "BUILTIN_TEMPERATURE", "BUILTIN_VAPOUR_PRESSURE",
             "CF_CONVENTIONS", "GAS_CONSTANT", "GRID_SLOTS", "_ATTRS", "_BUILTIN_ENTHALPY",
             "_NUMBER_STANDARD_NAME", "_STATIC_DIMS", "_VAPOUR_PRESSURE_TEMPERATURE", "_attrs",
             "_builtin", "_same_values", "_xarray", "grid_extent", "np", "saturation_concentration"],
    },
    "sweepfile": {
        "io.sweepfile": ["BY_NAME", "FINISHED", "NOT_RUN", "SweepFile", "_LISTED", "_RUN_ONLY", "_STATIC_DIMS",
             "_SYNC_EVERY", "_sort_times", "np"],
    },
    "sizedist": {
        "analysis.sizedist": ["FlatBinError", "_edges_1d", "box_edges", "dn_dlog10d", "edges", "np"],
    },
    "derived": {
        "analysis.derived": ["BY_CLASS", "CUTS_NM", "QUANTITIES", "VOLATILITY_CLASSES", "VOLATILITY_CLASS_WIDTH",
             "_MASS_NAMES", "_NM2_TO_UM2", "_NM3_TO_UM3", "_PI", "_floats", "_gas_per_box",
             "_occupied", "_sizedist", "_xarray", "mass_quantities", "np", "number_below",
             "of_run", "share_below", "size_quantities", "volatility_classes"],
    },
    "comparison": {
        "analysis.comparison": ["Comparison", "INTERPOLATION", "METRICS", "PerTime", "_CHUNK", "_COUNTS", "_RANGES",
             "_frac_bias", "_from_sums", "_json_value", "_metrics", "_obs", "_run_dataset",
             "_scale", "_select_box", "_sizedist", "_sums", "_variables", "compare", "model_at",
             "model_edges", "np", "rebin", "synthetic", "write_json"],
        "plot.comparison": ["FIGURE_DECADES", "FIGURE_DPI", "FIGURE_TOP", "MAP_COLUMNS", "_columns",
             "_log_limits", "_positive_range", "_time_edges", "plot"],
    },
    "executor": {
        "fit.executor": ["ANALYSIS_SETTINGS", "DASK_TIMEOUT", "DaskExecutor", "ExecutorError", "MAX_POINTS",
             "RUN_PARAMETERS", "ThreadExecutor", "_GRID", "_stack", "executor", "point_status",
             "run_points", "sweep"],
        "fit.points": ["Grid", "Point", "_Subset", "_axis_values", "_check_set", "_quoted", "_run_files",
             "analysis_settings", "point_of", "refusal_summary", "refused_points", "run_point",
             "value_text"],
    },
    "sensitivity_analysis": {
        "fit.sensitivity.api": ["_api_executor", "_api_folder", "_api_progress", "_api_run", "_inputs_of",
             "sensitivity"],
        "fit.sensitivity.design": ["CONFIDENCE", "DECIDING", "DEFAULT_BOOTSTRAP", "DEFAULT_ESTIMATOR", "DEFAULT_SAMPLES",
             "DESIGN", "ESTIMATORS", "Input", "MAIN_BOXES", "MAX_LOST", "MAX_RUNS", "RECORD",
             "SAMPLE_FILE", "SensitivityError", "SensitivityFailed", "WRITE_INTERVAL",
             "_KeepSignals", "_derived", "_estimate", "_ex", "_indices", "_openturns", "_settings",
             "_unit_design", "base_rows", "check_design", "estimate", "np", "parse_outputs",
             "parse_vary", "sobol_indices", "unit_design"],
        "fit.sensitivity.runs": ["Analysis", "OutputSpec", "RecordedRuns", "_Folder", "_finite_or_none", "_float",
             "_reduce", "_utc_now", "run_outputs"],
        "plot.sensitivity": ["plot_indices", "plot_scatter"],
    },
    "prediction": {
        "fit.prediction": ["BAND_FILE", "DEFAULT_DRAWS", "Fitted", "MAX_RESAMPLE", "PredictError", "PredictSpec",
             "Prediction", "QUANTILES", "QUANTILE_NAMES", "RECORD", "_derived", "_ex", "_reduce",
             "_sa", "draw", "load_fit", "np", "plot_bands", "predict", "predict_outputs"],
    },
    "ufpplot": {
        "cli.ufpplot": ["main"],
        "plot.run": ["COARSE_OUTPUT", "DPI", "FIGSIZE", "FORMATS", "GAP_FACTOR", "LEGEND_PAIRS",
             "MAX_TIMES", "OKABE_ITO", "PANELS", "SEQUENTIAL", "SMALL_DIAMETER", "STYLES",
             "SWEEP_FIGSIZE", "_DNDLOGD", "_FIRST_BOX", "_LINESTYLES", "_NM", "_box_title",
             "_broken_at_gaps", "_broken_like", "_plot_evolution", "_plot_gas", "_plot_number",
             "_plot_vbs", "_positive", "_power_of_ten", "_select_box", "_sorted_bins",
             "_time_norm", "_time_span", "_volatility_scale", "chosen_times", "component_colours",
             "component_labels", "derived", "make_figure", "matplotlib", "np", "output_cadence",
             "plt", "run_label", "size_distribution", "sizedist", "ufpread", "volatility_basis_set"],
        "plot.sweep": ["_cell_text", "_constant", "_plot_map", "_plot_pair_distributions", "_signm_mu_only",
             "_ticks", "cell_edges", "default_name", "make_sweep_figure", "parse_selection",
             "save", "select_axes", "sweep_summary"],
    },
    "ufpfit": {
        "cli.ufpfit": ["_derived_names", "_executor_options", "_parser", "_seconds", "_warnings_to", "main"],
        "cli.ufpfit_analyses": ["_indices_table", "_predict", "_recorded_job", "_sensitivity", "_wrote"],
        "cli.ufpfit_fit": ["_boxes", "_check_run_forcing", "_compare", "_executor", "_fit", "_fit_run", "_leave",
             "_metrics_table", "_times"],
        "cli.ufpfit_sweep": ["_SweepProgress", "_sweep", "_sweep_checked"],
    },
    "ufpread": {
        "cli.ufpread": ["_g", "_summary", "main", "warnings_to"],
        "errors": ["IncompleteBlockWarning", "UfpFormatError", "UfpWarning"],
        "io.datasets": ["NETCDF_NAME", "SOURCES", "STAGES", "_common_blocks", "_fixed_row", "_precision",
             "_run_attrs", "_text_dataset", "open_run"],
        "io.manifest": ["MANIFEST_NAME", "_FINISHED", "_check_manifest", "_json_key", "_json_name",
             "_json_parameter", "_main_pair", "_read_json", "_run_parameters", "locate_main_stage",
             "read_manifest"],
        "io.ncfile": ["_NC_RECORD_VARS", "_STATIC_DIMS", "_check_run_id", "_netcdf_dataset",
             "_whole_records"],
        "io.records": ["_Layout", "_canonical_value", "_dtype", "_guess_kind", "_incomplete_end",
             "_length_fault", "_parse_lines", "_read_raw", "_split_lines", "_to_records",
             "_whole_lines", "_width_of", "parse_field"],
        "io.sweeps": ["SWEEP_INDEX_NAME", "_combine_pairs", "_pair_name", "_sweep_axes", "_sweep_dataset",
             "is_sweep", "open_sweep", "read_sweep_index"],
        "io.textread": ["DistributionFile", "FIELD_WIDTHS", "GasFile", "NBINS", "NCOMP", "Run", "SecondStage",
             "_CANONICAL_NUMBER", "_DIST_COMMON", "_FIXED_UNITS", "_Fields", "_KIND_BY_LENGTH",
             "_LAYOUTS", "_NONFINITE", "_NUMBER", "_canonical_line", "main_units",
             "parameter_value", "read_distribution", "read_file", "read_gas", "read_run",
             "read_second_stage", "read_unit", "unit_path"],
        "io.variables": ["BUILTIN_MOLAR_MASS", "BUILTIN_TEMPERATURE", "BUILTIN_VAPOUR_PRESSURE",
             "GAS_CONSTANT", "_ATTRS", "_NUMBER_STANDARD_NAME", "_attrs", "_same_values",
             "_xarray", "saturation_concentration"],
    },
    "fit": {
        "fit.fitting": ["Fit"],
        "fit.folder": ["FitFolder", "FolderLock", "Progress", "StopSignals", "_describe", "_inputs_value",
             "_jsonable", "_key", "_kind", "_mark_failed_in_place", "_progress", "_recorded_float",
             "_utc_now", "files_record", "find_program", "load_record", "point_value", "run_files",
             "without_start"],
        "fit.mcmc": ["_autocorrelation"],
        "fit.problem": ["AUTOCORRELATION_TIMES", "DECIDING_INPUTS", "DEFAULT_COUNTED_VOLUME",
             "DEFAULT_RELATIVE_ERROR", "FAILED_RESIDUAL", "FitError", "FitFailed", "FolderInUse",
             "Free", "LOCK_FILE", "MAIN_BOXES", "MAX_GRID_POINTS", "MIN_RELATIVE_STEP",
             "MODEL_FLOOR", "OUTPUT_TIMES", "PROFILE_EVALUATIONS", "PROFILE_TOLERANCE",
             "PROGRESS_INTERVAL", "Problem", "SIGNIFICANT", "STOP_SIGNALS", "WRITE_INTERVAL",
             "_chi", "_cmp", "_ex", "_obs", "_real", "_refuse", "_settings", "_variables",
             "_whole", "canonical", "check_options", "check_settings", "default_grid",
             "grid_points", "np", "output_end", "parse_free", "parse_set"],
        "plot.fit": ["FIGURE_DPI", "SIGMA_SHARES", "_edges", "_finite", "_sigma_contours", "plot_corner",
             "plot_profiles", "sigma_levels"],
    },
    "cli": {
        "cli.ufpread": ["DistributionFile", "GasFile", "NBINS", "UfpFormatError", "_g", "_summary",
             "check_status", "locate_main_stage", "main", "read_distribution", "read_gas",
             "read_manifest", "read_second_stage", "read_unit", "unit_path", "warnings_to"],
    },
    "model": {
        "model": ["Init", "Parameter", "Result", "STAGES", "Settings", "Values", "_FINISHED", "_NBIN",
             "_NCOMP", "_WARNED", "_axes", "_institution", "_jobs", "_number_text", "_parse_list",
             "_run_attrs", "_run_pairs", "_run_text", "_run_with_progress", "_setting_text",
             "_setting_texts", "_stage_dataset", "_stages", "_sweep_values", "_utc_now",
             "_variables", "_version", "np", "refuse_repeats", "run", "sweep"],
        "model_checks": ["_InitFiles", "_check_second_stage", "_checked", "_components", "_forcing",
             "_message", "_settings_of", "_warn_init"],
    },
}

# the __all__ of the old modules that had one
ALL = {
    "observations": ["Observation", "ObservationError", "ObservationWarning", "read", "read_csv", "read_netcdf",
        "write_csv", "default_edges", "check_against_run", "MEMORY_BUDGET"],
    "sweepfile": ["SweepFile", "NOT_RUN", "FINISHED"],
    "sizedist": ["edges", "box_edges", "dn_dlog10d", "FlatBinError"],
    "derived": ["CUTS_NM", "QUANTITIES", "share_below", "number_below", "size_quantities",
        "volatility_classes", "mass_quantities", "of_run"],
    "comparison": ["rebin", "model_edges", "model_at", "compare", "Comparison", "plot", "INTERPOLATION",
        "METRICS", "write_json"],
    "executor": ["Point", "run_point", "executor", "ThreadExecutor", "DaskExecutor", "run_points", "sweep",
        "point_of", "RUN_PARAMETERS", "ANALYSIS_SETTINGS", "ExecutorError", "MAX_POINTS",
        "DASK_TIMEOUT", "Grid", "refused_points", "refusal_summary", "analysis_settings"],
    "sensitivity_analysis": ["ESTIMATORS", "DEFAULT_ESTIMATOR", "Input", "SensitivityError", "SensitivityFailed",
        "parse_vary", "parse_outputs", "unit_design", "estimate", "sobol_indices", "Analysis",
        "run_outputs", "MAX_LOST"],
    "prediction": ["PredictError", "Prediction", "QUANTILES", "load_fit", "predict_outputs"],
    "ufpfit": ["main"],
    "ufpread": ["NBINS", "NCOMP", "UfpFormatError", "parse_field", "main_units", "unit_path",
        "DistributionFile", "GasFile", "Run", "SecondStage", "read_file", "read_distribution",
        "read_gas", "read_unit", "read_run", "read_second_stage", "main", "UfpWarning",
        "IncompleteBlockWarning", "open_run", "open_sweep", "read_manifest", "read_sweep_index",
        "is_sweep", "locate_main_stage", "saturation_concentration", "warnings_to",
        "parameter_value"],
    "fit": ["Free", "Problem", "Fit", "FitFolder", "StopSignals", "parse_free", "parse_set",
        "check_options", "check_settings", "grid_points", "FitError", "FitFailed", "FolderInUse"],
}


class OldPaths(unittest.TestCase):

    def test_every_old_name_is_the_object_of_its_new_home(self):
        for old, homes in MOVED.items():
            if old == "model" and importlib.util.find_spec("ufpbox._core") is None:
                continue   # the model's modules need the compiled extension
            module = importlib.import_module(f"ufpbox.{old}")
            for home, names in homes.items():
                new = importlib.import_module(f"ufpbox.{home}")
                for name in names:
                    with self.subTest(old=old, name=name):
                        self.assertIs(getattr(module, name), getattr(new, name))

    def test_the_old_modules_export_what_they_exported(self):
        for old, names in ALL.items():
            with self.subTest(old=old):
                self.assertEqual(importlib.import_module(f"ufpbox.{old}").__all__, names)

    def test_old_names_from_the_package_itself(self):
        from ufpbox.io import observations
        from ufpbox.io.datasets import open_run
        from ufpbox.io.sweeps import open_sweep
        from ufpbox.analysis import comparison
        from ufpbox.fit.prediction import predict
        from ufpbox.fit.sensitivity import sensitivity
        self.assertIs(ufpbox.open_run, open_run)
        self.assertIs(ufpbox.open_sweep, open_sweep)
        self.assertIs(ufpbox.compare, comparison.compare)
        self.assertIs(ufpbox.read_observation, observations.read)
        self.assertIs(ufpbox.sensitivity, sensitivity)
        self.assertIs(ufpbox.predict, predict)
        self.assertIs(ufpbox.fit, importlib.import_module("ufpbox.fit"))
        self.assertIs(ufpbox.cli, importlib.import_module("ufpbox.cli"))
        self.assertTrue(callable(ufpbox.run) and callable(ufpbox.sweep))


class Entrypoints(unittest.TestCase):

    def test_the_commands_run_as_modules(self):
        for name in ("ufpread", "ufpplot", "ufpfit"):
            with self.subTest(name=name):
                r = subprocess.run([sys.executable, "-m", f"ufpbox.{name}", "--help"],
                                   capture_output=True, text=True, timeout=120,
                                   env=dict(os.environ, PYTHONPATH=os.path.dirname(
                                       os.path.dirname(ufpbox.__file__))))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith("usage: "), r.stdout)
                self.assertNotIn("RuntimeWarning", r.stderr)

    def test_the_entry_points_of_pyproject_resolve(self):
        with open(os.path.join(HERE, os.pardir, "pyproject.toml")) as f:
            text = f.read()
        points = re.findall(r'^\w+ = "(ufpbox[\w.]*):(\w+)"$', text, re.M)
        self.assertEqual(len(points), 4)
        for module, name in points:
            with self.subTest(module=module):
                self.assertTrue(callable(getattr(importlib.import_module(module), name)))
        packages = re.search(r"^packages = (\[[^]]*\])$", text, re.M).group(1)
        root = os.path.dirname(os.path.dirname(ufpbox.__file__))
        found = [os.path.relpath(folder, root).replace(os.sep, ".")
                 for folder, _, files in os.walk(os.path.dirname(ufpbox.__file__))
                 if "__init__.py" in files]
        self.assertEqual(sorted(ast.literal_eval(packages)), sorted(found))


if __name__ == "__main__":
    unittest.main()
