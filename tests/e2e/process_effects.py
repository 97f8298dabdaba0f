"""What each process does to a built-in run of 120 s, against estimates
worked by hand from the settings and the boxes' geometry, and against the
reference run without it (tests/data/ref_default).

    process_effects.py CASE RUNDIR REFDIR

RUNDIR holds the run's fort.209 (box 1's distribution) and its manifest,
whose budget gives each box's initial and final amounts and every term.  The
estimates use the built-in settings:

- box 1 exchanges its air with box 2's at r = ach/vent per second (11/21 of it
  with box 2, 10/21 with the background, which has box 2's air); box 2 gets
  a·r, a = (2200/97800)·(11/21): the linear pair solved by Runge-Kutta here;
- box 2 mixes with the background pair at 22/vent/10000 per second;
- traffic emits (an0e + an02e)/484 particles per m3 of box 1 per second;
- deposition removes v_d/H per second, H = 484/66 m for box 1 and
  97800·21/1000 m for box 2, v_d of ultrafine particles 0.1-1 cm/s;
- Brownian coagulation removes about K·N/2 of the number per second,
  K = 3e-9 to 6e-8 cm3/s for particles of 5 to 100 nm; it keeps the mass.
"""

import json
import math
import os
import sys

T = 120.0                             # run length, s
R = 0.05000000074505806 / 14.699999809265137   # ach/vent, s-1
A = (2200.0 / 97800.0) * (11.0 / 21.0)  # how box 2 follows box 1
MIX2 = 22.0 / 14.699999809265137 / 10000.0    # box 2 with the background pair, s-1
H1, H2 = 484.0 / 66.0, 97800.0 * 21.0 / 1000.0  # deposition heights, m
EMITTED = (2e10 + 3.5e9) / 484.0 / 1e6 * T      # cm-3 over the run


def fail(message):
    print(f"process_effects: {message}")
    sys.exit(1)


def near(what, got, want, rel):
    if not abs(got - want) <= rel * abs(want):
        fail(f"{what}: {got:.6g}, expected {want:.6g} within {rel:g} relative")


def within(what, got, lo, hi):
    if not lo <= got <= hi:
        fail(f"{what}: {got:.6g}, expected between {lo:.6g} and {hi:.6g}")


def last_block(path):
    """Number (cm-3), mass (ug m-3) and number-mean current diameter (nm) of
    the last block of a distribution file."""
    rows = [[float(x) for x in line.split()] for line in open(path)][-15:]
    n = sum(r[19] * r[22] for r in rows)
    m = sum(r[18] * r[22] for r in rows)
    d = sum(r[19] * r[22] * r[23] for r in rows) / n
    return n, m, d


def exchanged_pair(n1, n2):
    """Box 1 and box 2 after T s of the exchange alone (RK4, 0.01 s)."""
    def f(x, y):
        return R * (y - x), A * R * (x - y)
    h = 0.01
    for _ in range(int(T / h)):
        k1 = f(n1, n2)
        k2 = f(n1 + h / 2 * k1[0], n2 + h / 2 * k1[1])
        k3 = f(n1 + h / 2 * k2[0], n2 + h / 2 * k2[1])
        k4 = f(n1 + h * k3[0], n2 + h * k3[1])
        n1 += h / 6 * (k1[0] + 2 * k2[0] + 2 * k3[0] + k4[0])
        n2 += h / 6 * (k1[1] + 2 * k2[1] + 2 * k3[1] + k4[1])
    return n1, n2


def main():
    case, run, ref = sys.argv[1:4]
    with open(os.path.join(run, "ufpbox-run.json")) as f:
        boxes = json.load(f)["budget"]["boxes"]
    b1, b2 = boxes[0], boxes[1]
    n1, n2 = b1["number"], b2["number"]
    m1, m2 = b1["particle_mass"], b2["particle_mass"]
    g1, g2 = b1["gas"], b2["gas"]
    got, ref_box1 = last_block(os.path.join(run, "fort.209")), last_block(
        os.path.join(ref, "fort.209"))
    # The records and the budget agree on box 1 (4 significant digits).
    near("box 1 number in fort.209", got[0], n1["final"], 1e-3)
    near("box 1 mass in fort.209", got[1], m1["final"], 1e-3)
    for b in boxes[:2]:
        for kind in ("particle_mass", "gas", "number"):
            within(f"box {b['box']} {kind} relative residual",
                   abs(b["relative_residual"][kind]), 0.0, 1e-10)

    def untouched(*terms):
        for b in (b1, b2):
            for kind, name in terms:
                if b[kind][name] != 0.0:
                    fail(f"box {b['box']} {kind} {name} is {b[kind][name]}, not 0")

    loss1 = 1 - n1["final"] / n1["initial"]
    loss2 = 1 - n2["final"] / n2["initial"]
    if case == "ufp_emiss":
        # Box 1 gains the traffic's particles; box 2 nothing.
        near("emitted number", n1["emitted"], EMITTED, 0.02)
        near("box 1 final number", n1["final"], n1["initial"] + EMITTED, 0.003)
        within("emitted mass", m1["emitted"], 1e-3, 10.0)
        if n2["final"] != n2["initial"]:
            fail("box 2 gained particles")
        within("box 1 number against the run without emission", got[0] / ref_box1[0],
               1.1, 1.15)
    elif case == "ufp":
        # The number of both boxes follows the linear exchange of air.
        want1, want2 = exchanged_pair(n1["initial"], n2["initial"])
        near("box 1 number change", n1["final"] - n1["initial"], want1 - n1["initial"], 0.01)
        near("box 2 number change", n2["final"] - n2["initial"], want2 - n2["initial"], 0.01)
        # Box 2 gets what box 1 sends it, in the ratio of the boxes' sizes;
        # box 1 gets box 2's air as 11 parts from box 2 and 10 from the background.
        near("box 2 in / box 1 out", n2["exchanged_in"] / n1["exchanged_out"], 2200 / 97800, 1e-9)
        near("box 1 in: box 2 / background", n1["exchanged_in"] / n1["background_in"], 1.1, 1e-9)
        near("box 1 out: box 2 / background", n1["exchanged_out"] / n1["background_out"], 1.1,
             1e-9)
        near("box 1 mass in from box 2", m1["exchanged_in"] / m1["background_in"], 1.1, 1e-9)
    elif case == "advecufp":
        # Box 2 and the background pair start alike: as many particles come
        # in as go out, k·t·N2; the background keeps its volatiles, so box 2
        # ends with more mass than without the mixing.
        near("box 2 background in", n2["background_in"], MIX2 * T * n2["initial"], 1e-3)
        near("box 2 background out", n2["background_out"], n2["background_in"], 1e-9)
        net = m2["background_in"] - m2["background_out"]
        bound = MIX2 * T * (m2["initial"] - m2["final"])
        within("box 2 net mass from the background", net, 0.5 * bound, 1.2 * bound)
        if n1["final"] != n1["initial"]:
            fail("box 1 number changed")
        near("box 1 mass against the run without mixing", got[1], ref_box1[1], 1e-3)
    elif case == "gasexch":
        # Gas only: box 1 takes box 2's air (11 parts from box 2, 10 from the
        # background) and gives its own, each between r·t times the initial
        # and the final gas of the box it comes from (both rise by evaporation).
        untouched(("number", "exchanged_in"), ("number", "exchanged_out"),
                  ("particle_mass", "exchanged_in"), ("particle_mass", "exchanged_out"))
        for name, term, share, src in (
                ("box 1 gas in from box 2", g1["exchanged_in"], 11 / 21, g2),
                ("box 1 gas in from the background", g1["background_in"], 10 / 21, g2),
                ("box 1 gas out to box 2", g1["exchanged_out"], 11 / 21, g1),
                ("box 1 gas out to the background", g1["background_out"], 10 / 21, g1)):
            within(name, term, R * share * T * src["initial"], 1.05 * R * share * T * src["final"])
        near("box 2 gas in / box 1 gas out", g2["exchanged_in"] / g1["exchanged_out"],
             2200 / 97800, 1e-9)
        # More evaporates in box 1, so box 1 loses gas to box 2.
        within("box 1 net gas", g1["exchanged_in"] + g1["background_in"] - g1["exchanged_out"]
               - g1["background_out"], -1.0, -1e-3)
        if n1["final"] != n1["initial"] or n2["final"] != n2["initial"]:
            fail("the particle number changed")
    elif case == "deposition":
        # v_d of 0.1-1 cm/s over H: box 1 loses a few percent in 120 s, box 2
        # (a box 280 times higher) a few 1e-4; the smallest particles deposit
        # fastest, so the number falls by more than the mass.
        within("box 1 number lost", loss1, 1 - math.exp(-0.001 / H1 * T),
               1 - math.exp(-0.01 / H1 * T))
        within("box 2 number lost", loss2, 0.001 / H2 * T, 0.01 / H2 * T)
        within("box 2 / box 1 loss over H1/H2", (loss2 / loss1) / (H1 / H2), 0.3, 1.5)
        near("box 1 number lost in the budget", n1["deposited"], n1["initial"] - n1["final"], 1e-9)
        within("box 1 mass lost / number lost", (m1["deposited"] / m1["initial"]) / loss1,
               0.0, 0.5)
        within("box 1 number against the run without deposition", got[0] / ref_box1[0],
               1 - loss1 - 1e-3, 1 - loss1 + 1e-3)
    elif case == "coagulation":
        # dN/dt = -K·N²/2: a few percent in 120 s, more in the fuller box 1;
        # the mass stays and the particles grow.
        for name, loss, n in (("box 1", loss1, n1), ("box 2", loss2, n2)):
            within(f"{name} number lost", loss, 0.5 * 3e-9 * n["initial"] * T,
                   0.5 * 6e-8 * n["initial"] * T)
            near(f"{name} number lost in the budget", -n["coagulated"], n["initial"] - n["final"],
                 1e-9)
        within("box 1 loss / box 2 loss", loss1 / loss2, n1["initial"] / n2["initial"], 10.0)
        near("box 1 mass against the run without coagulation", got[1], ref_box1[1], 1e-3)
        within("box 1 number against the run without coagulation", got[0] / ref_box1[0],
               1 - loss1 - 1e-3, 1 - loss1 + 1e-3)
        within("box 1 mean diameter against the run without coagulation", got[2] / ref_box1[2],
               1.0 + 0.2 * loss1, 1.0 + 2 * loss1)
    elif case == "urban0":
        # urban = 0 turns on every process whose switch is 0: all of them.
        for what, value, sign in (("emitted", n1["emitted"], 1), ("deposited", n1["deposited"], 1),
                                  ("exchanged_out", n1["exchanged_out"], 1),
                                  ("background_in", n1["background_in"], 1),
                                  ("background_in of box 2", n2["background_in"], 1),
                                  ("coagulated", n1["coagulated"], -1),
                                  ("gas exchanged_out", g1["exchanged_out"], 1)):
            if not value * sign > 0:
                fail(f"urban=0: box 1 {what} is {value}")
    else:
        fail(f"unknown case {case}")
    print(f"ok: {case}")


if __name__ == "__main__":
    main()
