#!/usr/bin/env bash
# Holds the tracked C++ sources and headers to the checked-in .clang-format.
# Usage: tools/check-format.sh          list the files clang-format would change,
#                                       exit 1 if there is any (nothing is written)
#        tools/check-format.sh --fix    rewrite those files in place
# CLANG_FORMAT names another clang-format; the layout it gives depends on its
# version, so CI uses Debian's.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
case ${1:-} in
  "") ;;
  --fix) fix=1 ;;
  *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "check-format: $clang_format not found (Debian: clang-format)" >&2
  exit 2
fi
if [[ ! -f .clang-format ]]; then
  echo "check-format: no .clang-format in $(pwd)" >&2
  exit 2
fi

files=()
while IFS= read -r -d '' f; do
  files+=("$f")
done < <(git ls-files -z -- '*.cpp' '*.h')
if [[ ${#files[@]} -eq 0 ]]; then
  echo "check-format: git lists no *.cpp or *.h file" >&2
  exit 2
fi

# --fallback-style=none: without the project's style, format nothing rather
# than guess one.
style=(--style=file --fallback-style=none)
if [[ $fix -eq 1 ]]; then
  "$clang_format" "${style[@]}" -i -- "${files[@]}"
  echo "check-format: ran clang-format in place over ${#files[@]} files"
  exit 0
fi

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
differ=()
for f in "${files[@]}"; do
  if ! "$clang_format" "${style[@]}" -- "$f" >"$tmp"; then
    echo "check-format: $clang_format failed on $f" >&2
    exit 2
  fi
  cmp -s -- "$tmp" "$f" || differ+=("$f")
done
if [[ ${#differ[@]} -ne 0 ]]; then
  printf '%s\n' "${differ[@]}"
  echo "check-format: ${#differ[@]} of ${#files[@]} files differ from .clang-format" \
    "(make format rewrites them)" >&2
  exit 1
fi
echo "check-format: all ${#files[@]} files follow .clang-format"
