#!/usr/bin/env bash
# platform_root_test.sh <with-platform-root.sh> <platform-sim>
# The child of with-platform-root.sh sees private, fresh /qorapp, /qorsys and /qorinit with
# the simulator answering on the core socket; afterwards nothing is left on the host:
# no platform directories, no temporary directory, no process.
set -uo pipefail

wrapper=$(realpath "$1")
sim_src=$(realpath "$2")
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
check '[ "$(ls -A /qorapp)" = run ]'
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
(
  cd "$scratch" || exit 1
  TMPDIR=$scratch/tmp QX_PLATFORM_SIM=$sim QX_PLATFORM_SEED=$scratch/seed.json \
    EXPECT_CWD=$scratch SCRATCH=$scratch \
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
