#!/usr/bin/env bash
# Runs each fuzz target of a build tree made with the fuzz preset.
#   scripts/fuzz.sh BUILD SECONDS
# SECONDS > 0: fuzzes each target that long from its seeds (fuzz/corpus/NAME/,
# with the built image and the example motor file added); the inputs it keeps
# go to BUILD/corpus/NAME/, a crash, leak, time-out or memory blow-up to
# BUILD/findings/NAME/. SECONDS = 0: runs every seed once, a quick check that
# the targets work. Exits 1 if any target found something.
set -euo pipefail
shopt -s nullglob

build=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
targets=(elf_image motor_file run_log line_framer exchange)

# Seeds that are part of the build or the tree elsewhere, not copied into it.
extra_seeds() {
  case $1 in
    elf_image) echo "$build/firmware/speedlab.elf" ;;
    motor_file) echo "$root/sim/plant/default-motor.toml" ;;
  esac
}

status=0
for t in "${targets[@]}"; do
  exe=$build/fuzz/fuzz_$t
  work=$build/corpus/$t
  findings=$build/findings/$t
  log=$build/fuzz-$t.log
  mkdir -p "$work" "$findings"
  for extra in $(extra_seeds "$t"); do
    if [ -f "$extra" ]; then cp "$extra" "$work/"; fi
  done
  # Ten seconds for one input, 2 GB of memory: beyond that a motor file, a
  # capture or an image is making the tools hang or blow up, which is a
  # finding too.
  limits=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$findings/")
  if [ "$seconds" -eq 0 ]; then
    if "$exe" "${limits[@]}" "$root/fuzz/corpus/$t"/* "$work"/* >"$log" 2>&1; then
      echo "fuzz_$t: every seed ran clean"
    else
      tail -n 30 "$log"; echo "fuzz_$t: a seed failed (log: $log)"; status=1
    fi
    continue
  fi
  if "$exe" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
       "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$t: $runs inputs in ${seconds} s ($((runs / seconds))/s), nothing found; corpus $(ls "$work" | wc -l) inputs"
  else
    tail -n 40 "$log"; echo "fuzz_$t: FOUND something: $(ls -t "$findings" | head -n 1) in $findings (log: $log)"; status=1
  fi
done
exit $status
