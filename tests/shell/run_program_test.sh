#!/usr/bin/env bash
# scripts/run-program keeps the stand-in service up while a program it
# started runs, also one that LOGOUT started again as a detached process,
# and stops it when the last one ends. Stand-ins for both executables: the
# "service" answers on its port, the first "program" starts its successor
# the way a restart does (detached, its id into program.pid) and ends.
set -euo pipefail
ROOT=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/bin" "$WORK/home"

cat >"$WORK/bin/velmora-cloud" <<'EOT'
#!/usr/bin/env bash
while [ $# -gt 0 ]; do [ "$1" = --port ] && PORT=$2; shift; done
exec python3 -m http.server "$PORT" --bind 127.0.0.1 >/dev/null 2>&1
EOT

cat >"$WORK/bin/VelmoraDesktop" <<'EOT'
#!/usr/bin/env bash
DATA="${APPDATA:-$HOME}/VelmoraDesktop"
mkdir -p "$DATA"
# Replaced whole, as the program does: a reader never sees it half written.
write_pid() { echo "$1" >"$DATA/program.pid.new" && mv -f "$DATA/program.pid.new" "$DATA/program.pid"; }
write_pid $$
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$VELMORA_CLOUD_PORT") 2>/dev/null; }
if [ "${1:-}" != again ]; then
  bash "$0" again </dev/null >/dev/null 2>&1 &
  write_pid $!
  exit 0
fi
# The restarted one: the service must outlive the first process.
sleep 2
if port_open; then echo up >"$HOME/seen"; else echo down >"$HOME/seen"; fi
EOT
chmod +x "$WORK/bin/velmora-cloud" "$WORK/bin/VelmoraDesktop"

PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
HOME="$WORK/home" APPDATA="" DISPLAY=:none VELMORA_BUILD_DIR="$WORK" VELMORA_CLOUD_PORT=$PORT \
  timeout 60 bash "$ROOT/scripts/run-program" >"$WORK/out" 2>&1 || { cat "$WORK/out"; exit 1; }

seen=$(cat "$WORK/home/seen" 2>/dev/null || echo "nothing")
if [ "$seen" != up ]; then
  echo "FAIL: the restarted program found the service $seen"
  cat "$WORK/out"
  exit 1
fi
if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
  echo "FAIL: the service still answers after the last program ended"
  exit 1
fi
echo "run-program: the service lived as long as the restarted program"

# The real program writes its id there at start (it waits at the sign-in).
if [ -n "${2:-}" ] && [ -x "$2/VelmoraDesktop" ]; then
  mkdir -p "$WORK/real"
  APPDATA="$WORK/real" LOCALAPPDATA="$WORK/real" HOME="$WORK/real" QT_QPA_PLATFORM=offscreen \
    VELMORA_API_BASE=http://127.0.0.1:9 "$2/VelmoraDesktop" >"$WORK/real.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 300); do [ -s "$WORK/real/VelmoraDesktop/program.pid" ] && break; sleep 0.1; done
  written=$(cat "$WORK/real/VelmoraDesktop/program.pid" 2>/dev/null || echo none)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ "$written" != "$pid" ]; then
    echo "FAIL: the program wrote '$written' to program.pid, not its id $pid"
    cat "$WORK/real.log"
    exit 1
  fi
  echo "VelmoraDesktop wrote its process id to program.pid"
fi
