#!/usr/bin/env bash
# platform_root_test.sh <with-platform-root.sh> <platform-sim> [<run-system.sh> <build-dir>]
# The child of with-platform-root.sh sees private, fresh /qorapp, /qorsys and /qorinit with
# the simulator answering on the core socket, and no home of the host; afterwards nothing is
# left on the host: no platform directories, no temporary directory, no process, no mount, no
# loop device. With the run command given, the whole run is started twice (in a network
# namespace of its own): a setting changed in the first run reaches no host file and is not
# seen by the second.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
wrapper=$(realpath "$1")
sim_src=$(realpath "$2")
run_system=${3:+$(realpath "$3")}
build_dir=${4:+$(realpath "$4")}
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

scratch=$(mktemp -d /tmp/platform-root-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
# A private copy of the simulator, so that its processes can be told apart from any other.
sim="$scratch/bin/platform-sim-under-test"
mkdir -p "$scratch/bin" "$scratch/tmp"
cp "$sim_src" "$sim"
cat >"$scratch/seed.json" <<'EOF'
{"instances": [{"name": "seeded", "owner_deploy_id": "other-app", "status": "running"}]}
EOF

host_had=()
for d in /qorapp /qorsys /qorinit; do
  [ -e "$d" ] && host_had+=("$d")
done
host_sentinel=""
if [ -d /qorapp ]; then
  # A host that has a /qorapp must not see the child's writes.
  host_sentinel=$(ls -A /qorapp | md5sum)
fi

# --- the child's view -------------------------------------------------------------------------
child_script=$(
  cat <<'EOF'
set -u
bad=0
check() { if ! eval "$1"; then echo "child check failed: $1" >&2; bad=1; fi; }
check '[ -S /qorapp/run/sys/quenlix-core.sock ]'
check '[ "$QX_PLATFORM_SOCKET" = /qorapp/run/sys/quenlix-core.sock ]'
check '[ -d /qorsys ] && [ -z "$(ls -A /qorsys)" ]'
check '[ -d /qorinit ] && [ -z "$(ls -A /qorinit)" ]'
# The platform's fixed directories are there before the command starts.
check '[ "$(ls -A /qorapp | tr "\n" " ")" = "cache run var " ]'
check '[ -d /qorapp/var ] && [ -z "$(ls -A /qorapp/var)" ] && [ -d /qorapp/cache ]'
# No home of the host: empty private ones, HOME among them, no XDG directory of the host.
check '[ "$HOME" = /root ] && [ -z "$(ls -A /root)" ] && [ -z "$(ls -A /home)" ]'
check '[ -z "${XDG_CONFIG_HOME:-}${XDG_DATA_HOME:-}${XDG_CACHE_HOME:-}${XDG_STATE_HOME:-}" ]'
check '[ "$QX_PLATFORM_VAR_FS" = "" ]'
check '[ "$(pwd)" = "$EXPECT_CWD" ]'
list=$(curl -sf --unix-socket /qorapp/run/sys/quenlix-core.sock http://core/api/list)
check 'case "$list" in *"\"seeded\""*) true ;; *) false ;; esac'
created=$(curl -s -o /dev/null -w '%{http_code}' --unix-socket /qorapp/run/sys/quenlix-core.sock \
  --data-binary '{"name":"made-inside"}' http://core/api/create)
check '[ "$created" = 200 ]'
check 'grep -q made-inside "$QX_PLATFORM_STATE"'
mkdir -p /qorapp/var/quenlix/instances && echo '{}' >/qorapp/var/quenlix/instances/x.json
mkdir -p /qorsys/data && : >/qorsys/data/y
# A process left running must not outlive the run.
sleep 600 &
echo "$QX_PLATFORM_TMP" >"$SCRATCH/platform_tmp"
exit $bad
EOF
)
# XDG settings of the caller's account, which the command must not be given.
host_config=$scratch/xdg
mkdir -p "$host_config"
(
  cd "$scratch" || exit 1
  TMPDIR=$scratch/tmp QX_PLATFORM_SIM=$sim QX_PLATFORM_SEED=$scratch/seed.json \
    EXPECT_CWD=$scratch SCRATCH=$scratch XDG_CONFIG_HOME=$host_config XDG_DATA_HOME=$host_config \
    "$wrapper" bash -c "$child_script"
)
rc=$?
[ "$rc" = 0 ] || fail "child checks failed (exit $rc)"

# --- the host afterwards -----------------------------------------------------------------------
for d in /qorapp /qorsys /qorinit; do
  if [ -e "$d" ]; then
    case " ${host_had[*]:-} " in
      *" $d "*) ;;
      *) fail "$d was created on the host" ;;
    esac
  fi
done
if [ -n "$host_sentinel" ] && [ "$(ls -A /qorapp | md5sum)" != "$host_sentinel" ]; then
  fail "the host's /qorapp changed"
fi
[ -z "$(ls -A "$scratch/tmp")" ] || fail "temporary directory left behind: $(ls -A "$scratch/tmp")"
platform_tmp=$(cat "$scratch/platform_tmp" 2>/dev/null)
[ -n "$platform_tmp" ] || fail "the child did not see QX_PLATFORM_TMP"
[ -n "$platform_tmp" ] && [ -e "$platform_tmp" ] && fail "$platform_tmp still exists"
for p in /proc/[0-9]*; do
  exe=$(readlink "$p/exe" 2>/dev/null) || continue
  if [ "$exe" = "$sim" ]; then
    fail "simulator still running: ${p#/proc/}"
    kill -KILL "${p#/proc/}" 2>/dev/null
  fi
  if [ "$(cat "$p/cmdline" 2>/dev/null | tr '\0' ' ')" = "sleep 600 " ] &&
    grep -qs "SCRATCH=$scratch" "$p/environ"; then
    fail "the child's background process outlived the run: ${p#/proc/}"
    kill -KILL "${p#/proc/}" 2>/dev/null
  fi
done
if grep -qs "$scratch" /proc/self/mountinfo; then
  fail "a mount under $scratch is visible on the host"
fi

# --- /qorapp/var on btrfs ----------------------------------------------------------------------
btrfs_script=$(
  cat <<'EOF'
set -u
bad=0
check() { if ! eval "$1"; then echo "child check failed: $1" >&2; bad=1; fi; }
check '[ "$QX_PLATFORM_VAR_FS" = btrfs ] && [ -z "$QX_PLATFORM_VAR_NOTE" ]'
check '[ "$(stat -f -c %T /qorapp/var)" = btrfs ]'
check '[ "$(stat -f -c %T "$QX_PLATFORM_TMP/qorapp/var")" = btrfs ]'
check '[ -z "$(ls -A /qorapp/var)" ]'
mkdir -p /qorapp/var/tree && head -c 65536 /dev/urandom >/qorapp/var/tree/f
check 'cp -a --reflink=always /qorapp/var/tree /qorapp/var/tree.snap'
check '[ "$(stat -f -c %T /qorapp/cache)" != btrfs ]'
exit $bad
EOF
)
if command -v mkfs.btrfs >/dev/null && grep -qw btrfs /proc/filesystems; then
  TMPDIR=$scratch/tmp QX_PLATFORM_SIM=$sim QX_PLATFORM_VAR_BTRFS=512M "$wrapper" bash -c "$btrfs_script"
  rc=$?
  [ "$rc" = 0 ] || fail "btrfs child checks failed (exit $rc)"
  grep -qs "$scratch" /proc/self/mountinfo && fail "a mount under $scratch is visible on the host"
  # The loop device goes with the namespace's last mount.
  for _ in $(seq 1 100); do
    losetup -a 2>/dev/null | grep -q "$scratch" || break
    sleep 0.1
  done
  losetup -a 2>/dev/null | grep -q "$scratch" && fail "loop device left: $(losetup -a | grep "$scratch")"
  [ -z "$(ls -A "$scratch/tmp")" ] || fail "temporary directory left behind after the btrfs run"
else
  echo "note: no btrfs here, its checks skipped"
fi
# Where the image cannot be had the command still runs, told why.
out=$(TMPDIR=$scratch/tmp QX_PLATFORM_SIM=$sim QX_PLATFORM_VAR_BTRFS=not-a-size "$wrapper" \
  sh -c 'echo "fs=$QX_PLATFORM_VAR_FS note=$QX_PLATFORM_VAR_NOTE"' 2>/dev/null)
case "$out" in
  "fs= note="?*) ;;
  *) fail "a btrfs image that cannot be made: $out" ;;
esac

# --- names the run serves on loopback: a private /etc/hosts -----------------------------------
hosts_before=$(md5sum </etc/hosts)
out=$(TMPDIR=$scratch/tmp QX_PLATFORM_SIM=$sim QX_PLATFORM_HOSTS="web-x.localhost bad/name" "$wrapper" \
  sh -c 'getent hosts web-x.localhost; grep -c "bad/name" /etc/hosts' 2>/dev/null)
[ "$out" = "$(printf '127.0.0.1       web-x.localhost\n0')" ] || fail "the run's host names: $out"
[ "$(md5sum </etc/hosts)" = "$hosts_before" ] || fail "the host's /etc/hosts changed"

# --- the whole run: a setting stays in the run ---------------------------------------------------
if [ -n "$run_system" ] && [ -n "$build_dir" ]; then
  # The run's account has a home of its own on the host (under the scratch directory, so that
  # the test may look): the run must write nothing there.
  mkdir -p "$scratch/home"
  HOME=$scratch/home TMPDIR=$scratch/tmp QX_PLATFORM_SIM=$sim \
    "$here/../../scripts/run-in-netns.sh" "$here/whole_run_settings.sh" "$run_system" "$build_dir"
  rc=$?
  [ "$rc" = 0 ] || fail "whole run checks failed (exit $rc)"
  [ -z "$(ls -A "$scratch/home")" ] || fail "the run wrote into the account's home: $(cd "$scratch/home" && find . | head)"
  [ -z "$(ls -A "$scratch/tmp")" ] || fail "temporary directory left behind after the whole run"
fi

# --- exit status and failures -----------------------------------------------------------------
TMPDIR=$scratch/tmp QX_PLATFORM_SIM=$sim "$wrapper" sh -c 'exit 7'
rc=$?
[ "$rc" = 7 ] || fail "exit status not passed on: $rc"
TMPDIR=$scratch/tmp QX_PLATFORM_SIM=$sim "$wrapper" --sim-arg=--no-such-flag true 2>/dev/null
rc=$?
[ "$rc" = 125 ] || fail "a simulator that cannot start should give 125, got $rc"
out=$(echo piped | TMPDIR=$scratch/tmp QX_PLATFORM_SIM=$sim "$wrapper" cat)
[ "$out" = piped ] || fail "standard input not passed through: $out"
[ -z "$(ls -A "$scratch/tmp")" ] || fail "temporary directory left behind after failures"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "ok"
