#!/usr/bin/env bash
# run-in-netns.sh COMMAND [ARGS...]: runs COMMAND in a private network namespace whose only
# interface is its own loopback (up), so a test's fixed loopback ports never meet another's.
set -euo pipefail
if [ "${1:-}" = "--inner" ]; then
  shift
  ip link set lo up
  exec "$@"
fi
exec unshare --net -- "$0" --inner "$@"
