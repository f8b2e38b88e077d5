#!/usr/bin/env bash
# Runs inside qx_add_platform_test: the seeded simulator answers on the default core
# socket and the extra simulator flags took effect.
set -euo pipefail
sock=/qorapp/run/sys/quenlix-core.sock
[ -S "$sock" ] || { echo "no core socket" >&2; exit 1; }
list=$(curl -sf --unix-socket "$sock" http://core/api/list)
case "$list" in *'"seeded"'*) ;; *) echo "seed not loaded: $list" >&2; exit 1 ;; esac
code=$(curl -s -o /dev/null -w '%{http_code}' --unix-socket "$sock" http://core/api/capabilities)
[ "$code" = 404 ] || { echo "--no-capabilities not applied: $code" >&2; exit 1; }
echo ok
