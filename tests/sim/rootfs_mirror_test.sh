#!/usr/bin/env bash
# rootfs_mirror_test.sh <make-sim-rootfs.sh>
# The instance tree's mirror comes from the machine's apt sources or from QX_SIM_ROOTFS_MIRROR;
# where neither names one, the script fails at once with a message naming the setting, and it
# never falls back to a host of its own choosing.
set -uo pipefail

script=$(realpath "$1")
if [ "$(id -u)" != 0 ] || ! command -v debootstrap >/dev/null || ! command -v systemd-nspawn >/dev/null; then
  echo "skipped: needs root, debootstrap and systemd-nspawn (the script's own checks come first)"
  exit 77
fi
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
scratch=$(mktemp -d /tmp/rootfs-mirror-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# Apt sources that name no usable mirror: none at all, and only a security archive.
mkdir -p "$scratch/none/sources.list.d" "$scratch/security-only/sources.list.d"
printf 'Types: deb\nURIs: http://127.0.0.1:9/debian-security\nSuites: bookworm-security\n' \
  >"$scratch/security-only/sources.list.d/debian.sources"
printf 'deb http://127.0.0.1:9/debian-security bookworm-security main\n' >"$scratch/security-only/sources.list"
for apt in none security-only; do
  for mirror in "" "   "; do
    out=$(QX_SIM_APT_DIR=$scratch/$apt QX_SIM_ROOTFS_MIRROR=$mirror QX_SIM_ROOTFS_CACHE=$scratch/cache-$apt \
      "$script" 2>"$scratch/err")
    rc=$?
    err=$(cat "$scratch/err")
    [ "$rc" = 1 ] || fail "$apt, mirror '$mirror': exit $rc, want 1"
    [ -z "$out" ] || fail "$apt: printed a path: $out"
    case "$err" in
      *QX_SIM_ROOTFS_MIRROR*) ;;
      *) fail "$apt: the message does not name QX_SIM_ROOTFS_MIRROR: $err" ;;
    esac
    case "$err" in
      *debootstrap\ *from*) fail "$apt: started debootstrap: $err" ;;
    esac
    [ -z "$(find "$scratch/cache-$apt" -mindepth 1 -name '.build.*' 2>/dev/null)" ] ||
      fail "$apt: a build directory was left"
  done
done

# No line of the script that runs names an outside host.
if grep -v '^[[:space:]]*#' "$script" | grep -nE '[a-z]+://[A-Za-z0-9]' >"$scratch/hosts"; then
  fail "the script names a host: $(cat "$scratch/hosts")"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "ok"
