#!/usr/bin/env bash
# admin_list_bench.sh ADMIN_BIN [N] [REQUESTS] [BODY_OUT]
#
# GET /api/list through quenlix-admin against the same list read from the
# core directly, on the simulated platform (scripts/with-platform-root.sh):
# N instances in the core (default 100), half of them with a stored state.
# Prints median and mean times of both and their ratio (admin/core). With
# BODY_OUT, the admin's reply body is written there (to compare replies of
# two builds byte for byte). With QX_LIST_BENCH_PERF=FILE, a perf profile
# (call graphs) of the admin answering lists is written to FILE (QX_LIST_BENCH_PERF_REQS of them,
# default 200, sampled at QX_LIST_BENCH_PERF_FREQ Hz, default 1000). The admin's CPU time per
# timed request is printed too (from /proc), and with perf its instructions per request
# (independent of the machine's load and clock). With QX_LIST_BENCH_CALLGRIND=FILE, the admin
# runs under callgrind instead and REQUESTS lists are counted into FILE (no timing). With
# QX_LIST_BENCH_PROVIDERS=DIR, DIR is the web-shell provider descriptor tree and the simulated
# system API runs, so every list also reads the provider catalogue (once per request).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
export QX_PLATFORM_SIM=${QX_PLATFORM_SIM:-$root/build/platform-sim/platform-sim}

if [ "${1:-}" = "--inner" ]; then
  shift
  admin=$1 n=$2 requests=$3 body_out=$4
  listen=127.0.0.1:${QX_LIST_BENCH_PORT:-18977}
  for i in $(seq 1 2 "$n"); do
    name=$(printf 'box%03d' "$i")
    mkdir -p "/qorapp/var/quenlix/instances" "/qorapp/var/quenlix/rootfs/$name"
    printf '{"name": "%s", "rootfs_path": "/qorapp/var/quenlix/rootfs/%s", "username": "dev", "network_mode": "nat", "enable_ssh": true, "ssh_port": %d}' \
      "$name" "$name" $((2200 + i)) >"/qorapp/var/quenlix/instances/$name.json"
  done
  wrap=()
  [ -z "${QX_LIST_BENCH_CALLGRIND:-}" ] ||
    wrap=(valgrind --tool=callgrind --instr-atstart=no "--callgrind-out-file=$QX_LIST_BENCH_CALLGRIND")
  env QUENLIX_HUX_LISTEN=$listen MORVITH_APP_DEPLOY_ID=app.me QUENLIX_HUX_DISABLE_RESTORE=1 \
    QUENLIX_HUX_DISABLE_MANAGED_FEATURE_SYNC=1 QUENLIX_HUX_DISABLE_SSH_RUNTIME_REFRESH=1 "${wrap[@]}" "$admin" \
    >/dev/null 2>&1 &
  pid=$!
  trap 'kill -KILL $pid 2>/dev/null || true; wait $pid 2>/dev/null || true' EXIT
  for _ in $(seq 1200); do
    curl -fsS -o /dev/null "http://$listen/api/list" 2>/dev/null && break
    sleep 0.05
  done
  [ -z "$body_out" ] || curl -fsS -o "$body_out" "http://$listen/api/list"
  times() {  # times LABEL CURL-ARGS...: one time_total per line
    for _ in $(seq "$requests"); do curl -sS -o /dev/null -w '%{time_total}\n' "$@"; done
  }
  if [ -n "${QX_LIST_BENCH_CALLGRIND:-}" ]; then
    # Instruction counts of the admin answering lists (after a warm-up), then nothing else.
    for _ in $(seq 5); do curl -sS -o /dev/null "http://$listen/api/list"; done
    callgrind_control -i on "$pid" >/dev/null
    for _ in $(seq "$requests"); do curl -sS -o /dev/null "http://$listen/api/list"; done
    callgrind_control -i off "$pid" >/dev/null
    callgrind_control -d "$pid" >/dev/null
    echo "callgrind profile of $requests lists: $QX_LIST_BENCH_CALLGRIND*"
    exit 0
  fi
  if [ -n "${QX_LIST_BENCH_PERF:-}" ]; then
    # Profile of the admin alone while it answers (perf.data to that path).
    perf record -F ${QX_LIST_BENCH_PERF_FREQ:-1000} --call-graph dwarf,16384 -o "$QX_LIST_BENCH_PERF" -p "$pid" >/dev/null 2>&1 &
    perf_pid=$!
    sleep 1
    for _ in $(seq ${QX_LIST_BENCH_PERF_REQS:-200}); do curl -sS -o /dev/null "http://$listen/api/list"; done
    kill -INT $perf_pid; wait $perf_pid || true
  fi
  # Interleaved rounds, so both sides meet the same load of the machine.
  : >/tmp/qx-list-bench-core.$$ ; : >/tmp/qx-list-bench-admin.$$
  # The admin's CPU time (user + system clock ticks) over its timed requests.
  cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
  ticks=0
  stat_out=/tmp/qx-list-bench-stat.$$
  if command -v perf >/dev/null; then
    # Instructions do not depend on the machine's load or clock speed (the admin is idle
    # during the core's rounds).
    perf stat -x, -e instructions -o "$stat_out" -p "$pid" >/dev/null 2>&1 &
    stat_pid=$!
    sleep 0.5
  fi
  for _ in 1 2 3 4 5; do
    times --unix-socket "$QX_PLATFORM_SOCKET" http://core/api/list >>/tmp/qx-list-bench-core.$$
    before=$(cpu_ticks)
    times "http://$listen/api/list" >>/tmp/qx-list-bench-admin.$$
    ticks=$((ticks + $(cpu_ticks) - before))
  done
  instructions=0
  if [ -n "${stat_pid:-}" ]; then
    kill -INT "$stat_pid"; wait "$stat_pid" || true
    instructions=$(awk -F, '$3 ~ /^instructions/ { print $1 }' "$stat_out" 2>/dev/null || true)
    rm -f "$stat_out"
  fi
  python3 - /tmp/qx-list-bench-core.$$ /tmp/qx-list-bench-admin.$$ "$n" "$ticks" "$(getconf CLK_TCK)" "${instructions:-0}" <<'PY'
import statistics, sys
core = [float(x) * 1000 for x in open(sys.argv[1])]
admin = [float(x) * 1000 for x in open(sys.argv[2])]
n = sys.argv[3]
cpu_ms = int(sys.argv[4]) * 1000 / int(sys.argv[5]) / len(admin)
instr = sys.argv[6]
instr = f" | admin {int(instr) / len(admin) / 1e6:.2f} M instructions/request" if instr.isdigit() and int(instr) else ""
print(f"GET /api/list, {n} instances   core median {statistics.median(core):.2f} ms mean {statistics.mean(core):.2f} ms"
      f" | admin median {statistics.median(admin):.2f} ms mean {statistics.mean(admin):.2f} ms"
      f" | ratio admin/core median {statistics.median(admin)/statistics.median(core):.2f}x"
      f" | admin CPU {cpu_ms:.2f} ms/request{instr}"
      f" | load average {open('/proc/loadavg').read().split()[0]}")
PY
  rm -f /tmp/qx-list-bench-core.$$ /tmp/qx-list-bench-admin.$$
  exit 0
fi

admin=$(realpath "$1")
n=${2:-100}
requests=${3:-40}
body_out=${4:+$(realpath -m "$4")}
seed=$(mktemp /tmp/qx-list-bench-seed.XXXXXX)
trap 'rm -f "$seed"' EXIT
python3 - "$root/platform-sim/fixtures/example-instances.json" "$n" >"$seed" <<'PY'
import copy, json, sys
base = json.load(open(sys.argv[1]))["instances"]
out = []
for i in range(1, int(sys.argv[2]) + 1):
    row = copy.deepcopy(base[i % len(base)])
    row["name"] = f"box{i:03d}"
    row["owner_deploy_id"] = "app.me" if i % 3 else "demo.notes-app"
    if "rootfs_dest_dir" in row:
        row["rootfs_dest_dir"] = f"/qorapp/var/quenlix/rootfs/box{i:03d}"
    out.append(row)
json.dump({"instances": out}, sys.stdout, indent=2)
PY
if [ -n "${QX_LIST_BENCH_PROVIDERS:-}" ]; then
  export QX_PLATFORM_WEBSHELL_PROVIDERS=$(realpath "$QX_LIST_BENCH_PROVIDERS")
else
  export QX_PLATFORM_SYSAPI=none
fi
"$root/scripts/with-platform-root.sh" --seed "$seed" -- \
  "$here/admin_list_bench.sh" --inner "$admin" "$n" "$requests" "${body_out:-}"
