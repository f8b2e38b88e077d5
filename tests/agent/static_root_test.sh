#!/bin/sh
# The agent executable must be statically linked and run in a root that holds
# nothing but itself, /dev and /proc.
set -eu
bin=$1
case "$(file -b "$bin")" in
  *"statically linked"*) ;;
  *) echo "not statically linked: $(file -b "$bin")"; exit 1 ;;
esac
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null 2>&1; then
  echo "skipped: needs root and unshare"; exit 77
fi
root=$(mktemp -d /tmp/qxagent-root-XXXXXX)
trap 'rm -rf "$root"' EXIT
cp "$bin" "$root/vaxo-webshell"
mkdir "$root/dev" "$root/proc"
out=$(unshare --mount --fork sh -c '
  set -e
  mount --make-rprivate /
  mount --rbind /dev "$1/dev"
  mount -t proc proc "$1/proc"
  chroot "$1" /vaxo-webshell agent version
' sh "$root")
if [ "$out" != "vaxo-webshell-agent-v5" ]; then
  echo "unexpected output: $out"; exit 1
fi
echo "ok: $out"
