#!/usr/bin/env bash
# Runs Corvane on a small generated scene. Usage: tools/demo.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo"
"$build/tools/make_scene" "$demo/bands" --bands 8 --width 64 --height 64
echo "== Corvane without arguments: the usage text"
"$build/driver/Corvane"
echo "== Corvane 1 4 2 on 8 generated bands"
cd "$demo"
../driver/Corvane 1 4 2 bands/*.pgm || true
