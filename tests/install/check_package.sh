#!/usr/bin/env bash
# Builds the Debian package from the build tree, checks what it holds and what
# it depends on, unpacks it into a scratch root (dpkg -x) and runs it from
# there: corvane-cube, a selection, the Python package and its command, a
# program built against its library, and the QGIS plugin through qgis_process
# when QGIS is installed (CORVANE_REQUIRE_QGIS=1 makes its absence a failure).
#   check_package.sh BUILD_DIR SCRATCH_DIR PYTHON CXX SOURCE_DIR
set -euo pipefail
build=$1 scratch=$2 python=$3 cxx=$4 source=$5

fail() {
  echo "check_package: $*" >&2
  exit 1
}

rm -rf "$scratch"
mkdir -p "$scratch"
if ! cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack failed"
fi
shopt -s nullglob
debs=("$scratch"/out/corvane_*.deb)
[[ ${#debs[@]} -eq 1 ]] || fail "cpack wrote ${#debs[@]} corvane_*.deb files, not one"
deb=${debs[0]}
echo "check_package: $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB"

# What it holds: paths without their leading ".".
dpkg-deb -c "$deb" | awk '{print substr($6, 2)}' | sed 's,/$,,' >"$scratch/contents"
site=/usr/lib/python3/dist-packages
plugin=/usr/share/qgis/python/plugins/corvane_qgis
expected=(/usr/bin/Corvane /usr/bin/corvane-cube /usr/include/corvane.h /usr/include/corvane_run.h
  /usr/include/mirelda.h /usr/lib/pkgconfig/corvane.pc /usr/lib/cmake/Corvane/CorvaneConfig.cmake
  /usr/share/man/man1/Corvane.1 /usr/share/man/man1/corvane-cube.1 /usr/share/man/man1/corvane-python.1
  "$plugin/__init__.py" "$plugin/metadata.txt" "$plugin/provider.py" "$plugin/algorithms.py")
for f in "$source"/python/corvane/*.py; do expected+=("$site/corvane/$(basename "$f")"); done
for f in "${expected[@]}"; do
  grep -qx -- "$f" "$scratch/contents" || fail "not in the package: $f"
done
for library in mirelda corvane corvane_run corvane_pool corvane_kernels; do
  grep -qE "^/usr/lib/(.*/)?lib$library\.a$" "$scratch/contents" || fail "not in the package: lib$library.a"
done
grep -qE "^$site/corvane/_corvane\..*\.so$" "$scratch/contents" || fail "not in the package: the module _corvane"
if grep -vE '^/usr(/|$)|^$' "$scratch/contents"; then fail "the files above lie outside /usr"; fi
if grep -E '__pycache__|\.pyc$|/tests?/' "$scratch/contents"; then fail "the files above do not belong in it"; fi

depends=$(dpkg-deb -f "$deb" Depends)
for need in 'libgdal[0-9]+' 'libstdc\+\+6' 'python3 \(>= 3\.[0-9]+\)' 'python3-numpy' 'python3-scipy'; do
  [[ $depends =~ (^|, )$need ]] || fail "Depends lacks $need: $depends"
done
[[ $(dpkg-deb -f "$deb" Architecture) == "$(dpkg --print-architecture)" ]] || fail "not for this architecture"

# Run from the scratch root.
dpkg -x "$deb" "$scratch/root"
root=$scratch/root
grep -qx 'hasProcessingProvider=yes' "$root$plugin/metadata.txt" || fail "metadata.txt declares no Processing provider"
version=$("$root/usr/bin/corvane-cube" --version)
[[ $version == *"$(dpkg-deb -f "$deb" Version)"* ]] || fail "corvane-cube --version printed: $version"

cd "$scratch"
"$python" - <<'PY'
import numpy as np
rng = np.random.default_rng(5)
y, x = np.mgrid[0:40, 0:36] / 8.0
patterns = np.stack([np.sin(x * a + y * b) for a, b in rng.uniform(0.3, 1.4, (4, 2))])
cube = np.einsum("pb,pyx->byx", rng.uniform(0.5, 2, (4, 24)), patterns + 1.5) * 400 + rng.normal(0, 2, (24, 40, 36))
cube.astype("<u2").tofile("cube.bsq")
open("cube.hdr", "w").write("ENVI\nsamples = 36\nlines = 40\nbands = 24\nheader offset = 0\n"
                            "file type = ENVI Standard\ndata type = 12\ninterleave = bsq\nbyte order = 0\n")
PY
"$root/usr/bin/corvane-cube" select cube.hdr 1 8 5 run --quiet
[[ -f run/selection.csv ]] || fail "corvane-cube select wrote no run folder"

export PYTHONPATH=$root$site PYTHONDONTWRITEBYTECODE=1 MPLBACKEND=Agg
"$python" - "$root" <<'PY'
import sys
import corvane, corvane._corvane
root = sys.argv[1]
for module in (corvane, corvane._corvane):
    assert module.__file__.startswith(root), f"{module.__name__} came from {module.__file__}, not from {root}"
selection = corvane.select_bands("cube.hdr", 5, levels_from=8)
cli = corvane.load_selection("run")
assert list(selection.bands) == list(cli.bands), (selection.bands, cli.bands)
assert corvane.write_subset("cube.hdr", "run", "subset.tif") == list(cli.bands)
print(f"check_package: corvane {corvane.__version__} from {corvane.__file__}: bands {list(selection.bands)}")
PY
"$python" -m corvane report run -o report.html >/dev/null
[[ -s report.html ]] || fail "python3 -m corvane report wrote no page"

# A program built against the packaged library alone.
flags=$(PKG_CONFIG_PATH=$root/usr/lib/pkgconfig pkg-config --cflags --libs corvane)
# shellcheck disable=SC2086
"$cxx" -std=c++20 "$source/tests/install/use_run.cpp" $flags -o use_run
./use_run run-cpp | grep -q '^valid pixels: 1199$' || fail "the program on the packaged library did not run"

# The packaged plugin, over the packaged Python package.
qgis_process=/usr/bin/qgis_process.bin
if [[ ! -x $qgis_process ]]; then
  [[ ${CORVANE_REQUIRE_QGIS:-0} != 1 ]] || fail "no $qgis_process, and CORVANE_REQUIRE_QGIS=1"
  echo "check_package: no $qgis_process: the packaged QGIS plugin is not run"
  exit 0
fi
mkdir -p qgis-home/run
chmod 700 qgis-home/run
export HOME=$scratch/qgis-home XDG_RUNTIME_DIR=$scratch/qgis-home/run QT_QPA_PLATFORM=offscreen
export QGIS_PLUGINPATH=$root/usr/share/qgis/python/plugins
"$qgis_process" plugins enable corvane_qgis >qgis.log 2>&1 || { cat qgis.log >&2; fail "cannot enable corvane_qgis"; }
if ! "$qgis_process" --json run corvane:selectbands -- INPUT="$scratch/cube.bsq" N_BANDS=5 LEVELS_FROM=8 \
    OUTPUT=qgis.tif OUTPUT_FOLDER=qgis-run >qgis.json 2>qgis.log; then
  cat qgis.json qgis.log >&2
  fail "qgis_process run corvane:selectbands failed"
fi
"$python" - <<'PY'
import json
import numpy as np
import corvane
from corvane import _corvane
bands = corvane.load_selection("run").bands
results = json.load(open("qgis.json"))["results"]
assert results["BANDS"] == ",".join(str(b + 1) for b in bands), (results, bands)
np.testing.assert_array_equal(_corvane.read_cube("qgis.tif")[0], _corvane.read_cube("cube.hdr")[0][bands])
print(f"check_package: the packaged plugin chose bands {results['BANDS']} (numbers from 1)")
PY
