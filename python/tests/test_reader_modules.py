"""The reader's modules: ufpbox.ufpread still gives every name it gave before
the reader was split by concern (each the object of the module that now holds
it), and the annotations of the modules' public functions resolve."""

import importlib
import inspect
import typing
import unittest

import numpy as np
import xarray

from ufpbox import ufpread

# Module -> the names of ufpbox.ufpread that it holds now.
HOMES = {
    "errors": "UfpFormatError UfpWarning IncompleteBlockWarning",
    "textread": "NBINS NCOMP FIELD_WIDTHS parse_field DistributionFile GasFile Run "
                "SecondStage read_file read_distribution read_gas read_unit read_run "
                "read_second_stage parameter_value main_units unit_path _NUMBER _NONFINITE "
                "_CANONICAL_NUMBER _canonical_line _canonical_value _parse_lines _Layout "
                "_DIST_COMMON _LAYOUTS _FIXED_UNITS _KIND_BY_LENGTH _dtype _to_records "
                "_split_lines _guess_kind _width_of _length_fault _whole_lines "
                "_incomplete_end _read_raw _Fields",
    "manifest": "MANIFEST_NAME _FINISHED _read_json _json_key _json_name _json_parameter "
                "read_manifest _run_parameters _main_pair locate_main_stage _check_manifest",
    "variables": "_ATTRS _NUMBER_STANDARD_NAME _STATIC_DIMS BUILTIN_MOLAR_MASS "
                 "BUILTIN_VAPOUR_PRESSURE BUILTIN_TEMPERATURE GAS_CONSTANT "
                 "saturation_concentration _xarray _attrs _same_values",
    "ncfile": "NETCDF_NAME _netcdf_dataset _NC_RECORD_VARS _whole_records _check_run_id",
    "datasets": "STAGES SOURCES _fixed_row _common_blocks _precision _text_dataset "
                "_run_attrs open_run",
    "sweeps": "SWEEP_INDEX_NAME read_sweep_index is_sweep _sweep_axes _combine_pairs "
              "open_sweep _sweep_dataset",
    "cli": "warnings_to _g _summary main",
}


def public_functions(module):
    """The public functions and methods defined in ``module``."""
    for name, obj in vars(module).items():
        if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__:
            continue
        if inspect.isfunction(obj):
            yield name, obj
        elif inspect.isclass(obj):
            for mname, member in vars(obj).items():
                if isinstance(member, property):
                    member = member.fget
                if inspect.isfunction(member) and (mname == "__init__" or
                                                   not mname.startswith("_")):
                    yield f"{name}.{mname}", member


class ReaderModuleTests(unittest.TestCase):
    def test_ufpread_gives_every_name_it_had(self):
        names = [n for names in HOMES.values() for n in names.split()]
        self.assertEqual(len(names), len(set(names)))
        for module, held in HOMES.items():
            home = importlib.import_module(f"ufpbox.{module}")
            for name in held.split():
                with self.subTest(name=name):
                    self.assertIs(getattr(ufpread, name), getattr(home, name))
        self.assertLessEqual(set(ufpread.__all__), set(names))

    def test_public_functions_are_annotated(self):
        for module in HOMES:
            mod = importlib.import_module(f"ufpbox.{module}")
            for name, func in public_functions(mod):
                with self.subTest(function=f"{module}.{name}"):
                    # Lambda properties (the record fields) carry no annotations.
                    if func.__name__ == "<lambda>":
                        continue
                    hints = typing.get_type_hints(func, localns={"xr": xarray, "np": np})
                    self.assertIn("return", hints)
                    params = [p for p in inspect.signature(func).parameters if p != "self"]
                    self.assertEqual([p for p in params if p not in hints], [])


if __name__ == "__main__":
    unittest.main()
