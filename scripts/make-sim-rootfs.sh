#!/usr/bin/env bash
# make-sim-rootfs.sh [--print-path]
#
# Makes (once) the Debian 12 root file system the platform simulator boots with systemd-nspawn
# for instances of the "systemd" kind, and prints its path. The tree is cached under
# QX_SIM_ROOTFS_CACHE (default /var/cache/quenlix-sim) and rebuilt only when missing or made
# with another package list. The mirror is QX_SIM_ROOTFS_MIRROR when set, else the first Debian
# one in the machine's apt sources (under QX_SIM_APT_DIR, default /etc/apt); without either the
# script fails: it never picks a mirror of its own.
# Concurrent callers wait on a lock; a half-made tree is never published (built aside, then
# renamed into place).
# Exit status: 0 with the path on stdout; 1 when the tree cannot be made (reason on stderr).
set -euo pipefail

CACHE=${QX_SIM_ROOTFS_CACHE:-/var/cache/quenlix-sim}
SUITE=bookworm
# What the instance's set-up scripts and the simulator rely on; python3 serves the run
# command's example page.
PACKAGES=systemd,systemd-sysv,dbus,openssh-server,iproute2,procps,util-linux,coreutils,bash,ca-certificates,python3
STAMP="$SUITE $PACKAGES v1"
TREE=$CACHE/debian12-rootfs

die() { echo "make-sim-rootfs: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || die "needs root (debootstrap)"
command -v debootstrap >/dev/null || die "debootstrap is not installed (apt-get install debootstrap)"
command -v systemd-nspawn >/dev/null || die "systemd-nspawn is not installed (apt-get install systemd-container)"

mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
flock 9

if [ -f "$TREE/.quenlix-sim-stamp" ] && [ "$(cat "$TREE/.quenlix-sim-stamp")" = "$STAMP" ]; then
  echo "$TREE"
  exit 0
fi

APT_DIR=${QX_SIM_APT_DIR:-/etc/apt}

mirror() {
  local f uri
  uri=${QX_SIM_ROOTFS_MIRROR:-}
  uri=${uri#"${uri%%[![:space:]]*}"}
  uri=${uri%"${uri##*[![:space:]]}"}
  if [ -n "$uri" ]; then
    echo "$uri"
    return
  fi
  for f in "$APT_DIR"/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri=$(awk '/^URIs:/ {print $2; exit}' "$f")
    case "$uri" in *security*|"") ;; *) echo "$uri"; return ;; esac
  done
  if [ -f "$APT_DIR/sources.list" ]; then
    uri=$(awk '$1 == "deb" && $0 !~ /security/ {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' "$APT_DIR/sources.list")
    [ -n "$uri" ] && { echo "$uri"; return; }
  fi
  return 1
}

MIRROR=$(mirror) ||
  die "no Debian mirror: the apt sources under $APT_DIR name none; set QX_SIM_ROOTFS_MIRROR to the mirror's URL"
WORK=$(mktemp -d "$CACHE/.build.XXXXXX")
trap 'rm -rf --one-file-system "$WORK"' EXIT
echo "make-sim-rootfs: debootstrap $SUITE from $MIRROR (takes minutes)" >&2
debootstrap --variant=minbase --include="$PACKAGES" "$SUITE" "$WORK/tree" "$MIRROR" >"$WORK/debootstrap.log" 2>&1 \
  || { tail -20 "$WORK/debootstrap.log" >&2; die "debootstrap failed"; }

T=$WORK/tree
# No host keys baked into the cache: each boot's sshd set-up makes its own.
rm -f "$T"/etc/ssh/ssh_host_*
# The instance's sshd is started by the managed set-up only.
rm -f "$T"/etc/systemd/system/multi-user.target.wants/ssh.service "$T"/etc/systemd/system/sshd.service
# Nothing in the container should need a console login or network management.
ln -sf /dev/null "$T"/etc/systemd/system/getty@.service
ln -sf /dev/null "$T"/etc/systemd/system/console-getty.service
ln -sf /dev/null "$T"/etc/systemd/system/systemd-networkd.service
ln -sf /dev/null "$T"/etc/systemd/system/systemd-resolved.service
: >"$T"/etc/machine-id
echo "$STAMP" >"$T/.quenlix-sim-stamp"

rm -rf --one-file-system "$TREE.old"
[ -e "$TREE" ] && mv "$TREE" "$TREE.old"
mv "$T" "$TREE"
rm -rf --one-file-system "$TREE.old"
echo "$TREE"
