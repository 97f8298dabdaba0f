#!/usr/bin/env bash
# A run's budget, end to end: the budget lines on standard error (standard
# output keeps the console text), the budget in the manifest and in the
# NetCDF file agree, and the residual is at round-off for the default chain
# while the established chain shows its spurious mass there.  "condensed" is
# the net particle-gas transfer; what the explicit update and its clip move
# back and forth is listed beside the balance (manifest and NetCDF), not in
# the line.  The user guide's example (docs/model.md) shows the budget
# line its run prints.
#   budget_run.sh UFPBOX PYTHON PAGE
set -euo pipefail
exe=$1; py=$2; readme=$3
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cd "$work"
all=(--set ufp_emiss=1 --set ufp=1 --set advecufp=1 --set gasexch=1 --set deposition=1
     --set coagulation=1 --set ntraj=20)
netcdf=()
"$exe" --help | grep -- --netcdf > /dev/null && "$exe" --signm 2 --mu 9.5 --set ntraj=0 --netcdf \
    --output-dir probe > /dev/null 2>&1 && netcdf=(--netcdf)
for chain in 0 1; do
  "$exe" --signm 2 --mu 9.5 "${all[@]}" --set legacy_chain=$chain "${netcdf[@]}" \
      --output-dir "chain$chain" > "out$chain.txt" 2> "err$chain.txt"
  [ "$(tail -n 1 "out$chain.txt")" = " Run completed" ] || { echo "chain $chain: no Run completed"; exit 1; }
  if grep -q budget "out$chain.txt"; then echo "chain $chain: budget on standard output"; exit 1; fi
done
# The built-in run: condensation alone.
"$exe" --signm 2 --mu 9.5 "${netcdf[@]}" --output-dir builtin > /dev/null 2> errbuiltin.txt
"$py" - "${#netcdf[@]}" <<'PYEOF'
import json, re, sys
have_netcdf = sys.argv[1] != "0"
for chain in (0, 1):
    lines = open(f"err{chain}.txt").read().splitlines()
    assert [l[:22] for l in lines] == ["ufpbox: budget of box "] * 2, lines
    m = json.load(open(f"chain{chain}/ufpbox-run.json"))
    b = m["budget"]
    assert b["units"] == {"mass": "ug m-3", "number": "cm-3"}
    assert [x["box"] for x in b["boxes"]] == [1, 2]
    for x, line in zip(b["boxes"], lines):
        pm, rel = x["particle_mass"], x["relative_residual"]
        # The totals are the sums of the components, and the balance holds.
        for term, total in pm.items():
            comp = x["particle_mass_by_component"][term]
            assert len(comp) == 18 and abs(sum(comp) - total) <= 1e-12 * (1 + abs(total)), term
        explained = (pm["initial"] + pm["emitted"] - pm["deposited"] + pm["exchanged_in"]
                     - pm["exchanged_out"] + pm["background_in"] - pm["background_out"]
                     + pm["handed_over"] - pm["lost_past_grid"] + pm["condensed"])
        assert abs(pm["final"] - explained - pm["residual"]) < 1e-9, (pm, explained)
        assert f"residual {pm['residual']:.3g}" in line, (line, pm["residual"])
        if chain == 0:
            assert max(rel.values()) < 1e-10, (x["box"], rel)
        elif x["box"] == 1:
            # Coagulation and the rebuilt masses add mass that no process booked.
            assert rel["particle_mass"] > 1e-3, rel
        assert pm["emitted"] > 0 if x["box"] == 1 else pm["emitted"] == 0
        assert x["number"]["coagulated"] < 0 and x["number"]["deposited"] > 0
        # The explicit scheme's net uptake is its update plus what the clip
        # gave back; neither is in the line.
        clip = x["explicit_clip"]
        assert sorted(clip) == ["given_back_by_clip", "update_before_clip"], clip
        assert abs(clip["update_before_clip"] + clip["given_back_by_clip"] - pm["condensed"]) \
            <= 1e-9 * abs(clip["update_before_clip"]), (clip, pm["condensed"])
        assert "cleared" not in pm and "clip" not in line, (pm, line)
    if have_netcdf:
        import netCDF4
        with netCDF4.Dataset(f"chain{chain}/ufpbox.nc") as nc:
            g = nc.groups["budget"]
            for x in b["boxes"]:
                i = x["box"] - 1
                for term in ("initial", "final", "deposited", "residual"):
                    want = x["particle_mass_by_component"][term]
                    got = list(g.variables["particle_mass_" + term][i, :])
                    assert got == want, (term, got[:3], want[:3])
                assert float(g.variables["number_final"][i]) == x["number"]["final"]

# Condensation alone: "condensed" is what the particles lost, to round-off
# (-1.21 ug m-3 in box 1), and what the gas gained; the explicit update
# overshoots far below zero and the clip gives nearly all of it back.
m = json.load(open("builtin/ufpbox-run.json"))
line = open("errbuiltin.txt").read().splitlines()[0]
x = m["budget"]["boxes"][0]
pm, gas, clip = x["particle_mass"], x["gas"], x["explicit_clip"]
net = pm["final"] - pm["initial"]
assert abs(pm["condensed"] - net) <= 1e-12 * (pm["initial"] + pm["final"]), (pm, net)
assert abs(gas["initial"] - gas["final"] - pm["condensed"]) <= 1e-12 * gas["initial"], (gas, pm)
assert abs(pm["condensed"] + 1.21) < 5e-3, pm["condensed"]
assert f"condensed {pm['condensed']:.4g})" in line and "clip" not in line, line
assert clip["update_before_clip"] < 100 * pm["condensed"] < 0 < clip["given_back_by_clip"], clip
if have_netcdf:
    import netCDF4
    with netCDF4.Dataset("builtin/ufpbox.nc") as nc:
        g = nc.groups["budget"]
        assert "particle_mass_cleared" not in g.variables
        for term in ("update_before_clip", "given_back_by_clip"):
            v = g.variables["explicit_" + term]
            assert "not a term of the balance" in v.long_name and v.units == "ug m-3", v
            assert list(v[0, :]) == x["explicit_clip_by_component"][term], term
print("budget checks passed", "with NetCDF" if have_netcdf else "without NetCDF")
PYEOF
"$exe" --signm 2 --mu 9.5 --set coagulation=1 --output-dir coag > /dev/null 2> coag.txt
# (The residuals are round-off, whose last digits depend on the vector path.)
round_off='s/residual [^ ]* (relative [^)]*)/residual R/; s/residual relative [^ ]*$/residual relative R/'
shown=$(grep '^    ufpbox: budget of box 1:' "$readme" | sed 's/^    //' | sed "$round_off")
got=$(head -n 1 coag.txt | sed "$round_off")
[ "$shown" = "$got" ] || { echo "$readme's budget line differs:"; echo "$shown"; echo "$got"; exit 1; }
