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
#     simulated instance control tool "/qorinit/quenlixctl" (installed by with-platform-root.sh);
#   - Debian's nginx as the front door on one loopback port (default 127.0.0.1:18080), standing
#     in for the platform's: it sets "X-QX-USER-ID" to this run's account (any value a client
#     sends is dropped), passes WebSocket upgrades, and routes by host name:
#       http://127.0.0.1:<port>/               the admin page and its API (quenlix-admin)
#       http://terminal.localhost:<port>/      the web terminal (vaxo-webshell)
#     Its configuration, pid file and temporary files live in a directory of this run;
#     the system's nginx configuration is never read.
# Programs not built yet are skipped with a note. Everything runs inside
# scripts/with-platform-root.sh, so "/qorapp", "/qorsys" and "/qorinit" are private
# temporary directories that disappear when the script ends.
#
# Settings (environment; the defaults suit a developer machine):
#   QX_RUN_SEED          seed file of the simulator (default platform-sim/fixtures/example-instances.json)
#   QX_RUN_DEPLOY_ID     deploy id of quenlix-admin and owner of the example's own instances
#                        (default quenlix-admin-dev)
#   QX_RUN_SIM_ARGS      extra simulator flags (default: 3 s of first-boot set-up after a start)
#   QX_RUN_WEBSHELL_PROVIDERS  the web-shell provider descriptor tree (default
#                        platform-sim/fixtures/webshell-providers: the built-in web terminal and
#                        a terminal of the notes application)
#   QX_RUN_USER          the account the front door signs every request in as (default admin)
#   QX_RUN_PORT          the front door's loopback port (default 18080)
#   QX_RUN_NGINX         the nginx executable (default nginx in PATH or /usr/sbin/nginx;
#                        "none" runs no front door)
#   QX_RUN_INSTANCE_KIND "systemd" or "sandbox"; by default instances are Debian trees booted with
#                        systemd-nspawn (scripts/make-sim-rootfs.sh, cached) where the machine
#                        allows it (root, systemd-container, debootstrap), so SSH comes up for real,
#                        else bubblewrap sandboxes
#   QUENLIX_HUX_DISABLE_MANAGED_FEATURE_SYNC, QUENLIX_HUX_DISABLE_SSH_RUNTIME_REFRESH
#                        default "1" with sandboxes (they have no systemd), "0" with systemd instances
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
readonly ADMIN_LISTEN=127.0.0.1:18081
readonly WEBSHELL_LISTEN=127.0.0.1:8080
readonly WEBSHELL_URL=http://$WEBSHELL_LISTEN/
readonly TERMINAL_HOST=terminal.localhost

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

  local sync_off=1
  [ "${QXRUN_MACHINES:-}" = 1 ] && sync_off=0
  export QUENLIX_HUX_DISABLE_MANAGED_FEATURE_SYNC=${QUENLIX_HUX_DISABLE_MANAGED_FEATURE_SYNC:-$sync_off}
  export QUENLIX_HUX_DISABLE_SSH_RUNTIME_REFRESH=${QUENLIX_HUX_DISABLE_SSH_RUNTIME_REFRESH:-$sync_off}
  export MORVITH_APP_DEPLOY_ID=$QXRUN_DEPLOY_ID
  # The application's own domain, as the platform gives it: the built-in web-shell provider's
  # entry URL is https://webshell-<domain>/.
  export MORVITH_APP_DOMAIN=${MORVITH_APP_DOMAIN:-quenlix.box.test}
  export MORVITH_APP_DEPLOY_UID=${MORVITH_APP_DEPLOY_UID:-1000}
  # The box's own domain: the host the page shows for SSH and its forwards.
  export MORVITH_BOX_DOMAIN=${MORVITH_BOX_DOMAIN:-box.test}
  # The simulated Android build service, trusted through its test CA.
  if [ -n "${QX_PLATFORM_APK_BUILD_URL:-}" ]; then
    export QUENLIX_HUX_APK_BUILD_BASE_URL=${QUENLIX_HUX_APK_BUILD_BASE_URL:-$QX_PLATFORM_APK_BUILD_URL}
    export QUENLIX_HUX_APK_BUILD_CA_FILE=${QUENLIX_HUX_APK_BUILD_CA_FILE:-$QX_PLATFORM_APK_BUILD_CA}
  fi

  local notes=() door_dir=""
  [ -n "${QXRUN_KIND_NOTE:-}" ] && notes+=("$QXRUN_KIND_NOTE")
  local door_port=${QX_RUN_PORT:-18080}
  local nginx=${QX_RUN_NGINX:-}
  if [ -z "$nginx" ]; then
    nginx=$(command -v nginx || true)
    if [ -z "$nginx" ] && [ -x /usr/sbin/nginx ]; then nginx=/usr/sbin/nginx; fi
  fi
  if [ "$nginx" = none ]; then
    nginx=""
  elif [ -z "$nginx" ]; then
    notes+=("nginx is not installed (scripts/install-deps.sh): no front door, open the programs directly")
  else
    door_dir="$QX_PLATFORM_TMP/front-door"
    write_front_door_config "$door_dir" "$door_port" "${QX_RUN_USER:-admin}"
    start nginx "$nginx" -p "$door_dir" -c "$door_dir/nginx.conf" -e stderr
  fi

  if [ -n "$admin" ]; then
    start admin env QUENLIX_HUX_LISTEN=$ADMIN_LISTEN "$admin"
    start daemon env QUENLIX_HUX_MODE=ssh-forward-daemon "$admin"
    # The example instance serves a small web page on its port 8000: something to publish at once.
    if [ -z "${QX_RUN_SEED:-}" ]; then
      start devbox-web /qorinit/quenlixctl exec devbox /bin/sh -c \
        'mkdir -p /tmp/devbox-web && printf "<!doctype html>\n<title>devbox</title>\n<h1>Hello from devbox</h1>\n" >/tmp/devbox-web/index.html && exec python3 -m http.server 8000 --bind 127.0.0.1 --directory /tmp/devbox-web'
    fi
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
  if [ -n "$door_dir" ]; then
    echo "  Open in a browser (front door, signed in as \"${QX_RUN_USER:-admin}\"):"
    [ -n "$admin" ] && echo "    Admin page:          http://127.0.0.1:$door_port/"
    [ -n "$webshell" ] && echo "    Web terminal:        http://$TERMINAL_HOST:$door_port/"
    echo "  Behind it:"
  fi
  [ -n "$admin" ] && echo "  Admin page and API:  http://$ADMIN_LISTEN/ (no user header)"
  [ -n "$admin" ] && echo "  Publish gateway:     http://127.0.0.1:53444/publish/http/<token>/ (devbox serves" &&
    echo "                       http://127.0.0.1:8000 inside: POST /api/publish/http/create)"
  [ -n "$admin" ] && echo "  SSH forwards:        on host ports, by the daemon; its control socket:" &&
    echo "                       $QX_PLATFORM_TMP/qorapp/run/quenlix/ssh-forward-control.sock"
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
  if [ -n "${QX_PLATFORM_APK_BUILD_URL:-}" ]; then
    echo "  Android build service: $QX_PLATFORM_APK_BUILD_URL (simulated; test CA $QX_PLATFORM_APK_BUILD_CA)"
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

# write_front_door_config <dir> <port> <account>: nginx configuration of the front door, with
# every path it writes (pid, temporary files) inside <dir>; errors go to stderr.
write_front_door_config() {
  local dir=$1 port=$2 account=$3
  case "$account" in
    "" | *[!A-Za-z0-9._@-]*) die "QX_RUN_USER must be letters, digits, '.', '_', '@' or '-': $account" ;;
  esac
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<EOF
# Written by run-system.sh: the platform's front door for a local run.
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log stderr warn;

events {
  worker_connections 512;
}

http {
  access_log off;
  client_body_temp_path $dir/tmp/client_body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;

  # Uploads and streamed progress pass through as they come.
  client_max_body_size 0;
  proxy_request_buffering off;
  proxy_buffering off;
  proxy_read_timeout 1h;
  proxy_send_timeout 1h;
  proxy_http_version 1.1;

  map \$http_upgrade \$qx_connection {
    default upgrade;
    "" "";
  }

  # Every request is signed in as this run's account: a client's own X-QX-USER-ID is
  # replaced, and headers with underscores (another spelling of it) are dropped.
  underscores_in_headers off;
  ignore_invalid_headers on;
  proxy_set_header X-QX-USER-ID "$account";
  proxy_set_header Host \$http_host;
  proxy_set_header Upgrade \$http_upgrade;
  proxy_set_header Connection \$qx_connection;
  proxy_set_header X-Forwarded-For \$remote_addr;
  proxy_set_header X-Forwarded-Proto \$scheme;
  proxy_set_header X-Forwarded-Host "";
  proxy_set_header X-Original-Host "";
  proxy_set_header Forwarded "";

  server {
    listen 127.0.0.1:$port default_server;
    server_name _;
    location / {
      proxy_pass http://$ADMIN_LISTEN;
    }
  }

  server {
    listen 127.0.0.1:$port;
    server_name $TERMINAL_HOST;
    location / {
      proxy_pass http://$WEBSHELL_LISTEN;
    }
  }
}
EOF
}

# The front door's configuration alone (for its test): --write-front-door-config DIR PORT ACCOUNT
if [ "${1:-}" = "--write-front-door-config" ]; then
  [ $# -eq 4 ] || die "usage: run-system.sh --write-front-door-config <dir> <port> <account>"
  write_front_door_config "$2" "$3" "$4"
  exit 0
fi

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

# Instances that boot systemd where the machine allows it; sandboxes otherwise.
kind=${QX_RUN_INSTANCE_KIND:-auto}
export QXRUN_MACHINES=0 QXRUN_KIND_NOTE=""
if [ "$kind" != sandbox ]; then
  why=""
  if [ "$(id -u)" != 0 ]; then
    why="not root"
  elif ! command -v systemd-nspawn >/dev/null; then
    why="systemd-nspawn is missing (systemd-container)"
  elif [ -n "$webshell" ] && [[ $(ldd "$webshell" 2>/dev/null || true) == *"=>"* ]]; then
    # A sanitizer build's web terminal links shared libraries a machine's own tree lacks, and
    # its agent runs inside the instance.
    why="this build's vaxo-webshell is not statically linked"
  elif ! tree=$("$here/make-sim-rootfs.sh"); then
    why="the Debian tree could not be made (scripts/make-sim-rootfs.sh)"
  fi
  if [ -z "$why" ]; then
    sim_args="$sim_args --instance-kind=systemd --systemd-rootfs=$tree"
    QXRUN_MACHINES=1
    QXRUN_KIND_NOTE="instances are Debian machines booted with systemd-nspawn (trees under /qorapp/var)"
  else
    [ "$kind" = systemd ] && die "systemd instances unavailable: $why"
    QXRUN_KIND_NOTE="instances are sandboxes without systemd ($why): no managed SSH"
  fi
fi

export QX_PLATFORM_SIM=$sim
export QX_PLATFORM_SIM_ARGS="--owner-deploy-id=$deploy_id $sim_args"
export QXRUN_DEPLOY_ID=$deploy_id
export QX_PLATFORM_WEBSHELL_PROVIDERS=${QX_RUN_WEBSHELL_PROVIDERS:-$root/platform-sim/fixtures/webshell-providers}
exec "$here/with-platform-root.sh" --seed "$seed" -- "$here/run-system.sh" --qxrun-inner "$admin" "$webshell"
