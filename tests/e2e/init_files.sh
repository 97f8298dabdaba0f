#!/usr/bin/env bash
# Runs that start from measured size distributions, through the program
# itself: a bad file stops the run with status 2 and one message naming the
# file, line and column before anything is printed or written; the
# established chain refuses an initial file; a run file's [init] and
# --init give the same bytes; the manifest records path, size and SHA-256;
# a sweep's job list passes the file on; --resume refuses a file that
# changed since.
#   init_files.sh UFPBOX
set -euo pipefail
exe=$(realpath "$1")
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
bad() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
export signm=2 mu=9.5

cat > roadside.csv <<'CSV'
time,10,20,40,80
edges,7.07,14.1,28.3,56.6,113
-60,100,100,100,100
0,2000,30000,8000,500
60,1900,28000,8000,500
CSV
printf 'time,10,20\n0,1,-2\n' > negative.csv

# refused ARGS... -- MESSAGE: status 2, stderr that one line, nothing printed
# or made.
refused() {
    local args=() message
    while [ "$1" != -- ]; do args+=("$1"); shift; done
    message=$2
    local status=0
    "$exe" --output-dir out.refused --set ntraj=10 "${args[@]}" >stdout.txt 2>stderr.txt ||
        status=$?
    [ "$status" -eq 2 ] || bad "${args[*]}: exit status $status, not 2"
    # (a command-line fault adds the pointer to --help)
    [ "$(head -1 stderr.txt)" = "ufpbox: $message" ] ||
        bad "${args[*]}: stderr $(cat stderr.txt), not ufpbox: $message"
    sed 1d stderr.txt | grep -qv '^ufpbox: see ufpbox --help$' &&
        bad "${args[*]}: more on stderr: $(cat stderr.txt)"
    [ ! -s stdout.txt ] || bad "${args[*]}: printed $(head -c 200 stdout.txt)"
    [ ! -e out.refused ] || bad "${args[*]}: output folder made"
}
refused --init 1=negative.csv -- "negative.csv:2: column 3 (20): negative value -2"
refused --init 1=none.csv -- "none.csv: cannot read: No such file or directory"
refused --init 3=roadside.csv -- "--init 3=roadside.csv: box 3 cannot start from a file \
(boxes 1 and 2, and 4 with the second stage; box 3 takes box 2's air at the hand-over)"
refused --init 1=roadside.csv --set legacy_chain=1 -- "--init 1=roadside.csv: the established \
chain (legacy_chain=1) starts from its built-in modes only; an initial distribution from a file \
needs legacy_chain=0"
refused --init roadside.csv -- "--init needs BOX=FILE (box 1, 2 or 4, a CSV file of \
dN/dlog10Dp), not \"roadside.csv\""

# A run from the file, on the command line and from a run file.
"$exe" --output-dir a --set ntraj=10 --init 1=roadside.csv > a.txt 2> a.err ||
    bad "--init run: status $?: $(cat a.err)"
grep -q "warning: roadside.csv: model bins 11, 12, 13, 14, 15 lie outside" a.err ||
    bad "no warning of the empty bins: $(cat a.err)"
[ "$(grep -c 'warning' a.err)" -eq 1 ] || bad "warnings not once each: $(cat a.err)"
mkdir cfg
cp roadside.csv cfg/
printf 'ntraj = 10\noutput_dir = "%s/b"\n[init]\n1 = "roadside.csv"\n' "$work" > cfg/run.toml
"$exe" --config cfg/run.toml > b.txt 2> b.err || bad "[init] run: status $?: $(cat b.err)"
cmp -s a/fort.209 b/fort.209 || bad "[init] and --init differ"
"$exe" --output-dir c --set ntraj=10 > c.txt 2>/dev/null
cmp -s a/fort.209 c/fort.209 && bad "the file changed nothing"
# The component table from a run file (its path from the run file's
# folder): the built-in table gives the built-in bytes.
"$exe" --print-components > cfg/table.csv
printf 'ntraj = 10\noutput_dir = "%s/t"\ncomponents = "table.csv"\n' "$work" > cfg/table.toml
"$exe" --config cfg/table.toml > t.txt 2> t.err || bad "components run: status $?: $(cat t.err)"
cmp -s c/fort.209 t/fort.209 || bad "the built-in table from a run file changed the run"
grep -q '"role": "components"' t/ufpbox-run.json || bad "manifest: no components input"
/usr/bin/python3 - "$work" <<'PY' || bad "manifest inputs"
import hashlib, json, os, sys
w = sys.argv[1]
m = json.load(open(os.path.join(w, "a", "ufpbox-run.json")))
(i,) = m["inputs"]
p = os.path.join(w, "roadside.csv")
assert i["role"] == "init box 1" and i["path"] == p, i
assert i["size"] == os.path.getsize(p), i
assert i["sha256"] == hashlib.sha256(open(p, "rb").read()).hexdigest(), i
assert json.load(open(os.path.join(w, "c", "ufpbox-run.json")))["inputs"] == []
PY

# The NetCDF file holds the distribution as read (where the build has NetCDF).
if "$exe" --output-dir n --set ntraj=10 --init 1=roadside.csv --netcdf > /dev/null 2>&1 &&
    command -v ncdump > /dev/null; then
    ncdump n/ufpbox.nc > n.cdl
    grep -q 'group: initial_box1' n.cdl || bad "no group initial_box1 in ufpbox.nc"
    grep -q 'dndlog10dp = 2000, 30000, 8000, 500 ;' n.cdl || bad "initial_box1 values: $(grep -A3 dndlog10dp n.cdl | tail -3)"
    grep -q "source_sha256 = \"$(sha256sum roadside.csv | cut -d' ' -f1)\"" n.cdl ||
        bad "initial_box1 has not the file's SHA-256"
fi

# A sweep passes the file on (job list) and refuses to resume from a
# changed one.
"$exe" sweep --signm 2 --mu 9.5 --set ntraj=10 --init 1=roadside.csv --output-dir s \
    --print-jobs > jobs.txt 2>/dev/null || bad "--print-jobs: status $?"
grep -q -- "--init 1=$work/roadside.csv" jobs.txt || bad "job list: $(cat jobs.txt)"
"$exe" sweep --signm 2 --mu 9.5 --set ntraj=10 --init 1=roadside.csv --output-dir s \
    > /dev/null 2> s.err || bad "sweep: status $?: $(cat s.err)"
cmp -s a/fort.209 s/signm_2/mu_9.5/fort.209 2>/dev/null ||
    cmp -s a/fort.209 "$(find s -name fort.209 | head -1)" || bad "sweep pair differs from the run"
"$exe" sweep --signm 2 --mu 9.5 --set ntraj=10 --init 1=roadside.csv --output-dir s --resume \
    > /dev/null 2> r.err || bad "resume with the same file: status $?: $(cat r.err)"
sed -i 's/^0,2000/0,2100/' roadside.csv
status=0
"$exe" sweep --signm 2 --mu 9.5 --set ntraj=10 --init 1=roadside.csv --output-dir s --resume \
    > /dev/null 2> r.err || status=$?
[ "$status" -eq 2 ] || bad "resume with a changed file: status $status"
grep -q "roadside.csv (init box 1) changed since the run started" r.err ||
    bad "resume message: $(cat r.err)"

if [ "$failures" -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "init files: all cases passed"
