#!/usr/bin/env bash
# run.sh <build-dir> [seconds per side]: the publish benchmark in a private network namespace and
# platform root (its loopback ports and /qorapp are its own).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: run.sh <build-dir> [seconds]}" && pwd)
nginx=$(command -v nginx || echo /usr/sbin/nginx)
seed=$(mktemp)
trap 'rm -f "$seed"' EXIT
echo '{"instances": [{"name": "box", "owner_deploy_id": "app.me", "status": "running", "network_mode": "nat"}]}' >"$seed"
QX_PLATFORM_SIM=$build/platform-sim/platform-sim QX_PLATFORM_SIM_LOG=/dev/null QX_PLATFORM_SYSAPI=none \
  "$root/scripts/run-in-netns.sh" "$root/scripts/with-platform-root.sh" --seed "$seed" \
  --sim-arg=--owner-deploy-id=app.me -- \
  "$build/bench/publish/publish_bench" "$build/quenlix-admin/quenlix-admin" "$nginx" "${@:2}"
