#!/usr/bin/env bash
# make-test-certs.sh DIR [--app-key rsa|ed25519] [--serial TEXT] [--server-name NAME]...
#
# Makes a throw-away certificate set for the simulated system API in DIR:
#   ca.crt, ca.key          a test CA
#   server.crt, server.key  the API server (subject alternative name "localhost", or the DNS
#                           names given with --server-name)
#   app.crt, app.key        the application's client certificate; its subject
#                           carries the serialNumber attribute TEXT (default
#                           "qx-test-app"), which the device path signs
# The keys are made fresh on every run and never leave DIR.
set -euo pipefail

die() {
  echo "make-test-certs: $*" >&2
  exit 1
}

[ $# -ge 1 ] || die "usage: make-test-certs.sh DIR [--app-key rsa|ed25519] [--serial TEXT] [--server-name NAME]..."
dir=$1
shift
app_key=rsa
serial=qx-test-app
san=""
while [ $# -gt 0 ]; do
  case "$1" in
    --app-key) app_key=$2; shift 2 ;;
    --serial) serial=$2; shift 2 ;;
    --server-name)
      case "$2" in "" | *[!A-Za-z0-9.-]*) die "not a DNS name: $2" ;; esac
      san=${san:+$san,}DNS:$2
      shift 2
      ;;
    *) die "unknown option: $1" ;;
  esac
done

mkdir -p "$dir"
cd "$dir"
umask 077
days=30

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key 2>/dev/null
openssl req -x509 -new -key ca.key -sha256 -days "$days" -subj "/CN=qx test platform CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out ca.crt 2>/dev/null

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out server.key 2>/dev/null
openssl req -new -key server.key -subj "/CN=platform-sysapi" -out server.csr 2>/dev/null
printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "${san:-DNS:localhost}" >server.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days "$days" -sha256 \
  -extfile server.ext -out server.crt 2>/dev/null

case "$app_key" in
  rsa) openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out app.key 2>/dev/null ;;
  ed25519) openssl genpkey -algorithm ED25519 -out app.key 2>/dev/null ;;
  *) die "unknown --app-key: $app_key" ;;
esac
openssl req -new -key app.key -subj "/CN=qx test app/serialNumber=$serial" -out app.csr 2>/dev/null
printf 'extendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE\n' >app.ext
openssl x509 -req -in app.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days "$days" -sha256 \
  -extfile app.ext -out app.crt 2>/dev/null

rm -f server.csr server.ext app.csr app.ext ca.srl
chmod 0644 ca.crt server.crt app.crt
