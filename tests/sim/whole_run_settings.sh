#!/usr/bin/env bash
# whole_run_settings.sh <run-system.sh> <build-dir>, in a network namespace of its own (the
# run's fixed ports): starts the whole run, changes a web terminal setting, stops it; starts it
# again and expects the default back. What the host holds afterwards is the caller's to check.
set -uo pipefail
run_system=$1
build=$2
bad=0
fail() {
  echo "FAIL: $*" >&2
  bad=1
}
[ -x "$(find "$build" -maxdepth 3 -type f -name vaxo-webshell -perm -u+x | head -n 1)" ] ||
  { echo "vaxo-webshell is not built in $build" >&2; exit 1; }

settings=http://127.0.0.1:8080/api/settings
pid=""
stop_run() {
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
}
trap stop_run EXIT

# start_run LOG: the whole run in the background, until the web terminal answers (or it ended).
start_run() {
  QX_RUN_INSTANCE_KIND=sandbox QX_RUN_SIM_ARGS='--init-delay-ms=0 --start-delay-ms=0 --stop-delay-ms=0' \
    "$run_system" "$build" >"$1" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    curl -sf -o /dev/null "$settings" && return 0
    sleep 0.1
  done
  echo "the run ended before the web terminal answered:" >&2
  tail -n 30 "$1" >&2
  return 1
}
scrollback() { curl -sf "$settings" | python3 -c 'import json,sys; print(json.load(sys.stdin)["terminal_scrollback"])'; }

log=$(mktemp /tmp/whole-run-settings.XXXXXX)
start_run "$log" || exit 1
first=$(scrollback)
[ -n "$first" ] || fail "no settings in the first run"
changed=$((first + 1234))
code=$(curl -s -o /dev/null -w '%{http_code}' -X PUT -H 'Content-Type: application/json' \
  --data-binary "{\"terminal_scrollback\": $changed}" "$settings")
[ "$code" = 200 ] || fail "PUT /api/settings answered $code"
[ "$(scrollback)" = "$changed" ] || fail "the change did not take"
stop_run

start_run "$log" || exit 1
second=$(scrollback)
[ "$second" = "$first" ] || fail "the second run shows the first run's setting: $second (default $first)"
stop_run
rm -f "$log"
exit $bad
