#!/usr/bin/python3
"""Runs a notebook in place with nbclient, on the kernel python3 (the
system's /usr/bin/python3 with the environment's PYTHONPATH), from the
notebook's folder, each cell at most CELL_SECONDS; a cell that raises fails
the run with the cell's number and the error.

    run_notebook.py NOTEBOOK
"""
import os
import sys
import time

import nbformat
from nbclient import NotebookClient
from nbclient.exceptions import CellExecutionError

CELL_SECONDS = 120
# The kernel's debugger warns of frozen modules on every start otherwise.
os.environ.setdefault("PYDEVD_DISABLE_FILE_VALIDATION", "1")


def main(path):
    from jupyter_client.kernelspec import get_kernel_spec
    argv = get_kernel_spec("python3").argv
    if os.path.realpath(argv[0]) != os.path.realpath("/usr/bin/python3"):
        print(f"run_notebook.py: the kernel python3 runs {argv[0]}, not /usr/bin/python3 "
              f"(a kernel spec of another Python comes first: jupyter kernelspec list)",
              file=sys.stderr)
        return 2
    nb = nbformat.read(path, as_version=4)
    client = NotebookClient(nb, timeout=CELL_SECONDS, kernel_name="python3",
                            resources={"metadata": {"path": os.path.dirname(os.path.abspath(path))}})
    start = time.monotonic()
    try:
        client.execute()
    except CellExecutionError as e:
        print(f"run_notebook.py: {path}: a cell failed:\n{e}", file=sys.stderr)
        return 1
    nbformat.write(nb, path)
    print(f"run_notebook.py: {path}: {len(nb.cells)} cells in "
          f"{time.monotonic() - start:.1f} s")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
