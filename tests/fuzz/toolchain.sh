#!/usr/bin/env bash
# Makes sure clang++ can build libFuzzer programs, installing clang and its
# fuzzer runtime from Debian's packages when it cannot.
set -euo pipefail

links_a_fuzzer() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local dir
  dir=$(mktemp -d)
  printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
    'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *, std::size_t) { return 0; }' \
    >"$dir/probe.cpp"
  local ok=0
  clang++ -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1 || ok=1
  rm -rf "$dir"
  return $ok
}

links_a_fuzzer && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "clang++ with libFuzzer is missing: install clang and libclang-rt-14-dev" >&2
  exit 1
fi
echo "Installing clang and libclang-rt-14-dev"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev
links_a_fuzzer || { echo "clang++ still cannot link a libFuzzer program" >&2; exit 1; }
