#!/usr/bin/env bash
# run-machine-test.sh TEST_BINARY ADMIN_BINARY: runs a test of managed instances on real machines
# (the simulator's systemd kind) in a network namespace of its own, inside a private platform
# root. When the machines cannot be had here (not root, no systemd-nspawn, the cached Debian tree
# cannot be made), the test binary still runs, with QX_MACHINE_SKIP naming the reason, so every
# test reports itself skipped with that reason instead of passing silently.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
test_bin=$1
admin_bin=$2

reason=""
if [ "$(id -u)" != 0 ]; then
  reason="machines need root (systemd-nspawn, namespaces)"
elif ! command -v systemd-nspawn >/dev/null 2>&1; then
  reason="systemd-nspawn is not installed (apt-get install systemd-container)"
elif ! command -v ssh >/dev/null 2>&1 || ! command -v ssh-keygen >/dev/null 2>&1; then
  reason="the OpenSSH client is not installed (apt-get install openssh-client)"
else
  err=$(mktemp)
  if ! tree=$("$repo/scripts/make-sim-rootfs.sh" 2>"$err"); then
    reason="the cached Debian root file system cannot be made: $(tail -n 3 "$err" | tr '\n' ' ')"
  fi
  rm -f "$err"
fi

if [ -n "$reason" ]; then
  QX_MACHINE_SKIP="$reason" exec "$test_bin" "$admin_bin"
fi
exec "$repo/scripts/run-in-netns.sh" "$repo/scripts/with-platform-root.sh" \
  --sim-arg=--instance-kind=systemd --sim-arg=--systemd-rootfs="$tree" \
  --sim-arg=--owner-deploy-id=app.me --sim-arg=--start-delay-ms=0 --sim-arg=--stop-delay-ms=0 \
  -- "$test_bin" "$admin_bin"
