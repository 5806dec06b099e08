#!/usr/bin/env bash
# Runs the benchmark on the generated scenes and the real scenes of the data
# folder (when present), corvane-cube select on a generated cube,
# select_bands from Python and corvane.distributed, and writes bench/RESULTS.md.
# Usage: bench/run.sh BUILD_DIR [DATA_DIR]
# DATA_DIR holds data/; by default it is the CORVANE_DATA_DIR that BUILD_DIR was
# configured with, so that the benchmark and the tests read the same scenes.
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
if [[ $# -ge 2 ]]; then
  datadir=$2
elif [[ -f $build/CMakeCache.txt ]]; then
  datadir=$(sed -n 's/^CORVANE_DATA_DIR:PATH=//p' "$build/CMakeCache.txt")
else
  datadir=$here/../../shared
fi
scenes=$build/scenes
mkdir -p "$scenes"

# scene NAME BANDS WIDTH HEIGHT: deterministic scenes from the demo generator, made once.
scene() {
  local dir=$scenes/$1
  if [[ ! -f $dir/.done ]]; then
    rm -rf "$dir"
    "$build/tools/make_scene" "$dir" --bands "$2" --width "$3" --height "$4" >/dev/null
    touch "$dir/.done"
  fi
  args+=("$1=$dir")
}
args=()
scene synthetic-200x145x145 200 145 145
scene synthetic-220x512x217 220 512 217
scene synthetic-103x610x340 103 610 340
scene synthetic-40x1000x1000 40 1000 1000
scene synthetic-800x64x64 800 64 64

shared=$datadir/data
if [[ -n $datadir && -d $shared ]]; then
  for d in "$shared"/*/bands; do
    [[ -d $d ]] && args+=("$(basename "$(dirname "$d")")=$d")
  done
fi

# The merge loop's position files go to a RAM-backed folder where there is one,
# so that the latency of a shared disk stays out of its figure.
work=$build/bench-work
if [[ -d /dev/shm && -w /dev/shm ]]; then
  work=$(mktemp -d /dev/shm/corvane-bench.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi

# select on a large generated cube, end to end, where corvane-cube is built.
section=()
if [[ -x $build/bench/select_bench ]]; then
  cube=$scenes/cube-189x1000x1000
  if [[ ! -f $cube/.done ]]; then
    rm -rf "$cube"
    mkdir -p "$cube"
    "$build/tools/make_cube" "$cube/cube" --bands 189 --width 1000 --height 1000
    touch "$cube/.done"
  fi
  # The layouts select reads, made from a 120-band cube beside it, once.
  layouts=$scenes/cube-120x1000x1000
  if [[ ! -f $layouts/.done ]]; then
    rm -rf "$layouts"
    mkdir -p "$layouts"
    "$build/tools/make_cube" "$layouts/cube" --bands 120 --width 1000 --height 1000
    touch "$layouts/.done"
  fi
  "$build/bench/select_bench" --out "$build/bench/select.md" --exe "$build/driver/corvane-cube" \
    --work "$work" --layouts "$layouts/cube.hdr" "uint16-189x1000x1000=$cube/cube.hdr"
  section=(--section "$build/bench/select.md")
fi

# select_bands from Python where the package is built, on the real scenes
# and one generated scene.
if compgen -G "$build/python/corvane/_corvane*.so" >/dev/null; then
  py_scenes=()
  for a in "${args[@]}"; do
    [[ $a == synthetic-* && $a != synthetic-200x145x145=* ]] || py_scenes+=("$a")
  done
  PYTHONPATH=$build/python /usr/bin/python3 "$here/python_bench.py" --out "$build/bench/python.md" \
    --corvane "$build/driver/Corvane" --work "$work" "${py_scenes[@]}"
  section+=(--section "$build/bench/python.md")
fi

# corvane.distributed on 1, 2 and 4 local worker processes against select_bands on as many
# threads, where the package and Dask distributed are there; its cubes are made once.
if compgen -G "$build/python/corvane/_corvane*.so" >/dev/null && [[ -x $build/tools/make_cube ]] &&
  /usr/bin/python3 -c "import distributed" 2>/dev/null; then
  PYTHONPATH=$build/python /usr/bin/python3 "$here/distributed_bench.py" --out "$build/bench/distributed.md" \
    --make-cube "$build/tools/make_cube" --work "$scenes/distributed"
  section+=(--section "$build/bench/distributed.md")
fi

"$build/bench/corvane_bench" --out "$here/RESULTS.md" --peak "$build/bench/peak_memory" \
  --work "$work" "${section[@]}" "${args[@]}"
