#!/usr/bin/env bash
# The README's picture of corvane:selectbands' dialog, taken in Debian's QGIS
# under Xvfb, with a real scene as INPUT when the data folder has it.
#   tools/qgis-screenshot.sh BUILD_DIR OUT.png
set -euo pipefail
build=$(cd "$1" && pwd) out=$2
here=$(cd "$(dirname "$0")/.." && pwd)
cube=${CORVANE_DATA_DIR:-$here/../shared}/data/salinas_a/salinas_a.raw
[[ -f $cube ]] || cube=
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
HOME=$home XDG_RUNTIME_DIR=$home/run PYTHONPATH=$build/python PYTHONDONTWRITEBYTECODE=1 \
  xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 "$here/qgis/screenshot.py" "$out" ${cube:+"$cube"}
