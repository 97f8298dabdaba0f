#!/usr/bin/python3
"""The project's own files: CITATION.cff against the CFF 1.2.0 schema in
tests/data/schema, the version everywhere it is written, every relative link
of the Markdown files (in the source tree and in an install), and
the user guide's samples of --list-settings and --print-config (docs/running.md)
against the program.

    project_files.py SOURCE_DIR BUILD_DIR UFPBOX
"""
import datetime
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

import jsonschema
import yaml

SOURCE, BUILD, EXE = (os.path.abspath(a) for a in sys.argv[1:4])
del sys.argv[1:4]

# [text](target) and ![alt](target), not inside code spans or blocks.
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")


def _markdown_files(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".") and d not in ("build", "run")]
        for f in files:
            if f.endswith(".md"):
                yield os.path.join(folder, f)


def _prose(text):
    """The text without fenced code blocks and code spans."""
    text = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    return re.sub(r"`[^`\n]*`", "", text)


def _anchors(path):
    """GitHub's anchors of the headings of a Markdown file."""
    out = set()
    with open(path) as f:
        for line in _prose(f.read()).splitlines():
            m = re.match(r"#+\s+(.*)", line)
            if m:
                slug = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-")
                out.add(slug)
    return out


def broken_links(root):
    """(file, target, why) of every relative link below ``root`` that does
    not resolve: a missing file, or a missing heading for #anchor."""
    bad = []
    for path in sorted(_markdown_files(root)):
        with open(path) as f:
            text = _prose(f.read())
        for target in LINK.findall(text):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):   # http:, mailto:, ...
                continue
            file_part, _, anchor = target.partition("#")
            dest = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) \
                if file_part else path
            rel = os.path.relpath(path, root)
            if not os.path.exists(dest):
                bad.append((rel, target, "no such file"))
            elif anchor and dest.endswith(".md") and anchor not in _anchors(dest):
                bad.append((rel, target, "no such heading"))
    return bad


def _cff(path):
    with open(path) as f:
        doc = yaml.safe_load(f)
    # YAML reads an unquoted date as a date; the schema wants its text.
    return {k: v.isoformat() if isinstance(v, datetime.date) else v for k, v in doc.items()}


def _schema():
    with open(os.path.join(SOURCE, "tests", "data", "schema", "cff-1.2.0.json")) as f:
        return json.load(f)


class CitationTests(unittest.TestCase):
    def test_citation_file_is_valid_cff(self):
        doc = _cff(os.path.join(SOURCE, "CITATION.cff"))
        jsonschema.validate(doc, _schema())

    def test_schema_refuses_what_is_not_cff(self):
        good = _cff(os.path.join(SOURCE, "CITATION.cff"))
        cases = {
            "a file name as licence URL": dict(good, **{"license-url": "README.md"}),
            "no authors": {k: v for k, v in good.items() if k != "authors"},
            "an unknown key": dict(good, licence="MIT"),
            "a licence that is no SPDX identifier": dict(good, license="MIT licence"),
            "a date that is none": dict(good, **{"date-released": "2026-13-01"}),
            "another format version": dict(good, **{"cff-version": "1.1.0"}),
        }
        for what, doc in cases.items():
            with self.subTest(what):
                with self.assertRaises(jsonschema.ValidationError):
                    jsonschema.validate(doc, _schema())

    def test_version_is_the_programs(self):
        out = subprocess.run([EXE, "--version"], capture_output=True, text=True, check=True)
        version = re.match(r"ufpbox (\S+) ", out.stdout).group(1)
        self.assertEqual(str(_cff(os.path.join(SOURCE, "CITATION.cff"))["version"]), version)
        with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
            self.assertIn(f"project(ufpbox VERSION {version} ", f.read())
        with open(os.path.join(SOURCE, "CHANGELOG.md")) as f:
            self.assertRegex(f.read(), rf"(?m)^## \[{re.escape(version)}\] - \d{{4}}-\d\d-\d\d$")
        with open(os.path.join(SOURCE, "python", "ufpbox", "_version.py")) as f:
            self.assertIn(f'__version__ = "{version}"', f.read())

    def test_license_is_named_alike(self):
        with open(os.path.join(SOURCE, "LICENSE")) as f:
            self.assertTrue(f.readline().startswith("MIT License"))
        self.assertEqual(_cff(os.path.join(SOURCE, "CITATION.cff"))["license"], "MIT")


class LinkTests(unittest.TestCase):
    def test_links_resolve_in_the_source_tree(self):
        self.assertEqual(broken_links(SOURCE), [])

    def test_links_resolve_in_an_install(self):
        with tempfile.TemporaryDirectory(prefix="ufpbox-docs.") as prefix:
            subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                           capture_output=True, check=True)
            docs = os.path.join(prefix, "share", "doc", "ufpbox")
            for name in ("README.md", "CITATION.cff", "LICENSE", "CHANGELOG.md",
                         os.path.join("docs", "formats.md")):
                self.assertTrue(os.path.isfile(os.path.join(docs, name)), name)
            self.assertEqual(broken_links(docs), [])

    def test_a_broken_link_is_found(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "a.md"), "w") as f:
                f.write("# Title\n[ok](#title) [gone](b.md) [bad](#none) `[code](c.md)`\n"
                        "![img](docs/x.png) [web](https://example.org/x.md)\n")
            self.assertEqual(broken_links(d), [("a.md", "b.md", "no such file"),
                                               ("a.md", "#none", "no such heading"),
                                               ("a.md", "docs/x.png", "no such file")])


class ReadmeSampleTests(unittest.TestCase):
    def test_list_settings_sample_is_what_the_program_prints(self):
        with open(os.path.join(SOURCE, "docs", "running.md")) as f:
            readme = f.read()
        m = re.search(r"`ufpbox --list-settings` shows[\s\S]*?\n\n((?:    .*\n)+)", readme)
        self.assertIsNotNone(m, "docs/running.md has no --list-settings sample")
        sample = [line[4:] for line in m.group(1).splitlines()]
        self.assertGreaterEqual(len(sample), 2)
        out = subprocess.run([EXE, "--list-settings"], capture_output=True, text=True,
                             check=True).stdout.splitlines()
        self.assertEqual(sample[0], out[0], "the header line")
        for line in sample[1:]:
            self.assertIn(line, out)


    def test_print_config_sample_is_what_the_program_prints(self):
        # The sample's lines up to the first elided one ("…") are the
        # program's, in order; the elided ones start as the program's do.
        with open(os.path.join(SOURCE, "docs", "running.md")) as f:
            readme = f.read()
        m = re.search(r"`--print-config` writes one with every setting:\n\n```sh\n([\s\S]*?)\n```"
                      r"\n\n((?:    .*\n|\n)+?)\n[^ \n]", readme)
        self.assertIsNotNone(m, "docs/running.md has no --print-config sample")
        command = m.group(1).splitlines()[0].split(" > ")[0].split()
        self.assertEqual(command[0], "build/release/ufpbox")
        out = subprocess.run([EXE, *command[1:]], capture_output=True, text=True,
                             check=True).stdout.splitlines()
        sample = [line[4:] for line in m.group(2).rstrip("\n").splitlines()]
        at = out.index(sample[0])
        for line in sample:
            if line == "…":
                continue
            if line.endswith("…"):
                self.assertTrue(any(o.startswith(line[:-1]) for o in out[at:]), line)
                at = next(i for i, o in enumerate(out) if i >= at and o.startswith(line[:-1]))
            else:
                self.assertIn(line, out[at:], line)
                at = out.index(line, at)


if __name__ == "__main__":
    unittest.main(verbosity=2)
