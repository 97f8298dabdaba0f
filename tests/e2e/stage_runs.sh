#!/usr/bin/env bash
# How far a run goes and what its second stage starts from, through the
# program with real files:
#   handover     park=1 with every second-stage process on, 20 steps past the
#                hand-over: the budgets of boxes 3 and 4 close to 1e-10 in
#                the built-in chain, box 3's "handed over" is box 2's state
#                at the hand-over (booked once; 0 in the established chain,
#                which books its repeated copies as exchange).
#   run_length   park=0, ntraj=3600: the built-in chain's last block is at
#                3600 s; the established chain stops at the hand-over step,
#                says so in one line on standard error, and writes the same
#                bytes and console text as a run of 1800 steps.
#   temperature  the built-in run at 273, 298 and 310 K: a cooler run keeps
#                more particle mass in boxes 1 and 2; the established chain
#                keeps the table's vapour pressures at every temperature.
#   stage_runs.sh UFPBOX PYTHON CASE
set -euo pipefail
exe=$1; py=$2; case=$3
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cd "$work"
run() {  # folder, options...
  local dir=$1; shift
  "$exe" --signm 2 --mu 9.5 --output-dir "$dir" "$@" > "$dir.out" 2> "$dir.err" ||
    { echo "$dir: exit status $?"; cat "$dir.err"; exit 1; }
}
case $case in
  handover)
    stage2=(--set condensation=0 --set park=1 --set ntraj=1820 --set handover=1800
            --set cond2=1 --set lag2=0 --set exchange2=1 --set mix2=1 --set gasdil2=1
            --set gasexch2=1)
    run chain0 "${stage2[@]}"
    run chain1 "${stage2[@]}" --set legacy_chain=1
    "$py" - <<'PYEOF'
import json
for chain in (0, 1):
    boxes = {b["box"]: b for b in json.load(open(f"chain{chain}/ufpbox-run.json"))["budget"]["boxes"]}
    assert sorted(boxes) == [1, 2, 3, 4], sorted(boxes)
    b2, b3 = boxes[2], boxes[3]
    for box in (1, 2, 3, 4):
        for part in ("particle_mass", "gas", "number"):
            assert "handed_over" in boxes[box][part], (box, part)
            if box != 3 or chain == 1:
                assert boxes[box][part]["handed_over"] == 0, (chain, box, part)
    if chain == 1:
        # Every copy is booked as exchange: far more than box 3 ever holds.
        assert b3["number"]["exchanged_in"] > 100 * b3["number"]["final"], b3["number"]
        continue
    for box in (3, 4):
        rel = boxes[box]["relative_residual"]
        assert max(rel.values()) < 1e-10, (box, rel)
    # Box 3 held no particles and box 2's initial gas; the main stage stops
    # at the hand-over step, so box 2's final state is what was handed over,
    # once.
    assert b3["number"]["handed_over"] == b2["number"]["final"], (b3["number"], b2["number"])
    hm = b3["particle_mass_by_component"]["handed_over"]
    fm = b2["particle_mass_by_component"]["final"]
    assert all(abs(h - f) <= 1e-12 * abs(f) for h, f in zip(hm, fm)), (hm, fm)
    hg = b3["gas_by_component"]["handed_over"]
    want = [f - i for f, i in zip(b2["gas_by_component"]["final"], b2["gas_by_component"]["initial"])]
    assert all(abs(h - w) <= 1e-15 + 1e-12 * abs(w) for h, w in zip(hg, want)), (hg, want)
    # 20 s of exchange with box 4 move a few per cent of box 3's particles.
    assert 0 < b3["number"]["exchanged_in"] < 0.1 * b3["number"]["handed_over"], b3["number"]
print("hand-over budgets close; handed over once")
PYEOF
    grep -q '^ufpbox: budget of box 3: particle mass 0 -> [0-9.]* ug m-3 (handed over 5\.' chain0.err ||
      { echo "box 3's budget line does not show the hand-over"; cat chain0.err; exit 1; }
    ;;
  run_length)
    long=(--set condensation=0 --set ntraj=3600)
    run builtin "${long[@]}"
    run legacy "${long[@]}" --set legacy_chain=1
    run legacy1800 --set condensation=0 --set ntraj=1800 --set legacy_chain=1
    [ "$(tail -n 1 builtin.out)" = " Run completed" ] || { echo "built-in: no Run completed"; exit 1; }
    # 1 initial block + the marks 60, 80, ..., 3600 (178) or ..., 1800 (88).
    [ "$(wc -l < builtin/fort.229)" -eq 179 ] || { echo "built-in: $(wc -l < builtin/fort.229) records"; exit 1; }
    last=$(tail -n 1 builtin/fort.229 | cut -c 235-247)
    [ "$last" = "   0.3600E+04" ] || { echo "built-in: last block at '$last'"; exit 1; }
    if grep -q 'note: the main stage stops' builtin.err; then echo "built-in: stop note"; exit 1; fi
    want='ufpbox: note: the main stage stops at step 1800, the hand-over step; '
    [ "$(grep -c '' legacy.err)" -gt 0 ] && [ "$(grep -c "^$want" legacy.err)" -eq 1 ] &&
      [ "$(grep -v '^ufpbox: budget of box ' legacy.err | grep -c '')" -eq 1 ] ||
      { echo "established chain: no one-line note"; cat legacy.err; exit 1; }
    if grep -q 'note:' legacy1800.err; then echo "a run of 1800 steps has the note"; exit 1; fi
    [ "$(wc -l < legacy/fort.229)" -eq 89 ] || { echo "legacy: $(wc -l < legacy/fort.229) records"; exit 1; }
    cmp legacy.out legacy1800.out || { echo "console text differs from a run of 1800 steps"; exit 1; }
    for f in legacy1800/fort.*; do
      cmp "$f" "legacy/${f#legacy1800/}" || { echo "$f differs"; exit 1; }
    done
    [ "$(ls legacy/fort.* | wc -l)" -eq "$(ls legacy1800/fort.* | wc -l)" ] || { echo "other files"; exit 1; }
    ;;
  temperature)
    for t in 273 298 310; do
      run builtin$t --set tempinit=$t --set integrator=2 --set itol=1e-6
      run legacy$t --set tempinit=$t --set integrator=2 --set itol=1e-6 --set legacy_chain=1
    done
    "$py" - <<'PYEOF'
import json
def final(run, box):
    b = json.load(open(f"{run}/ufpbox-run.json"))["budget"]["boxes"][box - 1]
    return b["particle_mass"]["final"]
for box in (1, 2):
    m = [final(f"builtin{t}", box) for t in (273, 298, 310)]
    assert m[0] > m[1] > m[2], (box, m)
    # Cooling by 25 K keeps most of the volatile mass that evaporates at 298 K.
    initial = json.load(open("builtin298/ufpbox-run.json"))["budget"]["boxes"][box - 1]["particle_mass"]["initial"]
    assert initial - m[0] < 0.5 * (initial - m[1]), (box, initial, m)
    # The established chain: the same vapour pressures, nearly the same loss.
    lm = [final(f"legacy{t}", box) for t in (273, 298, 310)]
    assert max(lm) - min(lm) < 0.02 * (initial - lm[1]), (box, lm)
print("a cooler run keeps more particle mass")
PYEOF
    ;;
  *) echo "unknown case $case"; exit 2 ;;
esac
