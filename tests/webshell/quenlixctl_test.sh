#!/usr/bin/env bash
# The simulated instance control tool at /qorinit/quenlixctl, inside a private
# platform root seeded with the example instances (run through
# scripts/with-platform-root.sh).
set -euo pipefail
ctl=/qorinit/quenlixctl
sel=devbox@quenlix-admin-dev
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d /tmp/qxctl-test-XXXXXX)
trap 'rm -rf "$work"' EXIT

[ -x "$ctl" ] || fail "$ctl is not installed"

# ps: the rows of the simulator's instances with exactly the four keys.
want='[{"name":"devbox","owner_deploy_id":"quenlix-admin-dev","status":"running","username":"admin"},{"name":"archlab","owner_deploy_id":"quenlix-admin-dev","status":"stopped","username":"admin"},{"name":"notes-db","owner_deploy_id":"demo.notes-app","status":"running","username":"admin"}]'
[ "$($ctl ps)" = "$want" ] || fail "ps: $($ctl ps)"
info=$(QX_SIM_ADMIN_BASE_URL=http://a.example:1/ QX_SIM_ADMIN_DEPLOY_ID=adm $ctl system admin-info --json)
[ "$info" = '{"deploy_id":"adm","domain":"localhost","base_url":"http://a.example:1/"}' ] || fail "admin-info: $info"

# exec -i: input through byte for byte, output and error apart, the exit status the program's;
# without -i the program reads an empty input.
. "$(cd "$(dirname "$0")/../sim" && pwd)/exec_io_checks.sh"
check_exec_io "$ctl" "$sel" "$work" 1048576

# Output is passed while the program runs: it answers before its input ends.
mkfifo "$work/to" "$work/from"
$ctl exec -i "$sel" sh -c 'echo ready; read -r line; echo "got $line"' <"$work/to" >"$work/from" &
tool=$!
exec 3>"$work/to" 4<"$work/from"
read -r first <&4
[ "$first" = ready ] || fail "first line: $first"
echo hello >&3
exec 3>&-
read -r second <&4
exec 4<&-
wait "$tool"
[ "$second" = "got hello" ] || fail "second line: $second"

# Refusals: exit status 1 and a line of the tool's own.
for case in "nope@quenlix-admin-dev|instance not found: nope@quenlix-admin-dev" \
            "archlab@quenlix-admin-dev|instance archlab is not running (stopped)"; do
  s=${case%%|*} msg=${case#*|}
  rc=0
  out=$($ctl exec "$s" true 2>&1) || rc=$?
  [ "$rc" = 1 ] && [ "$out" = "quenlixctl: $msg" ] || fail "$s: $rc $out"
done

# The instance's own writable parts; the host's files are untouched.
$ctl exec "$sel" sh -c 'echo probe > /etc/qx-sandbox-probe; echo probe > /tmp/qx-sandbox-probe'
[ ! -e /etc/qx-sandbox-probe ] && [ ! -e /tmp/qx-sandbox-probe ] || fail "a write reached the host"
[ "$($ctl exec "$sel" cat /etc/qx-sandbox-probe)" = probe ] || fail "instance lost its /etc write"
rc=0
$ctl exec notes-db@demo.notes-app cat /etc/qx-sandbox-probe >/dev/null 2>&1 || rc=$?
[ "$rc" != 0 ] || fail "another instance sees the write"
# Its login user is in its own user database.
$ctl exec "$sel" getent passwd admin | grep -q '^admin:' || fail "login user missing"

# A process left running by one command lives on in the instance's PID
# namespace, seen by the next command and not by another instance.
$ctl exec "$sel" sh -c 'setsid sleep 100000 </dev/null >/dev/null 2>&1 &'
$ctl exec "$sel" ps -e -o args | grep -qx 'sleep 100000' || fail "daemon did not live on"
if $ctl exec notes-db@demo.notes-app ps -e -o args | grep -qx 'sleep 100000'; then
  fail "another instance sees the daemon"
fi
echo ok
