#!/usr/bin/env bash
# Generates a small synthetic scene (48 bands of 64 x 64) and selects 5 of its
# bands once with each method. Usage: tools/demo.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo"
"$build/tools/make_scene" "$demo/bands" --bands 48 --width 64 --height 64
cd "$demo"
for method in 1 2; do
  extension=$([ "$method" = 1 ] && echo fenmar || echo fendor)
  echo "== Corvane $method 8 5 bands/band_001.pgm ... bands/band_048.pgm"
  "$build/driver/Corvane" "$method" 8 5 bands/*.pgm
  echo "-- files written: $(ls clusters_posi_*."$extension" | wc -l) position files," \
    "$(ls clusters_name_*."$extension" | wc -l) name files (levels 8 down to 5)"
  echo "-- clusters_posi_05outof48.$extension: $(paste -sd ' ' "clusters_posi_05outof48.$extension")"
  echo
done
