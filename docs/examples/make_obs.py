#!/usr/bin/python3
"""Makes docs/examples/obs.csv, the synthetic observation of docs/fitting.md:
the run signm=1.8 mu=8.3 (every other setting built in, 120 s) on 28
instrument bins from 4 to 450 nm at 30, 60, 80, 100 and 120 s, each cell
multiplied by exp(0.05 z) with z standard normal (numpy's default generator,
seed 23), and its sigma column 5 % of the noise-free value.

    PYTHONPATH=build/release/python /usr/bin/python3 docs/examples/make_obs.py
"""
import os
import sys

import numpy as np

import ufpbox
from ufpbox import comparison, observations

TRUTH = {"signm": 1.8, "mu": 8.3}
EDGES = np.logspace(np.log10(4.0), np.log10(450.0), 29)
TIMES = [30.0, 60.0, 80.0, 100.0, 120.0]

if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "obs.csv")
    ds = ufpbox.run(TRUTH["signm"], TRUTH["mu"], {"ntraj": 120})
    obs = comparison.synthetic(ds, TIMES, EDGES, noise=0.05, seed=23)
    observations.write_csv(obs, out, digits=6)
    print(f"wrote {out}")
