#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and `make run` need.
# Idempotent: packages already present are skipped without touching apt.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git curl file
  libboost1.81-all-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libyaml-cpp-dev libarchive-dev libssl-dev libre2-dev
  libfreetype-dev libcrypt-dev uuid-dev zlib1g-dev
  libgtest-dev libgmock-dev
  golang-go golang-github-hashicorp-yamux-dev
  util-linux procps bash openssh-client openssh-server openssl
  iproute2 chromium bubblewrap python3
  btrfs-progs
  nginx-light fonts-wqy-microhei
  libpng-dev libbrotli-dev fonts-dejavu-core python3-fonttools
  socat
  debootstrap systemd-container
  vim-tiny
  unzip nettle-dev python3-yaml
  libminizip-dev
)

# The browser tests' npm packages, into the project-local folder from its lock file; no browser
# download (they drive Debian's chromium).
install_browser_test_packages() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
  [ -d "$dir/node_modules/playwright-core" ] && return 0
  if ! command -v npm >/dev/null; then
    echo "npm is missing: the browser tests need Node.js and npm" >&2
    exit 1
  fi
  (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
}

# The admin page's browser library (vConsole), into its project-local folder from its lock
# file; the build copies its dist file into the embedded page tree.
install_admin_ui_packages() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/quenlix-admin/ui-vendor"
  [ -f "$dir/node_modules/vconsole/dist/vconsole.min.js" ] && return 0
  if ! command -v npm >/dev/null; then
    echo "npm is missing: the admin page's vConsole comes from npm" >&2
    exit 1
  fi
  (cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts)
}

# The web terminal client's browser libraries (xterm.js), into their project-local folder from
# its lock file; the build copies their module files into the runtime's static directory.
install_webshell_client_packages() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/vaxo-webshell/client-vendor"
  [ -f "$dir/node_modules/@xterm/xterm/lib/xterm.mjs" ] && [ -f "$dir/node_modules/@xterm/addon-fit/lib/addon-fit.mjs" ] && return 0
  if ! command -v npm >/dev/null; then
    echo "npm is missing: the web terminal's xterm.js comes from npm" >&2
    exit 1
  fi
  (cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts)
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  install_browser_test_packages
  install_admin_ui_packages
  install_webshell_client_packages
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "run as root (or install them) to continue" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
install_browser_test_packages
install_admin_ui_packages
install_webshell_client_packages
