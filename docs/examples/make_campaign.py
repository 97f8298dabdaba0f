#!/usr/bin/python3
"""Makes docs/examples/campaign.csv, the synthetic campaign of the worked
example "A fit that starts from the observation" in docs/fitting.md: a
measured-looking start of three lognormal modes (9000 cm-3 at 11 nm,
sigma 1.5; 14000 cm-3 at 35 nm, 1.7; 2500 cm-3 at 110 nm, 1.6), none of
them the built-in modes, on 57 instrument bins (32 a decade from 6 nm);
the run signm=2.4 mu=10.5 from that start under the temperature ramp of
docs/examples/campaign_forcing.csv (298 K at 0 s to 288 K at 1200 s,
linear; every other setting built in, 1200 s); scans every 60 s, each
cell multiplied by exp(0.05 z) with z standard normal (seed 3) and its
sigma column 5 % of the noise-free value; the scan at 0 s is the start
itself.

    PYTHONPATH=build/release/python /usr/bin/python3 docs/examples/make_campaign.py
"""
import os
import sys
import tempfile

import numpy as np

import ufpbox
from ufpbox import comparison, observations

TRUTH = {"signm": 2.4, "mu": 10.5}
EDGES = 6.0 * 10 ** (np.arange(0, 58) / 32)
TIMES = np.arange(0, 1201, 60.0)
MODES = ((9000.0, 11.0, 1.5), (14000.0, 35.0, 1.7), (2500.0, 110.0, 1.6))


def start():
    """dN/dlog10Dp (cm-3) of the three modes on the instrument's bins."""
    d = np.sqrt(EDGES[:-1] * EDGES[1:])
    out = np.zeros_like(d)
    for n, dg, sg in MODES:
        ls = np.log10(sg)
        out += n / (ls * np.sqrt(2 * np.pi)) * np.exp(-0.5 * (np.log10(d / dg) / ls) ** 2)
    return d, out


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "campaign.csv")
    d, n0 = start()
    with tempfile.TemporaryDirectory() as tmp:
        first = os.path.join(tmp, "start.csv")
        observations.write_csv(observations.Observation(
            time=np.array([0.0]), diameter=d, edges=EDGES, dndlog10dp=n0[None, :]), first,
            digits=17)
        ds = ufpbox.run(TRUTH["signm"], TRUTH["mu"], {"ntraj": 1200}, init={1: first},
                        forcing=os.path.join(here, "campaign_forcing.csv"))
    obs = comparison.synthetic(ds, TIMES, EDGES, noise=0.05, seed=3)
    obs.dndlog10dp[0] = n0
    obs.sigma[0] = 0.05 * n0
    observations.write_csv(obs, out, digits=6)
    print(f"wrote {out}")
