#!/usr/bin/env bash
# A run's budget, end to end: the budget lines on standard error (standard
# output keeps the console text), the budget in the manifest and in the
# NetCDF file agree, and the residual is at round-off for the default chain
# while the established chain shows its spurious mass there.
# The README's example shows the budget line its run prints.
#   budget_run.sh UFPBOX PYTHON README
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
                     + pm["handed_over"] - pm["lost_past_grid"] + pm["condensed"] - pm["cleared"])
        assert abs(pm["final"] - explained - pm["residual"]) < 1e-9, (pm, explained)
        assert f"residual {pm['residual']:.3g}" in line, (line, pm["residual"])
        if chain == 0:
            assert max(rel.values()) < 1e-10, (x["box"], rel)
        elif x["box"] == 1:
            # Coagulation and the rebuilt masses add mass that no process booked.
            assert rel["particle_mass"] > 1e-3, rel
        assert pm["emitted"] > 0 if x["box"] == 1 else pm["emitted"] == 0
        assert x["number"]["coagulated"] < 0 and x["number"]["deposited"] > 0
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
print("budget checks passed", "with NetCDF" if have_netcdf else "without NetCDF")
PYEOF
"$exe" --signm 2 --mu 9.5 --set coagulation=1 --output-dir coag > /dev/null 2> coag.txt
# (The residuals are round-off, whose last digits depend on the vector path.)
round_off='s/residual [^ ]* (relative [^)]*)/residual R/; s/residual relative [^ ]*$/residual relative R/'
shown=$(grep '^    ufpbox: budget of box 1:' "$readme" | sed 's/^    //' | sed "$round_off")
got=$(head -n 1 coag.txt | sed "$round_off")
[ "$shown" = "$got" ] || { echo "README's budget line differs:"; echo "$shown"; echo "$got"; exit 1; }
