"""The package's table of the run settings (ufpbox.settings) against the
program's own listing, and the readers' built-in values taken from it."""

import struct
import subprocess
import unittest

from tests import realruns
from ufpbox import settings, variables


def listing():
    """{name: (type, built-in, rest of the line)} of ``ufpbox --list-settings``
    (columns of fixed width up to the unit; the unit, the valid values and
    the meaning follow)."""
    p = subprocess.run([realruns.program(), "--list-settings"], capture_output=True,
                       text=True, timeout=60, check=True)
    rows = {}
    for line in p.stdout.splitlines()[1:]:
        name, kind, builtin, _current = line[:73].split()
        rows[name] = (kind, builtin, line[73:])
    return rows


class SettingsTable(unittest.TestCase):
    def test_rows_are_the_programs_settings(self):
        want = listing()
        self.assertEqual([s.name for s in settings.SETTINGS], list(want))
        for s in settings.SETTINGS:
            with self.subTest(setting=s.name):
                kind, builtin, rest = want[s.name]
                self.assertEqual(s.type, kind)
                self.assertIs(type(s.builtin), int if s.type == "integer" else float)
                value = float(builtin)
                if s.type == "single":  # listed as the float's shortest text
                    value = struct.unpack("f", struct.pack("f", value))[0]
                self.assertEqual(s.builtin, value)
                valid = s.range + (f" when {s.when}" if s.when else "")
                if s.also is not None:
                    valid += f"; {s.also} when {s.also_when}"
                    self.assertIsNotNone(s.also_why)
                self.assertEqual(rest, f"{s.unit:<6} {valid:<30} {s.meaning}")
                self.assertIn(s.stage, ("start", "before_loop"))
                self.assertIn(s.group, ("process switch", "process parameter", "initial state",
                                        "second stage", "numerics", "run control"))
                self.assertEqual(s.why is None, s.range in ("any", "finite"))

    def test_lookup(self):
        self.assertIs(settings.BY_NAME["tempinit"], settings.SETTINGS[50])
        self.assertEqual(settings.builtin("ntraj"), 120)
        with self.assertRaisesRegex(KeyError, "'UFP': no such setting"):
            settings.builtin("UFP")

    def test_readers_take_the_built_in_values_from_the_table(self):
        self.assertEqual(variables.BUILTIN_TEMPERATURE, settings.builtin("tempinit"))
        _, where = variables.saturation_concentration()
        self.assertEqual(where, f"built-in component table at {settings.builtin('tempinit'):g} K")


if __name__ == "__main__":
    unittest.main()
