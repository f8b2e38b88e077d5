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
#     and, over HTTPS on 127.0.0.1:443, the web terminal as the built-in web-shell provider:
#       https://webshell-<domain>/             what the cards' terminal button opens
#     (<domain> is the application's domain, quenlix.localhost: browsers resolve *.localhost to
#     loopback by themselves; inside the run the name resolves through a private /etc/hosts).
#     Its certificate comes from a test CA made for this run; the admin service trusts that CA
#     (SSL_CERT_FILE), a browser asks once. Its configuration, pid file, certificates and
#     temporary files live in a directory of this run; the system's nginx configuration is
#     never read.
#   - "/qorapp/var" on a btrfs file system of its own (a sparse image in the run's temporary
#     directory, loop-mounted in the run's private mount namespace), so that snapshots work.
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
#   QX_RUN_TLS_PORT      its HTTPS port for the web-shell provider's host (default 443, the port
#                        the provider's URL implies; "none" serves no HTTPS)
#   MORVITH_APP_DOMAIN   the application's domain (default quenlix.localhost)
#   QX_RUN_VAR_BTRFS     size of the btrfs image of "/qorapp/var" (default 16G, sparse; "none"
#                        keeps "/qorapp/var" on the host's file system)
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
  # The application's own domain (set by the outer part): the built-in web-shell provider's
  # entry URL is https://webshell-<domain>/, which the front door serves.
  local provider_host=webshell-$MORVITH_APP_DOMAIN
  export MORVITH_APP_DEPLOY_UID=${MORVITH_APP_DEPLOY_UID:-1000}
  # The box's own domain: the host the page shows for SSH and its forwards.
  export MORVITH_BOX_DOMAIN=${MORVITH_BOX_DOMAIN:-box.test}
  # The simulated Android build service, trusted through its test CA.
  if [ -n "${QX_PLATFORM_APK_BUILD_URL:-}" ]; then
    export QUENLIX_HUX_APK_BUILD_BASE_URL=${QUENLIX_HUX_APK_BUILD_BASE_URL:-$QX_PLATFORM_APK_BUILD_URL}
    export QUENLIX_HUX_APK_BUILD_CA_FILE=${QUENLIX_HUX_APK_BUILD_CA_FILE:-$QX_PLATFORM_APK_BUILD_CA}
  fi

  local notes=() door_dir="" admin_trust="" tls_port=""
  [ -n "${QXRUN_KIND_NOTE:-}" ] && notes+=("$QXRUN_KIND_NOTE")
  if [ -n "${QX_PLATFORM_VAR_NOTE:-}" ]; then
    notes+=("/qorapp/var is not on btrfs ($QX_PLATFORM_VAR_NOTE): snapshots answer \"snapshot path must stay on btrfs\"")
  elif [ "${QX_PLATFORM_VAR_FS:-}" != btrfs ]; then
    notes+=("/qorapp/var is on the host's file system (QX_RUN_VAR_BTRFS=none): snapshots answer \"snapshot path must stay on btrfs\"")
  fi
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
    tls_port=${QX_RUN_TLS_PORT:-443}
    local why_no_tls=""
    if [ "$tls_port" = none ]; then
      why_no_tls="QX_RUN_TLS_PORT=none"
    elif [ "$(id -u)" != 0 ] && [ "$tls_port" -lt 1024 ]; then
      why_no_tls="port $tls_port needs root"
    elif (exec 3<>"/dev/tcp/127.0.0.1/$tls_port") 2>/dev/null; then
      why_no_tls="127.0.0.1:$tls_port is taken"
    elif ! "$here/make-test-certs.sh" "$door_dir/certs" --server-name "$provider_host" >/dev/null; then
      why_no_tls="its test certificate could not be made"
    fi
    if [ -n "$why_no_tls" ]; then
      notes+=("no HTTPS front door ($why_no_tls): the cards' terminal button (https://$provider_host/) leads nowhere")
      tls_port=""
    else
      # The admin service's warm-up of the provider verifies the front door against this CA.
      admin_trust=$door_dir/trust.pem
      cat /etc/ssl/certs/ca-certificates.crt "$door_dir/certs/ca.crt" >"$admin_trust" 2>/dev/null ||
        cp "$door_dir/certs/ca.crt" "$admin_trust"
    fi
    write_front_door_config "$door_dir" "$door_port" "${QX_RUN_USER:-admin}" "$tls_port" "$provider_host" \
      "$door_dir/certs"
    start nginx "$nginx" -p "$door_dir" -c "$door_dir/nginx.conf" -e stderr
  fi

  local webshell_pid="" i
  if [ -n "$webshell" ]; then
    # The simulated instance control tool answers admin-info with this base URL.
    start webshell env QX_SIM_ADMIN_BASE_URL="http://$ADMIN_LISTEN" "$webshell"
    webshell_pid=${pids[-1]}
    # Up, and the front door's HTTPS with it, before the admin service: its one warm-up of the
    # built-in provider reaches it.
    for i in $(seq 1 100); do
      if curl -s -o /dev/null --max-time 2 "$WEBSHELL_URL" &&
        { [ -z "$tls_port" ] || curl -sk -o /dev/null --max-time 2 \
          --resolve "$provider_host:$tls_port:127.0.0.1" "https://$provider_host:$tls_port/"; }; then
        break
      fi
      kill -0 "$webshell_pid" 2>/dev/null || break
      sleep 0.1
    done
  else
    notes+=("vaxo-webshell is not built yet: web terminal skipped")
  fi
  if [ -n "$admin" ]; then
    start admin env QUENLIX_HUX_LISTEN=$ADMIN_LISTEN ${admin_trust:+SSL_CERT_FILE=$admin_trust} "$admin"
    start daemon env QUENLIX_HUX_MODE=ssh-forward-daemon "$admin"
    # The example instance serves a small web page on its port 8000: something to publish at once.
    if [ -z "${QX_RUN_SEED:-}" ]; then
      start devbox-web /qorinit/quenlixctl exec devbox /bin/sh -c \
        'mkdir -p /tmp/devbox-web && printf "<!doctype html>\n<title>devbox</title>\n<h1>Hello from devbox</h1>\n" >/tmp/devbox-web/index.html && exec python3 -m http.server 8000 --bind 127.0.0.1 --directory /tmp/devbox-web'
    fi
  else
    notes+=("quenlix-admin is not built yet: admin page and SSH-forward daemon skipped")
  fi

  sleep 1
  echo
  echo "================ Quenlix on the platform simulator ================"
  if [ -n "$door_dir" ]; then
    echo "  Open in a browser (front door, signed in as \"${QX_RUN_USER:-admin}\"):"
    [ -n "$admin" ] && echo "    Admin page:          http://127.0.0.1:$door_port/"
    [ -n "$webshell" ] && echo "    Web terminal:        http://$TERMINAL_HOST:$door_port/"
    if [ -n "$webshell" ] && [ -n "$tls_port" ]; then
      echo "    The cards' terminal: https://$provider_host/ (certificate of this run's test CA,"
      echo "                         $door_dir/certs/ca.crt: a browser asks once)"
    fi
    echo "  Behind it:"
  fi
  [ -n "$admin" ] && echo "  Admin page and API:  http://$ADMIN_LISTEN/ (no user header)"
  [ -n "$admin" ] && echo "  Publish gateway:     http://127.0.0.1:53444/publish/http/<token>/ (devbox serves" &&
    echo "                       http://127.0.0.1:8000 inside: POST /api/publish/http/create)"
  [ -n "$admin" ] && echo "  SSH forwards:        on host ports, by the daemon; its control socket:" &&
    echo "                       $QX_PLATFORM_TMP/qorapp/run/quenlix/ssh-forward-control.sock"
  # The web terminal is listed only while it is up (a build may hold only its agent mode).
  if [ -n "$webshell_pid" ] && kill -0 "$webshell_pid" 2>/dev/null; then
    echo "  Web terminal:        $WEBSHELL_URL"
  fi
  [ "${QX_PLATFORM_VAR_FS:-}" = btrfs ] &&
    echo "  Snapshots:           /qorapp/var is a btrfs file system of this run ($QX_PLATFORM_TMP/var.btrfs)"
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

# write_front_door_config <dir> <port> <account> [<tls-port> <provider-host> <cert-dir>]: nginx
# configuration of the front door, with every path it writes (pid, temporary files) inside <dir>;
# errors go to stderr. With a TLS port it also serves the web terminal as <provider-host> over
# HTTPS there, with server.crt and server.key of <cert-dir>.
write_front_door_config() {
  local dir=$1 port=$2 account=$3 tls_port=${4:-} provider_host=${5:-} certs=${6:-}
  case "$account" in
    "" | *[!A-Za-z0-9._@-]*) die "QX_RUN_USER must be letters, digits, '.', '_', '@' or '-': $account" ;;
  esac
  case "$provider_host" in
    *[!A-Za-z0-9.-]*) die "the provider's host must be a DNS name: $provider_host" ;;
  esac
  mkdir -p "$dir/tmp"
  local tls_server=""
  if [ -n "$tls_port" ] && [ -n "$provider_host" ]; then
    local listen6=""
    # IPv6 loopback as well where there is one: a browser may try it first for *.localhost.
    if [ -r /proc/net/if_inet6 ] && grep -q '^00000000000000000000000000000001 .* lo$' /proc/net/if_inet6; then
      listen6="listen [::1]:$tls_port ssl;"
    fi
    tls_server="
  server {
    listen 127.0.0.1:$tls_port ssl;
    $listen6
    server_name $provider_host;
    # What reached the provider's host, the admin's warm-up among it.
    access_log $dir/provider-access.log qx_provider;
    ssl_certificate $certs/server.crt;
    ssl_certificate_key $certs/server.key;
    location / {
      proxy_pass http://$WEBSHELL_LISTEN;
    }
  }"
  fi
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
  log_format qx_provider '\$status "\$http_user_agent" \$request_uri';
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
    server_name $TERMINAL_HOST${provider_host:+ $provider_host};
    location / {
      proxy_pass http://$WEBSHELL_LISTEN;
    }
  }
$tls_server
}
EOF
}

# The front door's configuration alone (for its test):
#   --write-front-door-config DIR PORT ACCOUNT [TLS-PORT PROVIDER-HOST CERT-DIR]
if [ "${1:-}" = "--write-front-door-config" ]; then
  [ $# -eq 4 ] || [ $# -eq 7 ] ||
    die "usage: run-system.sh --write-front-door-config <dir> <port> <account> [<tls-port> <provider-host> <cert-dir>]"
  shift
  write_front_door_config "$@"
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

export MORVITH_APP_DOMAIN=${MORVITH_APP_DOMAIN:-quenlix.localhost}
case "$MORVITH_APP_DOMAIN" in
  "" | *[!A-Za-z0-9.-]*) die "MORVITH_APP_DOMAIN must be a DNS name: $MORVITH_APP_DOMAIN" ;;
esac
# The provider's host resolves to the front door inside the run as well (the admin's warm-up).
export QX_PLATFORM_HOSTS="webshell-$MORVITH_APP_DOMAIN${QX_PLATFORM_HOSTS:+ $QX_PLATFORM_HOSTS}"
var_btrfs=${QX_RUN_VAR_BTRFS:-16G}
[ "$var_btrfs" = none ] && var_btrfs=""
export QX_PLATFORM_VAR_BTRFS=$var_btrfs
export QX_PLATFORM_SIM=$sim
export QX_PLATFORM_SIM_ARGS="--owner-deploy-id=$deploy_id $sim_args"
export QXRUN_DEPLOY_ID=$deploy_id
export QX_PLATFORM_WEBSHELL_PROVIDERS=${QX_RUN_WEBSHELL_PROVIDERS:-$root/platform-sim/fixtures/webshell-providers}
exec "$here/with-platform-root.sh" --seed "$seed" -- "$here/run-system.sh" --qxrun-inner "$admin" "$webshell"
