#!/usr/bin/env bash
# The secrets scan searches the suite's temporary folder and nothing else: a
# test password left in a test's folder there is found, one in another
# clone's folder beside it is not, and without the suite's folder the scan
# does not run (skipped, or failed under CI) rather than search the machine's.
set -euo pipefail
SCAN=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/scan-scope.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; cat "$work/out"; exit 1; }
password=secret-a  # one the scan looks for

# A build and a source folder without logs, the suite's folder with one
# test's folder, and beside it another clone's folder with a binary.
mkdir -p "$work/build" "$work/src" "$work/suite/velmora-sync-1" "$work/velmora-clone/bin"
echo "no password here" >"$work/suite/velmora-sync-1/local.db"
echo "x${password}x" >"$work/velmora-clone/bin/sync_tests"

# scan SUITE_FOLDER TMPDIR [VAR=VALUE...]: the scan's exit status; its
# output in $work/out. An empty argument leaves the variable unset.
scan() {
  local args=(env -u CI -u VELMORA_TEST_TMP -u TMPDIR)
  [ -n "$1" ] && args+=("VELMORA_TEST_TMP=$1")
  [ -n "$2" ] && args+=("TMPDIR=$2")
  shift 2
  local rc=0
  "${args[@]}" "$@" bash "$SCAN" "$work/build" "$work/src" >"$work/out" 2>&1 || rc=$?
  echo "$rc"
}

rc=$(scan "$work/suite" "$work/suite")
[ "$rc" = 0 ] || fail "a clean suite folder failed ($rc): the clone beside it was searched?"
grep -qF "[secrets] 0 logs and 1 left-over files searched" "$work/out" || fail "not the suite's one file"
echo "ok: only the suite's folder is searched"

echo "x${password}x" >"$work/suite/velmora-sync-1/creds.json"
rc=$(scan "$work/suite" "$work/suite")
[ "$rc" = 1 ] || fail "a password in the suite's folder passed ($rc)"
grep -qxF "$work/suite/velmora-sync-1/creds.json" "$work/out" || fail "the file is not named"
grep -qF "velmora-clone" "$work/out" && fail "the clone's file is named"
echo "ok: a password in the suite's folder is found"

cases=(
  "||77|VELMORA_TEST_TMP is not set|no suite folder: skipped"
  "||1|VELMORA_TEST_TMP is not set|no suite folder under CI: failed|CI=true"
  "$work/gone|$work/gone|1|is not a folder|a suite folder that is not there: failed"
  "$work/suite|$work|1|is not VELMORA_TEST_TMP|tests writing elsewhere: failed"
)
for c in "${cases[@]}"; do
  IFS='|' read -r suite tmpdir expected message name extra <<<"$c"
  # shellcheck disable=SC2086  # extra is one VAR=VALUE or nothing
  rc=$(scan "$suite" "$tmpdir" $extra)
  [ "$rc" = "$expected" ] || fail "$name: exit $rc, not $expected"
  grep -qF "$message" "$work/out" || fail "$name: no '$message'"
  grep -qF "left-over files searched" "$work/out" && fail "$name: it searched"
  echo "ok: $name"
done
