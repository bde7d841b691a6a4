#!/usr/bin/env bash
# Checks the host code's layout (.clang-format) and runs clang-tidy
# (.clang-tidy) over every host source a build tree compiles.
#   scripts/lint.sh BUILD JOBS           check; exit 1 on any finding
#   scripts/lint.sh --format             rewrite the files in the layout
# The firmware (firmware/) keeps its own layout and is not linted here: its
# own build holds it to -Werror.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
host_dirs=(common sim host fit tests bench fuzz)

host_sources() {
  git ls-files -- "${host_dirs[@]/%//*.h}" "${host_dirs[@]/%//*.cpp}"
}

if [ "${1:-}" = --format ]; then
  host_sources | xargs clang-format -i
  exit 0
fi

build=$1
jobs=$2
status=0

echo "lint: layout (clang-format)"
mapfile -t unformatted < <(host_sources | xargs -P "$jobs" -I{} sh -c 'clang-format --dry-run --Werror "$1" >/dev/null 2>&1 || echo "$1"' sh {} | sort)
if [ ${#unformatted[@]} -gt 0 ]; then
  printf '  %s\n' "${unformatted[@]}"
  echo "lint: these ${#unformatted[@]} files are not in the layout of .clang-format (clang-format --dry-run FILE shows where); make format rewrites them"
  status=1
fi

db=$build/compile_commands.json
if [ ! -f "$db" ]; then
  echo "lint: $db is missing; configure with the default preset (make configure) first" >&2
  exit 2
fi
# The sources the build compiles, less the firmware's (its harness builds them natively).
mapfile -t sources < <(python3 - "$db" "$root" <<'PY'
import json, os, sys
db, root = sys.argv[1], os.path.realpath(sys.argv[2])
seen = set()
for entry in json.load(open(db)):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rel.split(os.sep)[0] != "firmware" and not rel.startswith("..") and path not in seen:
        seen.add(path)
        print(path)
PY
)
echo "lint: clang-tidy over ${#sources[@]} sources ($jobs at a time)"
log=$build/clang-tidy.log
# Findings in the tree's own headers count; the firmware's headers and the
# libraries' do not.
filter="^$root/($(IFS='|'; echo "${host_dirs[*]}"))/"
if ! printf '%s\n' "${sources[@]}" |
    xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet --header-filter="$filter" >"$log" 2>&1; then
  grep -E '(warning|error):' "$log" | sort -u
  echo "lint: clang-tidy found the above (full output in $log)"
  status=1
fi
exit $status
