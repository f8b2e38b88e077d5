#!/usr/bin/env bash
# The quenlix-admin executable on the platform simulator (run inside
# scripts/with-platform-root.sh): start-up, the page, the pass-through, the
# daemon mode's clean stop, and a core without the stream protocol.
# Usage: binary_e2e.sh QUENLIX_ADMIN http|daemon|no-yamux
set -euo pipefail

ADMIN=$1
CASE=$2
SOCK=${QX_PLATFORM_SOCKET:-/qorapp/run/sys/quenlix-core.sock}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

fail() {
  echo "FAIL: $*" >&2
  [ -f "$WORK/admin.log" ] && sed 's/^/  admin: /' "$WORK/admin.log" >&2
  exit 1
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

sim() { curl -sS --unix-socket "$SOCK" "http://sim$1" "${@:2}"; }

case "$CASE" in
http)
  PORT=$(free_port)
  QUENLIX_HUX_LISTEN=127.0.0.1:$PORT QUENLIX_HUX_DISABLE_RESTORE=1 "$ADMIN" >"$WORK/admin.log" 2>&1 &
  PID=$!
  BASE=http://127.0.0.1:$PORT
  for _ in $(seq 1 300); do
    curl -s -o /dev/null "$BASE/" && break
    kill -0 "$PID" 2>/dev/null || fail "quenlix-admin ended before serving"
    sleep 0.1
  done

  [ -d /qorapp/run/vostrel ] || fail "/qorapp/run/vostrel was not created"

  page=$(curl -sS -H 'X-QX-USER-ID: e2e-user' "$BASE/")
  grep -Eq 'home\.js\?v=[0-9a-f]{16}"' <<<"$page" || fail "page has no versioned script: $page"
  grep -q 'data-user="e2e-user"' <<<"$page" || fail "page lacks the user"

  caps=$(curl -sS "$BASE/api/capabilities")
  grep -q 'yamux-v1' <<<"$caps" || fail "capabilities did not pass through: $caps"

  sim /sim/requests/clear -X POST >/dev/null
  curl -sS -o /dev/null "$BASE/api/start?name=x"
  curl -sS -o /dev/null -X POST -d '{}' "$BASE/api/list"
  log=$(sim /sim/requests)
  seen() {
    python3 -c 'import json,sys; rs=json.loads(sys.argv[1]); sys.exit(0 if any(r["method"]==sys.argv[2] and r["target"]==sys.argv[3] for r in rs) else 1)' \
      "$log" "$1" "$2"
  }
  seen GET "/api/start?name=x" || fail "GET /api/start not passed through: $log"
  seen POST /api/list || fail "POST /api/list not passed through: $log"

  redirect=$(curl -sS -o /dev/null -w '%{http_code} %{redirect_url}' "$BASE/api?x=1")
  [ "$redirect" = "301 $BASE/api/" ] || fail "/api answered $redirect"

  kill "$PID"
  wait "$PID" 2>/dev/null || true
  ;;

daemon)
  QUENLIX_HUX_MODE=' ssh-forward-daemon ' "$ADMIN" >"$WORK/admin.log" 2>&1 &
  PID=$!
  # The daemon takes SIGTERM once it has installed its handler (caught mask) -- of the
  # program itself: before its exec the forked shell shows the shell's own handlers.
  while :; do
    cgt=0
    [ "$(readlink "/proc/$PID/exe" 2>/dev/null)" = "$(readlink -f "$ADMIN")" ] &&
      cgt=$(awk '/^SigCgt:/ {print $2}' "/proc/$PID/status" 2>/dev/null || echo 0)
    (( (16#${cgt:-0} & 0x4002) == 0x4002 )) && break
    kill -0 "$PID" 2>/dev/null || fail "daemon ended before waiting"
    sleep 0.1
  done
  kill -TERM "$PID"
  set +e
  wait "$PID"
  rc=$?
  set -e
  [ "$rc" = 0 ] || fail "daemon exited with $rc after SIGTERM"
  ;;

no-yamux)
  PORT=$(free_port)
  set +e
  QUENLIX_HUX_LISTEN=127.0.0.1:$PORT QUENLIX_HUX_DISABLE_RESTORE=1 "$ADMIN" >"$WORK/admin.log" 2>&1
  rc=$?
  set -e
  [ "$rc" != 0 ] || fail "quenlix-admin started without the stream protocol"
  grep -qx 'init stream protocol capabilities: core stream protocol yamux-v1 unsupported' "$WORK/admin.log" ||
    fail "unexpected error text"
  ;;

*)
  fail "unknown case $CASE"
  ;;
esac
echo "ok: $CASE"
