#!/bin/sh
# vaxo-webshell must be statically linked and its server must start and answer
# in a root that holds nothing but the executable, /dev and /proc.
set -eu
bin=$1
case "$(file -b "$bin")" in
  *"statically linked"*) ;;
  *) echo "not statically linked: $(file -b "$bin")"; exit 1 ;;
esac
case "$(ldd "$bin" 2>&1 || true)" in
  *"not a dynamic executable"*) ;;
  *) echo "ldd lists libraries: $(ldd "$bin" 2>&1)"; exit 1 ;;
esac
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null 2>&1 || ! command -v curl >/dev/null 2>&1; then
  echo "skipped: needs root, unshare and curl"; exit 77
fi
root=$(mktemp -d /tmp/qxwebshell-root-XXXXXX)
trap 'rm -rf "$root"' EXIT
cp "$bin" "$root/vaxo-webshell"
mkdir "$root/dev" "$root/proc"
# Own mount, PID and network namespaces: the fixed port is ours, and leaving the
# namespace ends the server whatever happens.
unshare --mount --pid --net --fork sh -c '
  set -eu
  mount --make-rprivate /
  mount --rbind /dev "$1/dev"
  mount -t proc proc "$1/proc"
  ip link set lo up 2>/dev/null || true
  out=$(chroot "$1" /vaxo-webshell agent version)
  [ "$out" = "vaxo-webshell-agent-v5" ] || { echo "agent: unexpected output: $out"; exit 1; }
  chroot "$1" /vaxo-webshell 2>"$1/server.log" &
  pid=$!
  # Wait for the listener (or the end of the process).
  until curl -s -o /dev/null http://127.0.0.1:8080/api/server-revision; do
    kill -0 "$pid" 2>/dev/null || { echo "server ended:"; cat "$1/server.log"; exit 1; }
  done
  rev=$(curl -s http://127.0.0.1:8080/api/server-revision)
  case "$rev" in
    "{\"server_revision\":\""*) ;;
    *) echo "unexpected revision answer: $rev"; exit 1 ;;
  esac
  # Without the instance control tool an instance route fails as the tool would.
  inst=$(curl -s -H "X-QX-USER-ID: admin" http://127.0.0.1:8080/api/instances)
  case "$inst" in
    "fork/exec /qorinit/quenlixctl: no such file or directory") ;;
    *) echo "unexpected instances answer: $inst"; exit 1 ;;
  esac
  kill -TERM "$pid"
  wait "$pid"
' sh "$root"
echo "ok: static server and agent run in an empty root"
