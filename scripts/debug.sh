#!/usr/bin/env bash
# make debug: the image on the simulated board, halted at its reset vector,
# with gdb-multiarch connected and the image's symbols loaded. Options for
# the simulator follow the image (make debug SIM_ARGS="--pty").
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: scripts/debug.sh SIMULATOR IMAGE [SIMULATOR-OPTIONS...]" >&2
  exit 2
fi
sim=$1
image=$2
shift 2
command -v gdb-multiarch >/dev/null || { echo "debug: gdb-multiarch is missing; run scripts/install-deps.sh" >&2; exit 1; }

log=$(mktemp "${TMPDIR:-/tmp}/speedlab-debug.XXXXXX")
# A session of its own: Ctrl-C in GDB interrupts the firmware (GDB sends it
# on), not the simulator.
setsid "$sim" run "$image" --gdb 0 "$@" >"$log" 2>&1 &
pid=$!
cleanup() {
  if kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  rm -f "$log"
}
trap cleanup EXIT

port=
for _ in $(seq 100); do
  port=$(sed -n 's/^gdb: listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$log")
  [ -n "$port" ] && break
  if ! kill -0 "$pid" 2>/dev/null; then
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "debug: the simulator offered no port within 10 s:" >&2
  cat "$log" >&2
  exit 1
fi
pty=$(grep -m1 '^/dev/' "$log" || true)
[ -n "$pty" ] && echo "debug: the board's serial line is on $pty"

gdb-multiarch -q -ex "target remote 127.0.0.1:$port" "$image" || true

# Quitting GDB ends the run; after a detach it goes on to its end.
for _ in $(seq 600); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "debug: the simulator was still waiting for a debugger after GDB left; stopped" >&2
fi
cat "$log"
