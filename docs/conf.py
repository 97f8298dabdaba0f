"""The documentation site: Sphinx with the MyST parser for the pages,
numpydoc for the Python API's docstrings, nbsphinx for the executed
tutorial.  scripts/docs.sh builds it into build/docs/html with warnings as
errors.

UFPBOX names the program whose --help the command reference shows and
UFPBOX_PYTHONPATH the folder of the package with its compiled extension
(the build tree's python/); scripts/docs.sh sets both."""
import os
import re
import subprocess
import sys

from docutils import nodes
from docutils.parsers.rst import Directive

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = os.environ.get("UFPBOX_PYTHONPATH", os.path.join(ROOT, "build", "release", "python"))
PROGRAM = os.environ.get("UFPBOX", os.path.join(ROOT, "build", "release", "ufpbox"))
sys.path.insert(0, PACKAGE)

project = "ufpbox"
author = "the ufpbox developers"
copyright = "the ufpbox developers, MIT licence"
from ufpbox import __version__ as release  # noqa: E402
version = release

extensions = ["myst_parser", "numpydoc", "sphinx.ext.autodoc", "nbsphinx"]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "examples", "**.ipynb_checkpoints"]
myst_heading_anchors = 3
html_theme = "alabaster"
html_theme_options = {"description": "street-canyon ultrafine-particle box model",
                      "fixed_sidebar": True}
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
autodoc_typehints = "none"
nbsphinx_execute = "never"  # scripts/docs.sh runs the tutorial with nbclient first


class CommandHelp(Directive):
    """The --help text of one of the commands, as the built program or
    package prints it: ``ufpbox``, ``ufpbox sweep``, ``ufpread``,
    ``ufpplot``, ``ufpfit``, ``ufpfit compare``..."""
    required_arguments = 1
    optional_arguments = 3

    def run(self):
        words = self.arguments
        if words[0] == "ufpbox":
            argv = [PROGRAM] + words[1:] + ["--help"]
        else:
            argv = [sys.executable, "-m", f"ufpbox.{words[0]}"] + words[1:] + ["--help"]
        env = dict(os.environ, PYTHONPATH=PACKAGE, COLUMNS="88")
        p = subprocess.run(argv, capture_output=True, text=True, env=env)
        if p.returncode != 0 or not p.stdout.strip():
            raise self.severe(f"{' '.join(words)} --help failed (exit status "
                              f"{p.returncode}): {p.stderr.strip()[-500:]}")
        return [nodes.literal_block(p.stdout, p.stdout)]


def _more_pages(app, docname, source):
    """Pages of docs/ that no toctree of the index names yet (one another
    piece of work has added) go into a last toctree "More", so that a new
    page is on the site instead of failing the build."""
    if docname != root_doc:
        return
    text = source[0]
    listed = set(re.findall(r"^([\w./-]+)$", text, re.M))
    pages = sorted(os.path.splitext(f)[0] for f in os.listdir(app.srcdir)
                   if f.endswith((".md", ".ipynb")) and os.path.splitext(f)[0] != root_doc)
    more = [p for p in pages if p not in listed]
    if more:
        source[0] = text + "\n```{toctree}\n:maxdepth: 1\n:caption: More\n\n" + \
            "\n".join(more) + "\n```\n"


def setup(app):
    app.add_directive("command-help", CommandHelp)
    app.connect("source-read", _more_pages)
