#!/usr/bin/env bash
# admin_proxy_bench.sh ADMIN_BIN [ADMIN_BIN ...]
#
# The pass-through of quenlix-admin on the simulated platform
# (scripts/with-platform-root.sh): small replies (GET /api/capabilities,
# which the admin passes to the core unchanged) at concurrency 16 from the
# core's socket directly and through each given admin build, in turns, so
# two builds are compared in one run (qx_proxy_bench --core-socket). Prints
# each build's rate and its ratio to the direct one.
# Settings: QX_PROXY_BENCH_REQUESTS (default 20000), QX_PROXY_BENCH_CONCURRENCY
# (16), QX_PROXY_BENCH_PATH (/api/capabilities). With QX_PROXY_BENCH_PERF=FILE,
# a perf profile (call graphs) of the first admin under the load is written
# to FILE before the measured run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
export QX_PLATFORM_SIM=${QX_PLATFORM_SIM:-$root/build/platform-sim/platform-sim}
bench=${QX_PROXY_BENCH_BIN:-$root/build/bench/qx_proxy_bench}
requests=${QX_PROXY_BENCH_REQUESTS:-20000}
concurrency=${QX_PROXY_BENCH_CONCURRENCY:-16}
path=${QX_PROXY_BENCH_PATH:-/api/capabilities}

if [ "${1:-}" = "--inner" ]; then
  shift
  pids=()
  fronts=()
  trap 'for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done' EXIT
  port=${QX_PROXY_BENCH_PORT:-18987}
  for admin in "$@"; do
    listen=127.0.0.1:$port
    port=$((port + 1))
    env QUENLIX_HUX_LISTEN=$listen MORVITH_APP_DEPLOY_ID=app.me QUENLIX_HUX_DISABLE_RESTORE=1 \
      QUENLIX_HUX_DISABLE_MANAGED_FEATURE_SYNC=1 QUENLIX_HUX_DISABLE_SSH_RUNTIME_REFRESH=1 "$admin" \
      >/dev/null 2>&1 &
    pids+=($!)
    fronts+=(--front "$listen")
    for _ in $(seq 600); do
      curl -fsS -o /dev/null "http://$listen$path" 2>/dev/null && break
      sleep 0.05
    done
  done
  if [ -n "${QX_PROXY_BENCH_PERF:-}" ]; then
    perf record -F 2000 -g -o "$QX_PROXY_BENCH_PERF" -p "${pids[0]}" >/dev/null 2>&1 &
    perf_pid=$!
    sleep 1
    "$bench" --core-socket "$QX_PLATFORM_SOCKET" "${fronts[0]}" "${fronts[1]}" --path "$path" \
      --requests "$requests" --concurrency "$concurrency" --rounds 1 >/dev/null
    kill -INT $perf_pid
    wait $perf_pid || true
  fi
  "$bench" --core-socket "$QX_PLATFORM_SOCKET" "${fronts[@]}" --path "$path" --requests "$requests" \
    --concurrency "$concurrency" --rounds 5
  echo "load average $(cut -d' ' -f1 /proc/loadavg)"
  exit 0
fi

[ $# -ge 1 ] || { echo "usage: $0 ADMIN_BIN [ADMIN_BIN ...]" >&2; exit 2; }
admins=()
for a in "$@"; do admins+=("$(realpath "$a")"); done
export QX_PLATFORM_SYSAPI=none
export QX_PLATFORM_SIM_LOG=${QX_PLATFORM_SIM_LOG:-/dev/null}
"$root/scripts/with-platform-root.sh" -- "$here/admin_proxy_bench.sh" --inner "${admins[@]}"
