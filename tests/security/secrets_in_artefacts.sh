#!/usr/bin/env bash
# Runs after every other test: no password the suite signs in with, and no
# session token, may appear in what the suite leaves behind: the test logs,
# the fuzz logs, and every file of the temporary folders tests left (local
# databases, creds.json, the service's databases, PDF and log files).
# Arguments: the build folder, the source folder.
# The temporary folders are searched in the suite's own folder only,
# VELMORA_TEST_TMP, which scripts/test makes and also exports as TMPDIR:
# the machine's holds other builds' and clones' folders, whose binaries
# carry the same passwords. Without it the scan fails under CI and is
# skipped elsewhere (exit 77), as the PostgreSQL tests are.
set -uo pipefail
BUILD=$1
SRC=$2
FUZZ="$SRC/build-fuzz"
TMP=${VELMORA_TEST_TMP:-}
if [ -z "$TMP" ]; then
  echo "[secrets] VELMORA_TEST_TMP is not set: run the tests through scripts/test," \
       "which gives them a temporary folder of their own to search" >&2
  [ "${CI:-}" = "true" ] && exit 1
  exit 77
fi
if [ ! -d "$TMP" ]; then
  echo "[secrets] VELMORA_TEST_TMP ($TMP) is not a folder" >&2
  exit 1
fi
if [ "${TMPDIR:-}" != "$TMP" ]; then
  echo "[secrets] TMPDIR (${TMPDIR:-unset}) is not VELMORA_TEST_TMP ($TMP):" \
       "the tests' folders are elsewhere and would not be searched" >&2
  exit 1
fi

# Passwords used by the tests (short or common words left out: they would
# match ordinary text).
SECRETS=(secret-a secret-b secret1 pw-123 secret-s secret-1 secret-2 secret-3 pass123
         very-secret-pw master-pass shop-pass)

logs=()
for f in "$BUILD"/Testing/Temporary/LastTest.log*; do [ -f "$f" ] && logs+=("$f"); done
for f in "$FUZZ"/fuzz_*.log; do [ -f "$f" ] && logs+=("$f"); done
files=()
while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$TMP" -maxdepth 4 -path "$TMP/velmora-*" -type f -size -64M -print0 2>/dev/null)

status=0
if [ ${#logs[@]} -gt 0 ] || [ ${#files[@]} -gt 0 ]; then
  # Files of tests still running elsewhere may vanish meanwhile: only the
  # names grep prints count.
  hits=$(grep -a -l -F $(printf -- '-e %s ' "${SECRETS[@]}") "${logs[@]}" "${files[@]}" 2>/dev/null)
  if [ -n "$hits" ]; then
    echo "a test password appears in:"; echo "$hits"; status=1
  fi
fi
# A session token is 64 hexadecimal digits; creds.json keeps it by design,
# a log never.
if [ ${#logs[@]} -gt 0 ]; then
  hits=$(grep -a -n -E '(^|[^0-9a-f])[0-9a-f]{64}([^0-9a-f]|$)' "${logs[@]}" 2>/dev/null | head -5)
  if [ -n "$hits" ]; then
    echo "a token-like value appears in a log:"; echo "$hits"; status=1
  fi
fi
echo "[secrets] ${#logs[@]} logs and ${#files[@]} left-over files searched"
exit $status
