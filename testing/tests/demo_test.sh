#!/usr/bin/env bash
# The demo's failure path: a step whose program fails (the server started with a settings file that does not
# exist) names the step and what it waited for, shows its log's lines and ends the demo with a non-zero code.
set -uo pipefail
src=$1
bin=$2
fail() {
  echo "FAIL: $*"
  exit 1
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
HV_DEMO_BIN=$bin HV_DEMO_ROOT=$tmp/root HV_DEMO_BREAK=server "$src/scripts/demo" >"$tmp/out" 2>"$tmp/err"
code=$?
[ "$code" -ne 0 ] || fail "the demo passed with a broken server step"
grep -q 'demo: step "the server starts" failed: qserver ended before it registered' "$tmp/err" ||
  fail "the failure does not name the step and what it waited for: $(cat "$tmp/err")"
grep -q -- "-- $tmp/root/qserver.out (its last 40 lines)" "$tmp/err" ||
  fail "the failure does not show the server's log: $(cat "$tmp/err")"
# The server's own words on why it ended follow the heading.
sed -n "\|^-- $tmp/root/qserver.out|,\$p" "$tmp/err" | grep -q "cannot read the settings file" ||
  fail "the server's log lines do not tell why: $(cat "$tmp/err")"
grep -q "== the server starts" "$tmp/out" || fail "the step did not say what it does: $(cat "$tmp/out")"
echo "PASS"
