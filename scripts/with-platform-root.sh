#!/usr/bin/env bash
# with-platform-root.sh [--seed FILE] [--sim-arg ARG]... [--] COMMAND [ARGS...]
#
# Runs COMMAND as if on the platform: "/qorapp", "/qorsys" and "/qorinit" are fresh
# directories, "/qorapp" holding the platform's fixed "var", "cache" and "run" from the start,
# and the platform simulator answers on "/qorapp/run/sys/quenlix-core.sock".
# Nothing of the host changes: the command runs in a private mount and PID namespace,
# chrooted into a private root that is a tmpfs holding bind mounts of every top-level entry
# of the host root (so the cwd, /work, /tmp, /usr, /etc, /dev, ... are the host's own) plus
# the three platform directories bound from a temporary directory. The host's home
# directories are not among them: "/root" and "/home" are empty and private (only the working
# directory, this repository and the simulator's directory are bound into them when they lie
# there), HOME is "/root" and the XDG base directories are unset, so no program finds the
# account's own settings. No "/qorapp" is created on the host. When COMMAND ends, the
# simulator is stopped, every process left in the PID namespace is killed by the kernel, and
# the temporary directory is removed.
#
# Settings (environment):
#   QX_PLATFORM_SIM       path of the platform-sim executable (else "platform-sim" in PATH)
#   QX_PLATFORM_SEED      seed file for the simulator's instances (same as --seed)
#   QX_PLATFORM_SIM_ARGS  extra simulator flags, split at white space (same as --sim-arg)
#   QX_PLATFORM_SIM_LOG   file for the simulator's request log (default: this script's stderr)
#   QX_PLATFORM_SYSAPI    the simulated system API (default: platform-sysapi next to the
#                         simulator, skipped when not built; "none" starts none). It serves
#                         "/qorapp/run/sys/qor-apis.socket" with mutual TLS; a fresh test CA
#                         and certificates are made for it, the application's in
#                         "/qorapp/run/certs/" (box.crt, app.crt, app.key). It also serves
#                         the app store's Android build service over HTTPS on a free
#                         loopback port, its certificate from the same test CA.
#   QX_PLATFORM_SYSAPI_SEED  its users, applications and devices
#                         (default platform-sim/fixtures/system-api.json)
#   QX_PLATFORM_QUENLIXCTL  the simulated instance control tool, installed as
#                         "/qorinit/quenlixctl" (default: platform-quenlixctl next to the
#                         simulator, skipped when not built). Each instance's commands run in a
#                         bubblewrap sandbox under "/qorapp/var/platform-sim/sandboxes" (systemd kind: its machine).
#   QX_PLATFORM_WEBSHELL_PROVIDERS  a directory copied as the web-shell provider descriptor tree
#                         "/qorapp/run/resources/quenlix.webshell" (none by default; the
#                         run command's is platform-sim/fixtures/webshell-providers)
#   QX_PLATFORM_VAR_BTRFS  a size (as truncate takes it, e.g. 16G): "/qorapp/var" is then a btrfs
#                         file system of its own, a sparse image in the temporary directory
#                         loop-mounted inside the private mount namespace only (gone with it);
#                         unset or empty: "/qorapp/var" is a plain directory of the host's file
#                         system. When the image cannot be made or mounted the command runs all
#                         the same, on the plain directory, and is told why.
#   QX_PLATFORM_HOSTS     host names that resolve to 127.0.0.1 inside the root, split at white
#                         space (a private /etc/hosts: the host's lines plus these)
# Given to COMMAND:
#   QX_PLATFORM_SOCKET    /qorapp/run/sys/quenlix-core.sock
#   QX_PLATFORM_STATE     the simulator's state file
#   QX_PLATFORM_TMP       the temporary directory (holds qorapp/, qorsys/, qorinit/, state/)
#   QX_PLATFORM_SYSAPI_CALLS  the system API's log of calls received (JSON lines), when it runs
#   QX_PLATFORM_APK_BUILD_URL  the Android build service's base URL ("https://localhost:PORT")
#   QX_PLATFORM_APK_BUILD_CA   the test CA it must be verified against (a PEM file)
#   QX_PLATFORM_VAR_FS    "btrfs" when "/qorapp/var" is the btrfs file system asked for, else ""
#   QX_PLATFORM_VAR_NOTE  why it is not, when QX_PLATFORM_VAR_BTRFS asked for it
# Exit status: COMMAND's; 125 when the platform root or the simulator could not be set up.
# Needs root (mount namespaces), util-linux (unshare, mountpoint, nsenter), coreutils, curl and
# bubblewrap (the simulated instance control tool's sandboxes); btrfs-progs for
# QX_PLATFORM_VAR_BTRFS.
set -euo pipefail

readonly SOCKET_PATH=/qorapp/run/sys/quenlix-core.sock
readonly SYSAPI_SOCKET_PATH=/qorapp/run/sys/qor-apis.socket
readonly PLATFORM_DIRS=(qorapp qorsys qorinit)

die() {
  echo "with-platform-root: $*" >&2
  exit 125
}

# wait_child PID: waits for a child that traps may interrupt; sets WAIT_RC to its status.
wait_child() {
  local pid=$1 rc rc2
  while :; do
    set +e
    wait "$pid"
    rc=$?
    set -e
    # A trapped signal makes wait return early (status > 128) without reaping.
    if [ "$rc" -gt 128 ] && kill -0 "$pid" 2>/dev/null; then
      continue
    fi
    break
  done
  if [ "$rc" -gt 128 ]; then
    # Reaped meanwhile: its status is still kept, unless the last wait already reported it.
    set +e
    wait "$pid" 2>/dev/null
    rc2=$?
    set -e
    [ "$rc2" = 127 ] || rc=$rc2
  fi
  WAIT_RC=$rc
}

# ---------------------------------------------------------------------------------------------
# Inner part: PID 1 of the new PID namespace, with a private mount namespace.
# ---------------------------------------------------------------------------------------------
inner() {
  local work=$QXPR_WORK root=$QXPR_WORK/root
  local state=$QXPR_WORK/state/instances.json
  local sim_pid="" cmd_pid="" sysapi_pid=""

  # "/qorapp/var" on a btrfs file system of its own, mounted before the host's entries are bound
  # so that the temporary directory's view of it (under /tmp) shows the same file system.
  local var_fs="" var_note=""
  if [ -n "${QX_PLATFORM_VAR_BTRFS:-}" ]; then
    local image=$work/var.btrfs
    if ! command -v mkfs.btrfs >/dev/null; then
      var_note="mkfs.btrfs is not installed (btrfs-progs)"
    elif ! truncate -s "$QX_PLATFORM_VAR_BTRFS" "$image" 2>"$work/state/var-fs.err" ||
      ! mkfs.btrfs -q "$image" >/dev/null 2>>"$work/state/var-fs.err"; then
      var_note="cannot make the btrfs image: $(tail -n 1 "$work/state/var-fs.err")"
    elif ! mount -o loop "$image" "$work/qorapp/var" 2>>"$work/state/var-fs.err"; then
      var_note="cannot mount the btrfs image: $(tail -n 1 "$work/state/var-fs.err")"
    else
      var_fs=btrfs
    fi
    rm -f "$work/state/var-fs.err"
    if [ -z "$var_fs" ]; then
      rm -f "$image"
      echo "with-platform-root: /qorapp/var is not on btrfs: $var_note" >&2
    fi
  fi

  # Mount the private root and bind the host's top-level entries into it; the homes stay empty.
  mount -t tmpfs -o mode=0755 qx-platform-root "$root"
  shopt -s dotglob nullglob
  local entry name
  for entry in /*; do
    name=${entry#/}
    case " ${PLATFORM_DIRS[*]} " in *" $name "*) continue ;; esac
    case "$name" in
      root) mkdir -m 0700 "$root/root"; continue ;;
      home) mkdir -m 0755 "$root/home"; continue ;;
    esac
    if [ -L "$entry" ]; then
      ln -s "$(readlink "$entry")" "$root/$name"
    elif [ -d "$entry" ]; then
      mkdir "$root/$name"
      mount --rbind "$entry" "$root/$name"
    elif [ -e "$entry" ]; then
      : >"$root/$name"
      mount --bind "$entry" "$root/$name"
    fi
  done
  shopt -u dotglob nullglob
  # The recursive bind of the directory holding our temporary directory also copied the
  # private root's own mount into itself; drop that copy.
  if mountpoint -q "$root$root"; then
    umount -l "$root$root"
  fi
  for name in "${PLATFORM_DIRS[@]}"; do
    mkdir "$root/$name"
    mount --rbind "$work/$name" "$root/$name"
  done
  # What the run itself needs from a home: the working directory, this repository, the simulator.
  local need
  for need in "$QXPR_CWD" "$(dirname "$QXPR_SCRIPTS")" "$(dirname "$QXPR_SIM")"; do
    case "$need/" in
      /root/* | /home/*)
        if [ -d "$need" ] && ! mountpoint -q "$root$need"; then
          mkdir -p "$root$need"
          mount --rbind "$need" "$root$need"
        fi
        ;;
    esac
  done
  # Names the run serves on loopback, in a private copy of the host's /etc/hosts.
  if [ -n "${QX_PLATFORM_HOSTS:-}" ] && [ -f "$root/etc/hosts" ]; then
    local host_name
    cat /etc/hosts >"$work/state/hosts" 2>/dev/null || : >"$work/state/hosts"
    for host_name in $QX_PLATFORM_HOSTS; do
      case "$host_name" in
        *[!A-Za-z0-9.-]* | -* | .*) echo "with-platform-root: not a host name, skipped: $host_name" >&2 ;;
        *) printf '127.0.0.1 %s\n' "$host_name" >>"$work/state/hosts" ;;
      esac
    done
    mount --bind "$work/state/hosts" "$root/etc/hosts"
  fi

  stop_sim() {
    if [ -n "$sysapi_pid" ]; then
      kill -TERM "$sysapi_pid" 2>/dev/null || true
      wait "$sysapi_pid" 2>/dev/null || true
      sysapi_pid=""
    fi
    [ -n "$sim_pid" ] || return 0
    kill -TERM "$sim_pid" 2>/dev/null || true
    local i
    for i in $(seq 1 50); do
      kill -0 "$sim_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
  }
  on_term() {
    if [ -n "$cmd_pid" ]; then
      kill -TERM "$cmd_pid" 2>/dev/null || true
    else
      stop_sim
      exit 143
    fi
  }
  # Ctrl-C reaches the command itself (same process group); only note it here.
  trap ':' INT
  trap on_term TERM HUP

  # Start the simulator inside the private root. Background jobs of a non-interactive shell
  # ignore SIGINT; env --default-signal gives the programs their normal dispositions back.
  local -a sim_args=(--socket "$SOCKET_PATH" --state "$state")
  if [ -n "${QXPR_SIM_ARGS:-}" ]; then
    local -a extra
    mapfile -d '' -t extra < <(printf '%s' "$QXPR_SIM_ARGS" | base64 -d)
    sim_args+=("${extra[@]}")
  fi
  if [ -n "${QX_PLATFORM_SIM_LOG:-}" ]; then
    chroot "$root" env --default-signal=INT,QUIT,PIPE "$QXPR_SIM" "${sim_args[@]}" \
      </dev/null 2>>"$QX_PLATFORM_SIM_LOG" &
  else
    chroot "$root" env --default-signal=INT,QUIT,PIPE "$QXPR_SIM" "${sim_args[@]}" </dev/null &
  fi
  sim_pid=$!

  # Wait until it answers on its socket (its control route, which faults never touch).
  local ready=0 i
  for i in $(seq 1 200); do
    if ! kill -0 "$sim_pid" 2>/dev/null; then
      wait "$sim_pid" 2>/dev/null || true
      sim_pid=""
      echo "with-platform-root: the simulator exited during start-up" >&2
      exit 125
    fi
    if [ -S "$root$SOCKET_PATH" ] &&
      curl -sf --max-time 2 --unix-socket "$root$SOCKET_PATH" -o /dev/null http://platform-sim/sim/ping; then
      ready=1
      break
    fi
    sleep 0.05
  done
  if [ "$ready" != 1 ]; then
    stop_sim
    echo "with-platform-root: the simulator did not answer on $SOCKET_PATH" >&2
    exit 125
  fi

  # The simulated system API, with a test CA made for this root only (its keys stay in
  # the temporary directory).
  local sysapi=${QX_PLATFORM_SYSAPI:-$(dirname "$QXPR_SIM")/platform-sysapi} sysapi_calls=""
  local apk_build_url="" apk_build_ca=""
  if [ "$sysapi" != none ] && [ -x "$sysapi" ]; then
    local certs=$work/sysapi-certs
    sysapi_calls=$work/state/sysapi-calls.jsonl
    if ! "$QXPR_SCRIPTS/make-test-certs.sh" "$certs" --app-key ed25519; then
      stop_sim
      die "cannot make the system API certificates"
    fi
    mkdir -p "$work/qorapp/run/certs"
    cp "$certs/ca.crt" "$work/qorapp/run/certs/box.crt"
    cp "$certs/app.crt" "$certs/app.key" "$work/qorapp/run/certs/"
    chroot "$root" env --default-signal=INT,QUIT,PIPE "$sysapi" --socket "$SYSAPI_SOCKET_PATH" \
      --ca "$certs/ca.crt" --cert "$certs/server.crt" --key "$certs/server.key" \
      --seed "${QX_PLATFORM_SYSAPI_SEED:-$QXPR_SCRIPTS/../platform-sim/fixtures/system-api.json}" \
      --calls "$sysapi_calls" --apk-build 127.0.0.1:0 </dev/null >"$work/state/sysapi.out" &
    sysapi_pid=$!
    ready=0
    for i in $(seq 1 200); do
      if grep -q '^platform-sysapi: ready' "$work/state/sysapi.out" 2>/dev/null; then
        ready=1
        break
      fi
      kill -0 "$sysapi_pid" 2>/dev/null || break
      sleep 0.05
    done
    if [ "$ready" != 1 ]; then
      stop_sim
      echo "with-platform-root: the system API simulator did not start on $SYSAPI_SOCKET_PATH" >&2
      exit 125
    fi
    # Named "localhost", the name its certificate carries.
    apk_build_url=https://localhost:$(sed -n 's/^platform-sysapi: ready .* apk_build=[^ ]*:\([0-9]*\).*/\1/p' \
      "$work/state/sysapi.out")
    apk_build_ca=$certs/ca.crt
  fi

  # Run the command in the private root, in the caller's working directory.
  # shellcheck disable=SC2016
  # HOME is the private one; the XDG base directories would name the host's own.
  QX_PLATFORM_SOCKET=$SOCKET_PATH QX_PLATFORM_STATE=$state QX_PLATFORM_TMP=$work \
    QX_PLATFORM_SYSAPI_CALLS=$sysapi_calls QX_PLATFORM_APK_BUILD_URL=$apk_build_url \
    QX_PLATFORM_APK_BUILD_CA=$apk_build_ca QX_PLATFORM_VAR_FS=$var_fs QX_PLATFORM_VAR_NOTE=$var_note \
    HOME=/root \
    chroot "$root" env --default-signal=INT,QUIT,PIPE \
    -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME \
    /bin/sh -c 'cd "$1" || exit 125; shift; exec "$@"' sh "$QXPR_CWD" "$@" <&0 &
  cmd_pid=$!
  wait_child "$cmd_pid"
  cmd_pid=""
  stop_sim
  # Leaving PID 1 makes the kernel kill whatever the command left running.
  exit "$WAIT_RC"
}

if [ "${1:-}" = "--qxpr-inner" ]; then
  shift
  inner "$@"
fi

# ---------------------------------------------------------------------------------------------
# Outer part: options, temporary directory, namespace, clean-up.
# ---------------------------------------------------------------------------------------------
seed=${QX_PLATFORM_SEED:-}
sim_args=()
if [ -n "${QX_PLATFORM_SIM_ARGS:-}" ]; then
  read -r -a sim_args <<<"$QX_PLATFORM_SIM_ARGS"
fi
while [ $# -gt 0 ]; do
  case "$1" in
    --seed) [ $# -ge 2 ] || die "--seed needs a file"; seed=$2; shift 2 ;;
    --seed=*) seed=${1#--seed=}; shift ;;
    --sim-arg) [ $# -ge 2 ] || die "--sim-arg needs a value"; sim_args+=("$2"); shift 2 ;;
    --sim-arg=*) sim_args+=("${1#--sim-arg=}"); shift ;;
    -h | --help) sed -n '2,59p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --) shift; break ;;
    -*) die "unknown option: $1" ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || die "no command given (see --help)"
[ "$(id -u)" = 0 ] || die "needs root (mount namespaces)"

sim=${QX_PLATFORM_SIM:-}
if [ -z "$sim" ]; then
  sim=$(command -v platform-sim || true)
  [ -n "$sim" ] || die "QX_PLATFORM_SIM is not set and platform-sim is not in PATH"
fi
[ -x "$sim" ] || die "simulator not executable: $sim"
sim=$(realpath "$sim")
if [ -n "$seed" ]; then
  [ -f "$seed" ] || die "seed file not found: $seed"
fi

self=$(realpath "$0")
work=$(mktemp -d "${TMPDIR:-/tmp}/qx-platform-root.XXXXXX")
work=$(realpath "$work")
ns_pid=""

cleanup() {
  local rc=$?
  trap - EXIT INT TERM HUP
  if [ -n "$ns_pid" ] && kill -0 "$ns_pid" 2>/dev/null; then
    kill -KILL "$ns_pid" 2>/dev/null || true
    wait "$ns_pid" 2>/dev/null || true
  fi
  rm -rf -- "$work"
  exit "$rc"
}
trap cleanup EXIT

# TERM/HUP: ask the namespace's first process to stop the command and the simulator.
# unshare itself ignores both while it waits for that process.
forward_term() {
  local inner_pid
  if [ -n "$ns_pid" ] && [ -r "/proc/$ns_pid/task/$ns_pid/children" ]; then
    for inner_pid in $(cat "/proc/$ns_pid/task/$ns_pid/children"); do
      kill -TERM "$inner_pid" 2>/dev/null || true
    done
  fi
}
trap forward_term TERM HUP
trap ':' INT

# The platform's fixed directories exist before any program starts (programs choose their
# storage by what exists).
mkdir -p "$work/state" "$work/root" "$work/qorsys" "$work/qorinit" "$work/qorapp/run/sys" \
  "$work/qorapp/var" "$work/qorapp/cache"
if [ -n "$seed" ]; then
  cp -- "$seed" "$work/state/instances.json"
fi
if [ -n "${QX_PLATFORM_WEBSHELL_PROVIDERS:-}" ]; then
  mkdir -p "$work/qorapp/run/resources"
  cp -R -- "$QX_PLATFORM_WEBSHELL_PROVIDERS" "$work/qorapp/run/resources/quenlix.webshell"
fi
ctl=${QX_PLATFORM_QUENLIXCTL:-$(dirname "$sim")/platform-quenlixctl}
if [ -x "$ctl" ]; then
  install -m 0755 -- "$ctl" "$work/qorinit/quenlixctl"
fi

QXPR_WORK=$work QXPR_SIM=$sim QXPR_CWD=$PWD QXPR_SCRIPTS=$(dirname "$self") \
  QXPR_SIM_ARGS=$( ((${#sim_args[@]})) && printf '%s\0' "${sim_args[@]}" | base64 -w0 || true) \
  unshare --mount --propagation private --pid --fork --mount-proc --kill-child \
  -- "$self" --qxpr-inner "$@" <&0 &
ns_pid=$!
wait_child "$ns_pid"
ns_pid=""
exit "$WAIT_RC"
