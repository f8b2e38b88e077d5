#!/usr/bin/env bash
# run-in-netns.sh COMMAND [ARGS...]: runs COMMAND in a private network namespace whose only
# interface is its own loopback (up), so a test's fixed loopback ports never meet another's.
set -euo pipefail
if [ "${1:-}" = "--inner" ]; then
  shift
  ip link set lo up
  # The fixed ports tests and benchmarks bind lie in the ephemeral range: keep outgoing
  # connections (and their TIME_WAIT remains) off them, or a bind fails one run in a hundred.
  echo 34800-35000,40000-42999,50000,53444,60000 >/proc/sys/net/ipv4/ip_local_reserved_ports
  exec "$@"
fi
exec unshare --net -- "$0" --inner "$@"
