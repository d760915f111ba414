#!/usr/bin/env bash
# The layering check passes on the tree and fails on each planted back-include of a small tree.
set -uo pipefail
src=$1
check=$src/scripts/layers
fail() {
  echo "FAIL: $*"
  exit 1
}
"$check" "$src" || fail "the tree has a back-include"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
plant() {  # plant <file> <include line>: a tree of fine files plus the one planted line
  rm -rf "$tmp/t" && mkdir -p "$tmp/t"
  put() { mkdir -p "$tmp/t/$(dirname "$1")" && printf '%s\n' "$2" >>"$tmp/t/$1"; }
  put platform/os/src/a.cpp '#include "os/text.h"'
  put platform/quillo/src/store/a.cpp '#include "base/sql.h"'
  put platform/quillo/src/formula/a.h '#include "base/private.h"'
  put runtime/src/a.cpp '#include "os/text.h"'
  put quilloruntime/src/a.cpp '#include <quillo/nquillo.h>'
  put agent/nhvagent/tests/a_test.cpp '#include "testing/fixture.h"'
  put platform/outside/src/a.cpp '#include "hvnrt/srvrcycl.h"'
  [[ -n $1 ]] && put "$1" "$2"
  "$check" "$tmp/t" >"$tmp/out" 2>&1
}
plant "" "" || fail "a tree without back-includes: $(cat "$tmp/out")"
while IFS='|' read -r file line; do
  plant "$file" "$line" && fail "$file with $line passes"
  grep -q "^$file: " "$tmp/out" || fail "$file with $line: not named in $(cat "$tmp/out")"
done <<'CASES'
platform/os/src/b.cpp|#include "hvrt/hvrt.h"
platform/os/include/os/b.h|#include <quillo/nquillo.h>
platform/quillo/src/store/b.cpp|#include "net/net.h"
platform/quillo/src/base/b.h|  #  include "store/db.h"
runtime/src/b.cpp|#include "hvnrt/hvlib.h"
quilloruntime/src/b.cpp|#include "hvstats/hvstats.h"
platform/snmp/src/b.cpp|#include "hvAPICtr/records.h"
agent/nhvagent/src/b.cpp|#include "testing/fixture.h"
platform/quillo/src/newfolder/b.cpp|#include "store/db.h"
CASES
echo "layers: ok"
