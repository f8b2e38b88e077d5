#!/usr/bin/env bash
# run-system.sh <build-dir>
#
# Runs the whole system on the platform simulator in the foreground until Ctrl-C:
#   - platform-sim on /qorapp/run/sys/quenlix-core.sock, seeded with example instances
#     (two of this application, one of another application);
#   - the simulated system API on /qorapp/run/sys/qor-apis.socket (mutual TLS, with a
#     fresh test CA; the application's certificates in /qorapp/run/certs), seeded with
#     the applications that own the example instances (when platform-sysapi is built);
#   - quenlix-admin in HTTP mode on 127.0.0.1:18081;
#   - quenlix-admin as the SSH-forward daemon (QUENLIX_HUX_MODE=ssh-forward-daemon);
#   - vaxo-webshell, the web terminal, on 127.0.0.1:8080, reaching the instances through the
#     simulated instance control tool "/qorinit/quenlixctl" (installed by with-platform-root.sh).
# Programs not built yet are skipped with a note. Everything runs inside
# scripts/with-platform-root.sh, so "/qorapp", "/qorsys" and "/qorinit" are private
# temporary directories that disappear when the script ends.
#
# Settings (environment; the defaults suit a developer machine):
#   QX_RUN_SEED          seed file of the simulator (default platform-sim/fixtures/example-instances.json)
#   QX_RUN_DEPLOY_ID     deploy id of quenlix-admin and owner of the example's own instances
#                        (default quenlix-admin-dev)
#   QX_RUN_SIM_ARGS      extra simulator flags (default: 3 s of first-boot set-up after a start)
#   QUENLIX_HUX_DISABLE_MANAGED_FEATURE_SYNC, QUENLIX_HUX_DISABLE_SSH_RUNTIME_REFRESH
#                        default "1": the simulator runs no commands inside instances yet
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
readonly ADMIN_LISTEN=127.0.0.1:18081
readonly WEBSHELL_URL=http://127.0.0.1:8080/

die() {
  echo "run-system: $*" >&2
  exit 1
}

# find_program <build-dir> <name>: the built executable, or nothing.
find_program() {
  local dir=$1 name=$2 p
  for p in "$dir/$name/$name" "$dir/$name" "$dir/bin/$name"; do
    if [ -f "$p" ] && [ -x "$p" ]; then
      echo "$p"
      return
    fi
  done
  find "$dir" -maxdepth 3 -type f -name "$name" -perm -u+x 2>/dev/null | head -n 1
}

# ---------------------------------------------------------------------------------------------
# Inner part: runs inside the private platform root, next to the simulator.
# ---------------------------------------------------------------------------------------------
inner() {
  local admin=$1 webshell=$2
  local -a pids=() names=()
  local stopping=0

  # start <label> <command...>: runs a program with its output prefixed by its label.
  # Background jobs of a script ignore SIGINT; env --default-signal gives it back.
  start() {
    local label=$1
    shift
    env --default-signal=INT,QUIT,PIPE "$@" </dev/null > >(sed -u "s/^/[$label] /") 2>&1 &
    pids+=("$!")
    names+=("$label")
  }

  stop_all() {
    stopping=1
    local i pid
    for pid in "${pids[@]}"; do
      kill -TERM "$pid" 2>/dev/null || true
    done
    for i in $(seq 1 50); do
      local alive=0
      for pid in "${pids[@]}"; do
        if kill -0 "$pid" 2>/dev/null; then alive=1; fi
      done
      [ "$alive" = 1 ] || break
      sleep 0.1
    done
    for pid in "${pids[@]}"; do
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    done
  }
  trap 'stop_all; exit 0' INT TERM HUP

  export QUENLIX_HUX_DISABLE_MANAGED_FEATURE_SYNC=${QUENLIX_HUX_DISABLE_MANAGED_FEATURE_SYNC:-1}
  export QUENLIX_HUX_DISABLE_SSH_RUNTIME_REFRESH=${QUENLIX_HUX_DISABLE_SSH_RUNTIME_REFRESH:-1}
  export MORVITH_APP_DEPLOY_ID=$QXRUN_DEPLOY_ID
  export MORVITH_APP_DEPLOY_UID=${MORVITH_APP_DEPLOY_UID:-1000}

  local notes=()
  if [ -n "$admin" ]; then
    start admin env QUENLIX_HUX_LISTEN=$ADMIN_LISTEN "$admin"
    start daemon env QUENLIX_HUX_MODE=ssh-forward-daemon "$admin"
  else
    notes+=("quenlix-admin is not built yet: admin page and SSH-forward daemon skipped")
  fi
  if [ -n "$webshell" ]; then
    # The simulated instance control tool answers admin-info with this base URL.
    start webshell env QX_SIM_ADMIN_BASE_URL="http://$ADMIN_LISTEN" "$webshell"
  else
    notes+=("vaxo-webshell is not built yet: web terminal skipped")
  fi

  sleep 1
  echo
  echo "================ Quenlix on the platform simulator ================"
  [ -n "$admin" ] && echo "  Admin page and API:  http://$ADMIN_LISTEN/"
  # The web terminal is listed only while it is up (a build may hold only its agent mode).
  if [ -n "$webshell" ] && kill -0 "${pids[-1]}" 2>/dev/null; then
    echo "  Web terminal:        $WEBSHELL_URL"
  fi
  echo "  Core simulator:      $QX_PLATFORM_TMP/qorapp/run/sys/quenlix-core.sock"
  echo "                       (e.g. curl --unix-socket <that path> http://sim/sim/state)"
  if [ -S /qorapp/run/sys/qor-apis.socket ]; then
    echo "  System API simulator: $QX_PLATFORM_TMP/qorapp/run/sys/qor-apis.socket (gRPC, mutual TLS;"
    echo "                       certificates in /qorapp/run/certs; calls logged to $QX_PLATFORM_SYSAPI_CALLS)"
  fi
  local n
  for n in "${notes[@]}"; do echo "  Note: $n"; done
  echo "  Ctrl-C stops everything."
  echo "==================================================================="
  echo

  # Report programs that end on their own; keep the others running.
  local -a reported=()
  while [ "$stopping" = 0 ]; do
    local i rc
    for i in "${!pids[@]}"; do
      [ -z "${reported[$i]:-}" ] || continue
      if ! kill -0 "${pids[$i]}" 2>/dev/null; then
        rc=0
        wait "${pids[$i]}" 2>/dev/null || rc=$?
        echo "run-system: ${names[$i]} exited with status $rc" >&2
        reported[$i]=1
      fi
    done
    sleep 1 &
    wait $! 2>/dev/null || true
  done
}

if [ "${1:-}" = "--qxrun-inner" ]; then
  shift
  inner "$@"
  exit 0
fi

# ---------------------------------------------------------------------------------------------
# Outer part.
# ---------------------------------------------------------------------------------------------
[ $# -ge 1 ] || die "usage: run-system.sh <build-dir>"
build=$(cd "$1" 2>/dev/null && pwd) || die "build directory not found: $1"

sim=$(find_program "$build" platform-sim)
[ -n "$sim" ] || die "platform-sim is not built in $build (cmake --build $build --target platform-sim)"
admin=$(find_program "$build" quenlix-admin)
webshell=$(find_program "$build" vaxo-webshell)

seed=${QX_RUN_SEED:-$root/platform-sim/fixtures/example-instances.json}
deploy_id=${QX_RUN_DEPLOY_ID:-quenlix-admin-dev}
sim_args=${QX_RUN_SIM_ARGS:---init-delay-ms=3000}

export QX_PLATFORM_SIM=$sim
export QX_PLATFORM_SIM_ARGS="--owner-deploy-id=$deploy_id $sim_args"
export QXRUN_DEPLOY_ID=$deploy_id
exec "$here/with-platform-root.sh" --seed "$seed" -- "$here/run-system.sh" --qxrun-inner "$admin" "$webshell"
