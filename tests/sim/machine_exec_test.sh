#!/usr/bin/env bash
# machine_exec_test.sh PLATFORM_SIM: the simulated instance control tool on the simulator's
# systemd kind (Debian trees booted with systemd-nspawn). Its commands must run in the same
# booted machine as the simulator's own streams (its systemd, tree and network), only once the
# machine has finished booting, and a server a command starts must stay up and be reachable in
# the instance's network, as the run command's example page needs. Exits 77 (skipped) where
# machines cannot be had (not root, no systemd-nspawn, no cached Debian tree).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

if [ "${1:-}" != --inside ]; then
  sim=$1
  [ "$(id -u)" = 0 ] || { echo "SKIP: machines need root"; exit 77; }
  command -v systemd-nspawn >/dev/null || { echo "SKIP: systemd-nspawn is not installed"; exit 77; }
  err=$(mktemp)
  if ! tree=$("$repo/scripts/make-sim-rootfs.sh" 2>"$err"); then
    echo "SKIP: the cached Debian tree cannot be made: $(tail -n 3 "$err" | tr '\n' ' ')"
    rm -f "$err"
    exit 77
  fi
  rm -f "$err"
  QX_PLATFORM_SIM=$sim exec "$repo/scripts/run-in-netns.sh" "$repo/scripts/with-platform-root.sh" \
    --seed "$repo/platform-sim/fixtures/example-instances.json" \
    --sim-arg=--instance-kind=systemd --sim-arg=--systemd-rootfs="$tree" \
    -- "$0" --inside
fi

ctl=/qorinit/quenlixctl
sel=devbox@quenlix-admin-dev
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d /tmp/qx-machine-exec-XXXXXX)
server=""
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
[ -x "$ctl" ] || fail "$ctl is not installed"

# The first command of a fresh machine finds it booted: systemd has finished starting (so it
# no longer mounts or cleans /tmp under the command), and it is the machine's own init.
state=$($ctl exec "$sel" systemctl is-system-running || true)
case "$state" in running | degraded) ;; *) fail "first command saw the system $state" ;; esac
[ "$($ctl exec "$sel" cat /proc/1/comm)" = systemd ] || fail "command not in the machine: pid 1 is $($ctl exec "$sel" cat /proc/1/comm)"
# The instance's login user is there, as in its image (the web terminal's shell runs as it).
$ctl exec "$sel" id -u admin >/dev/null || fail "login user admin missing in the machine"
# With its home directory, as an account made with one: an SSH login starts there.
home_of=$($ctl exec "$sel" sh -c 'd=$(getent passwd admin | cut -d: -f6); stat -c "%n %U %F" "$d" && ls -A "$d"' 2>&1 | tr '\n' ' ' || true)
case "$home_of" in
  "/home/admin admin directory "*.bashrc*) ;;
  *) fail "login user's home missing or not the user's: $home_of" ;;
esac
# The instance's own tree, as the platform holds it.
$ctl exec "$sel" sh -c 'echo probe > /root/qx-probe'
[ "$(cat /qorapp/var/quenlix/rootfs/devbox/root/qx-probe)" = probe ] || fail "write did not reach the instance's tree"

# Input through byte for byte, error apart, the program's exit status; no input without -i.
. "$here/exec_io_checks.sh"
check_exec_io "$ctl" "$sel" "$work" 262144

# A page served by a command that runs on (input /dev/null, as the run command starts it):
# it stays up and answers in the instance's network, where the simulator's streams dial.
$ctl exec "$sel" /bin/sh -c 'mkdir -p /tmp/qx-page && echo "page of the instance" >/tmp/qx-page/index.html &&
  exec python3 -m http.server 8000 --bind 127.0.0.1 --directory /tmp/qx-page' </dev/null >"$work/server.log" 2>&1 &
server=$!
leader=$(curl -sf --unix-socket /qorapp/run/sys/quenlix-core.sock -X POST -d '{"instance":"devbox"}' \
  http://platform-sim/sim/exec-place | python3 -c 'import json,sys; print(json.load(sys.stdin)["leader"])')
# Until it answers somewhere: inside the instance, or (wrongly) on the platform's own network.
got="" outside=""
while kill -0 "$server" 2>/dev/null; do
  got=$(nsenter -t "$leader" -n curl -sf --max-time 5 http://127.0.0.1:8000/ || true)
  outside=$(curl -sf --max-time 5 http://127.0.0.1:8000/ || true)
  [ -z "$got$outside" ] || break
  sleep 0.2
done
[ -z "$outside" ] || fail "page served outside the instance"
[ "$got" = "page of the instance" ] || fail "page not served in the instance (server ended: $(cat "$work/server.log"))"
kill -0 "$server" 2>/dev/null || fail "the serving command ended"

# Adding the login user never writes through a link of the instance's tree: the tree is the
# instance's own, the simulator's writes must stay in it.
decoy=$work/decoy-passwd
echo "root:x:0:0::/root:/bin/sh" >"$decoy"
cp "$decoy" "$work/decoy-before"
mkdir -p /qorapp/var/platform-sim/machines/notes-db/etc
ln -s "$decoy" /qorapp/var/platform-sim/machines/notes-db/etc/passwd
$ctl exec notes-db@demo.notes-app true >/dev/null 2>&1 || true
cmp -s "$decoy" "$work/decoy-before" || fail "the login user was written through a link: $(cat "$decoy")"
# Nor its home: a tree whose /home is a link gets no home made through it.
mkdir -p "$work/decoy-home"
created=$(curl -s -o /dev/null -w '%{http_code}' --unix-socket /qorapp/run/sys/quenlix-core.sock \
  --data-binary '{"name":"homelink","username":"admin","rootfs_dest_dir":"/qorapp/var/quenlix/rootfs/homelink"}' \
  http://core/api/create)
[ "$created" = 200 ] || fail "create of homelink answered $created"
rm -rf /qorapp/var/quenlix/rootfs/homelink/home
ln -s "$work/decoy-home" /qorapp/var/quenlix/rootfs/homelink/home
$ctl exec homelink@quenlix-admin-dev true >/dev/null 2>&1 || true
[ -z "$(ls -A "$work/decoy-home")" ] || fail "the login user's home was made through a link: $(ls -A "$work/decoy-home")"
echo "machine exec: ok"
