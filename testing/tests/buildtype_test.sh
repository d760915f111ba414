#!/usr/bin/env bash
# An optimised build with the tests' precompiled headers: the compiler's optimiser sees through the headers
# into inlined library code and warns where a plain build does not, so the units that met such warnings are
# built here with the compiler of this build (scripts/build-types builds every type in full).
set -uo pipefail
src=$1
cxx=$2
cc=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! CC=$cc CXX=$cxx cmake -S "$src" -B "$tmp/b" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHV_TESTS=ON \
  >"$tmp/log" 2>&1; then
  echo "FAIL: configuring a RelWithDebInfo build failed:"
  tail -n 30 "$tmp/log"
  exit 1
fi
if ! cmake --build "$tmp/b" --target platform_os hv_testing_evc >>"$tmp/log" 2>&1; then
  echo "FAIL: the RelWithDebInfo build of platform_os and hv_testing_evc failed; its first errors:"
  grep -m 20 -E "error|Error" "$tmp/log" || tail -n 30 "$tmp/log"
  exit 1
fi
echo "PASS"
