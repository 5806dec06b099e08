#!/usr/bin/env bash
# Runs the libFuzzer harnesses of a fuzz build (every one, or those named)
# for SECONDS each, JOBS at a time.
#   tests/fuzz/run.sh BUILD_DIR [SECONDS] [JOBS] [HARNESS...]   e.g. pgm tif
# New inputs go to BUILD_DIR/fuzz-work/<kind>/corpus (the committed seeds in
# tests/fuzz/corpus/<kind> are only read); a failing input is kept there as
# crash-*, leak-*, timeout-* or oom-*.
# With CORVANE_PYTHON_BUILD naming a build whose python/ holds the package,
# the Python property tests run beside them at length, as one more job
# (when no harness is named, or "properties" is), with fresh examples each time.
set -uo pipefail
build=${1:?usage: run.sh BUILD_DIR [SECONDS] [JOBS] [HARNESS...]}
seconds=${2:-60}
jobs=${3:-1}
shift $(($# < 3 ? $# : 3))
here=$(cd "$(dirname "$0")" && pwd)
# Absolute, since a harness may change its working folder.
build=$(cd "$build" && pwd)
work=$build/fuzz-work
mkdir -p "$work/tmp"

harnesses=()
properties=$([ $# -eq 0 ] && echo yes)
if [ $# -gt 0 ]; then
  for kind in "$@"; do
    if [ "$kind" = properties ]; then
      properties=yes
    else
      harnesses+=("$build/tests/fuzz/fuzz_$kind")
    fi
  done
else
  for exe in "$build"/tests/fuzz/fuzz_*; do
    [ -x "$exe" ] && [ -f "$exe" ] && harnesses+=("$exe")
  done
fi
if [ ${#harnesses[@]} -eq 0 ] && [ -z "$properties" ]; then
  echo "no fuzz harness in $build/tests/fuzz" >&2
  exit 1
fi

run_one() {
  local exe=$1 kind
  kind=$(basename "$exe")
  kind=${kind#fuzz_}
  local dir=$work/$kind
  mkdir -p "$dir/corpus"
  # Inputs are written as files: keep them inside the build folder.
  TMPDIR=$work/tmp "$exe" -max_total_time="$seconds" -rss_limit_mb=1024 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" "$here/corpus/$kind" \
    >"$dir/log" 2>&1
  echo $? >"$dir/status"
}

run_properties() {
  local dir=$work/properties
  mkdir -p "$dir"
  (cd "$dir" && CORVANE_HYPOTHESIS=campaign PYTHONPATH="$python_build/python" PYTHONDONTWRITEBYTECODE=1 \
    MPLBACKEND=Agg /usr/bin/python3 -m pytest -q -p no:cacheprovider "$here/../../python/tests/test_properties.py" \
    >"$dir/log" 2>&1)
  echo $? >"$dir/status"
}

python_build=
if [ -n "$properties" ] && [ -n "${CORVANE_PYTHON_BUILD:-}" ] && [ -d "$CORVANE_PYTHON_BUILD/python/corvane" ]; then
  python_build=$(cd "$CORVANE_PYTHON_BUILD" && pwd)
fi

echo "fuzzing ${#harnesses[@]} harnesses for ${seconds} s each, $jobs at a time" \
  "${python_build:+(and the Python property tests)}"
if [ -n "$python_build" ]; then
  run_properties &
fi
for exe in "${harnesses[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_one "$exe" &
done
wait

failed=0
for exe in "${harnesses[@]}"; do
  kind=$(basename "$exe")
  kind=${kind#fuzz_}
  dir=$work/$kind
  status=$(cat "$dir/status" 2>/dev/null || echo missing)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  corpus=$(find "$dir/corpus" -type f | wc -l)
  if [ "$status" = 0 ]; then
    printf '%-12s ok      %12s executions, %6s inputs in its corpus\n' "$kind" "${runs:-?}" "$corpus"
  else
    failed=1
    printf '%-12s FAILED  (status %s), log %s\n' "$kind" "$status" "$dir/log"
    grep -E 'check failed|ERROR|SUMMARY|Test unit written' "$dir/log" | head -20
  fi
done
if [ -n "$python_build" ]; then
  if [ "$(cat "$work/properties/status" 2>/dev/null)" = 0 ]; then
    printf '%-12s ok      %s\n' properties "$(tail -1 "$work/properties/log")"
  else
    failed=1
    printf '%-12s FAILED  log %s\n' properties "$work/properties/log"
    tail -20 "$work/properties/log"
  fi
fi
exit $failed
