#!/bin/bash
# Checks that two builds of the simulator behave byte for byte alike: runs
# both in every scenario, with and without fast-forwarding and with the flash
# model on and off, and compares the logs (speed.txt, reference.txt), the
# register-access and window traces and what each prints (less the wall-time
# figures, which differ from run to run).
#
#   scripts/identity-check.sh BASELINE_SIM NEW_SIM [IMAGE] [JOBS]
#
# BASELINE_SIM: a copy of speedlab-sim built before the change; NEW_SIM: the
# one after it (build/bin/speedlab-sim); IMAGE: the firmware image
# (build/firmware/speedlab.elf by default). Exits 0 if every case matches,
# else 1 with the cases that differ.
#
# With IDENTITY_BASELINE_DIR set, the baseline's outputs are kept in that
# folder and taken from there by the next check that names it, so that a
# series of changes against one baseline runs the baseline once.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 BASELINE_SIM NEW_SIM [IMAGE] [JOBS]" >&2
    exit 2
fi
abs() { (cd "$(dirname "$1")" && printf '%s/%s\n' "$(pwd)" "$(basename "$1")"); }
base=$(abs "$1")
new=$(abs "$2")
image=$(abs "${3:-build/firmware/speedlab.elf}")
jobs=${4:-3}
for f in "$base" "$new" "$image"; do
    [ -f "$f" ] || { echo "$0: $f does not exist" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
kept=${IDENTITY_BASELINE_DIR:-}
have_kept=0
if [ -n "$kept" ] && [ -f "$kept/complete" ]; then
    have_kept=1
    cp -r "$kept/base" "$work/base"
fi

# One case a line: a name and the options that make it.
cases="$work/cases"
: >"$cases"
for scenario in normal encoder-unplugged phases-swapped rotor-locked load-step; do
    for ff in ff no-ff; do
        for flash in on off; do
            opts="--scenario $scenario --flash-model $flash"
            [ "$ff" = no-ff ] && opts="$opts --no-fast-forward"
            name=$scenario-$ff-flash-$flash
            # IDENTITY_CASES (a pattern of names) narrows the check down while a change is worked on.
            [[ "$name" =~ ${IDENTITY_CASES:-.} ]] || continue
            echo "$name $opts" >>"$cases"
        done
    done
done

# Runs one build in one case, in a folder of its own, with relative paths
# only, so that what it prints names the same files for both builds.
run_case() {
    which=$1 sim=$2 name=$3
    shift 3
    dir="$work/$which/$name"
    mkdir -p "$dir"
    cd "$dir"
    status=0
    "$sim" run "$image" --out out --trace-mmio mmio.csv --trace-windows windows.csv "$@" >stdout.raw 2>stderr.raw ||
        status=$?
    echo "exit status $status" >>stdout.raw
    sed 's/wall time: [^)]*)/wall time: -/' stdout.raw >stdout.txt
    sed 's/wall time: [^)]*)/wall time: -/' stderr.raw >stderr.txt
    rm -f stdout.raw stderr.raw
}

export work image
export -f run_case
while read -r name opts; do
    [ "$have_kept" -eq 1 ] || echo "base $base $name $opts"
    echo "new $new $name $opts"
done <"$cases" | xargs -P "$jobs" -L 1 bash -c 'run_case "$@"' _
if [ -n "$kept" ] && [ "$have_kept" -eq 0 ]; then
    mkdir -p "$kept"
    rm -rf "$kept/base"
    cp -r "$work/base" "$kept/base"
    touch "$kept/complete"
fi

failed=0
while read -r name opts; do
    for f in stdout.txt stderr.txt mmio.csv windows.csv out/speed.txt out/reference.txt; do
        a="$work/base/$name/$f"
        b="$work/new/$name/$f"
        if [ ! -e "$a" ] && [ ! -e "$b" ]; then continue; fi
        if ! cmp -s "$a" "$b"; then
            echo "DIFFERS: $name: $f"
            failed=1
        fi
    done
done <"$cases"
n=$(wc -l <"$cases")
if [ "$failed" -eq 0 ]; then
    echo "identical in all $n cases"
fi
exit "$failed"
