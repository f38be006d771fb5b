#!/usr/bin/env bash
# scripts/check-layers passes on the tree as it is, and fails, naming the file
# and the line, on a copy with an include planted that points up a layer or
# across to another screen's folder.
set -euo pipefail
SOURCE_DIR=$1
CHECK="$SOURCE_DIR/scripts/check-layers"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

bash "$CHECK" "$SOURCE_DIR/src" >"$work/out" 2>&1 || { cat "$work/out"; fail "the tree itself does not pass"; }

cases=(
  "store/records.cpp|#include \"sync/engine.h\"|store includes sync, a layer above it"
  "ui/theme.cpp|  #  include \"entry/estimate_entry.h\"|ui includes entry, a layer above it"
  "documents/lines.h|#include \"ui/theme.h\"|documents includes ui, a layer above it"
  "master/master_data.cpp|#include \"backoffice/doc_list_data.h\"|master includes backoffice, another screen's folder"
  "output/print.cpp|#include \"shell/app.h\"|output includes shell, a layer above it"
  "sync/engine.cpp|#include <documents/doc_store.h>|sync includes documents, a layer above it"
  "entry/register.cpp|#include \"../backoffice/register.h\"|include climbs out of its folder"
)
for c in "${cases[@]}"; do
  IFS='|' read -r file line expected <<<"$c"
  rm -rf "$work/src"
  cp -r "$SOURCE_DIR/src" "$work/src"
  echo "$line" >>"$work/src/$file"
  n=$(wc -l <"$work/src/$file")
  if bash "$CHECK" "$work/src" >"$work/out" 2>&1; then
    cat "$work/out"
    fail "planted '$line' in $file passed"
  fi
  grep -qF "$work/src/$file:$n: $expected" "$work/out" || { cat "$work/out"; fail "no line naming $file:$n ($expected)"; }
  echo "ok: $file:$n $expected"
done

# A downward include and one beside the file pass.
rm -rf "$work/src"
cp -r "$SOURCE_DIR/src" "$work/src"
echo '#include "store/db.h"' >>"$work/src/ui/theme.cpp"
echo '#include "doc_list_data.h"' >>"$work/src/backoffice/doc_list_screen.cpp"
bash "$CHECK" "$work/src" >"$work/out" 2>&1 || { cat "$work/out"; fail "a downward include was refused"; }
echo "ok: downward includes pass"
