#!/usr/bin/env bash
# Road test of the web-shell provider catalogue, "/embed/ssh" and the cross-origin API with curl
# against real quenlix-admin processes (HTTP mode and the SSH-forward daemon, whose gateway serves
# the generated packages), the simulated core and the simulated system API.
#
# Usage: road.sh QUENLIX_ADMIN_BINARY
# Runs inside scripts/run-in-netns.sh and scripts/with-platform-root.sh with the descriptor tree
# of fixtures/tree (QX_PLATFORM_WEBSHELL_PROVIDERS) and the core seed
# platform-sim/fixtures/example-instances.json owned by quenlix-admin-dev.
set -uo pipefail

admin_bin=${1:?usage: road.sh QUENLIX_ADMIN_BINARY}
readonly ADMIN=127.0.0.1:18961
readonly CORE=/qorapp/run/sys/quenlix-core.sock
readonly NOTES=https://notes.box.test
readonly USER_ID=1000
work=$(mktemp -d "${TMPDIR:-/tmp}/qx-providers-road.XXXXXX")
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf -- "$work"
}
trap cleanup EXIT

failures=0
check() {  # check WHAT WANT GOT
  if [ "$2" = "$3" ]; then
    echo "ok - $1"
  else
    echo "FAIL - $1: want [$2] got [$3]"
    failures=$((failures + 1))
  fi
}
contains() {  # contains WHAT NEEDLE HAYSTACK
  case "$3" in
    *"$2"*) echo "ok - $1" ;;
    *) echo "FAIL - $1: [$2] not in [$3]"; failures=$((failures + 1)) ;;
  esac
}

# req METHOD PATH [curl args...]: prints "STATUS BODY" (body on one line); headers in $work/h.
req() {
  local method=$1 path=$2
  shift 2
  local out
  out=$(curl -s -X "$method" -D "$work/h" -o "$work/b" -w '%{http_code}' "$@" "http://$ADMIN$path")
  printf '%s %s' "$out" "$(tr -d '\n' <"$work/b" | sed 's/  */ /g')"
}
header() { tr -d '\r' <"$work/h" | grep -i "^$1:" | sed 's/^[^:]*: //' | paste -sd '|'; }
sysapi_calls() { grep -c "\"method\":\"/cloud.morvith.apis.sys.PackageManager/$1\"" "$QX_PLATFORM_SYSAPI_CALLS"; }

common_env=(PATH=/usr/bin:/bin MORVITH_APP_DEPLOY_ID=quenlix-admin-dev MORVITH_APP_DOMAIN=quenlix.box.test
  QUENLIX_HUX_DISABLE_RESTORE=1)
env "${common_env[@]}" QUENLIX_HUX_MODE=ssh-forward-daemon "$admin_bin" 2>"$work/daemon.log" &
pids+=($!)
env "${common_env[@]}" QUENLIX_HUX_LISTEN=$ADMIN "$admin_bin" 2>"$work/admin.log" &
pids+=($!)
for _ in $(seq 1 600); do
  curl -sf -o /dev/null "http://$ADMIN/api/list" && break
  kill -0 "${pids[1]}" 2>/dev/null || break
  sleep 0.1
done
for _ in $(seq 1 600); do
  curl -s -o /dev/null "http://127.0.0.1:53444/" && break
  sleep 0.1
done

# --- the catalogue -----------------------------------------------------------------------------
r=$(req GET /api/webshell/providers -H "X-QX-USER-ID: $USER_ID")
check "catalogue answers" 200 "${r%% *}"
ids=$(tr -d '\n' <"$work/b" | grep -o '"id": "[^"]*"' | paste -sd ' ')
check "catalogue lists the good providers in order" \
  '"id": "cloud.morvith.quenlix.entry/default" "id": "demo.notes-app/terminal"' "$ids"
contains "built-in entry URL" '"entry_url": "https://webshell-quenlix.box.test/"' "$r"
contains "provider entry URL from the package manager's domain" '"entry_url": "https://notes.box.test/terminal/"' "$r"
contains "provider label is the application's title" '"label": "Notes"' "$r"
contains "the broken descriptor is logged" "webshell provider broken.pkg/web skipped: invalid webshell provider descriptor" "$(cat "$work/admin.log")"
contains "the badly named directory is logged" "webshell provider demo.notes-app/Upper skipped: invalid webshell provider resource name" "$(cat "$work/admin.log")"
contains "the catalogue asks with the user's id" '"x_qorapi_uid":"1000"' "$(grep QueryApplication "$QX_PLATFORM_SYSAPI_CALLS" | tail -n 1)"

# --- "/embed/ssh": the owner from the referring application ------------------------------------
embed() { curl -s -o /dev/null -w '%{http_code} %{redirect_url}' "$@" "http://$ADMIN/embed/ssh?name=dev"; }
check "embed: Referer of an application's domain finds its instance" \
  "302 https://webshell-quenlix.box.test/?embed=1&name=dev%40demo.notes-app" "$(embed -H "Referer: $NOTES/notes/1")"
check "embed: no Referer is the admin's own instance" \
  "302 https://webshell-quenlix.box.test/?embed=1&name=dev%40quenlix-admin-dev" "$(embed)"
r=$(req GET "/embed/ssh?name=dev" -H "Referer: https://nobody.box.test/")
check "embed: a host no application has" "400 invalid deploy id" "$r"
r=$(req GET "/embed/ssh?name=dev" -H "Referer: ::bad")
check "embed: malformed Referer" "400 invalid referer" "$r"

# --- "/unsafe_api/" preflights -----------------------------------------------------------------
pre() { req OPTIONS "$@"; }
r=$(pre /unsafe_api/publish/status -H "Origin: https://evil.example" -H "Access-Control-Request-Method: GET")
check "preflight of a forwarded route from any origin" "204 " "$r"
check "preflight echoes the origin" "https://evil.example" "$(header Access-Control-Allow-Origin)"
check "preflight credentials" "true" "$(header Access-Control-Allow-Credentials)"
r=$(pre /unsafe_api/publish/status -H "Origin: https://evil.example" -H "Access-Control-Request-Method: POST")
check "preflight of a method the row does not take" "405 " "$r"
r=$(pre /unsafe_api/publish/status -H "Access-Control-Request-Method: GET")
check "preflight without Origin" '400 { "error": "origin is required"}' "$r"
r=$(pre /unsafe_api/publish/status -H "Origin: null" -H "Access-Control-Request-Method: GET")
check "preflight from an opaque origin" '403 { "error": "invalid origin"}' "$r"
r=$(pre /unsafe_api/publish/status -H "Origin: $NOTES")
check "preflight without a method" '400 { "error": "access-control-request-method is required"}' "$r"
for forwarding in X-Forwarded-Host X-Original-Host Forwarded X-QX-USER-ID x-forwarded-host; do
  pre /unsafe_api/publish/services -H "Origin: $NOTES" -H "Access-Control-Request-Method: POST" \
    -H "Access-Control-Request-Headers: x-token, $forwarding" >/dev/null
  check "preflight never allows $forwarding" "x-token" "$(header Access-Control-Allow-Headers)"
done
pre /unsafe_api/webshell/providers -H "Origin: $NOTES" -H "Access-Control-Request-Method: GET" \
  -H "Access-Control-Request-Headers: forwarded" >/dev/null
check "preflight asking only for a forwarding header gets the default" "Content-Type" "$(header Access-Control-Allow-Headers)"
r=$(pre /unsafe_api/publish/services/some-id -H "Origin: $NOTES" -H "Access-Control-Request-Method: DELETE")
check "preflight of an item DELETE" "204 " "$r"
check "item DELETE is among the allowed methods" "GET, POST, DELETE, OPTIONS" "$(header Access-Control-Allow-Methods)"
r=$(pre /unsafe_api/publish/services -H "Origin: $NOTES" -H "Access-Control-Request-Method: DELETE")
check "preflight of a DELETE on the collection" "405 " "$r"
r=$(pre /unsafe_api/publish/services -H "Origin: $NOTES" -H "Access-Control-Request-Method: PUT")
check "preflight of PUT" "405 " "$r"

# --- "/unsafe_api/" requests: login, origin, forwarding ----------------------------------------
as_user=(-H "X-QX-USER-ID: $USER_ID")
r=$(req GET /unsafe_api/publish/status -H "Origin: $NOTES")
check "no user" '401 { "error": "login is required"}' "$r"
r=$(req GET /unsafe_api/publish/status "${as_user[@]}")
check "no Origin" '403 { "error": "origin is required"}' "$r"
r=$(req GET /unsafe_api/publish/status "${as_user[@]}" -H "Origin: https://evil.example")
check "another site" '403 { "error": "webshell provider origin is not allowed"}' "$r"
r=$(req GET /unsafe_api/publish/status "${as_user[@]}" -H "Origin: null")
check "opaque origin" '403 { "error": "invalid origin"}' "$r"
r=$(req GET /unsafe_api/publish/status "${as_user[@]}" -H "Origin: https://NOTES.box.test:443")
check "provider origin (case, port 443) reaches the gateway status" 200 "${r%% *}"
contains "gateway status forwarded" '"ready": true' "$r"
check "the answer carries the CORS headers" "https://NOTES.box.test:443" "$(header Access-Control-Allow-Origin)"
r=$(req GET /unsafe_api/publish/status "${as_user[@]}" -H "Origin: http://notes.box.test:8443")
check "a provider host on another port" '403 { "error": "webshell provider origin is not allowed"}' "$r"
r=$(req GET /unsafe_api/webshell/providers "${as_user[@]}" -H "Origin: https://webshell-quenlix.box.test")
check "the built-in provider's host reads the catalogue" 200 "${r%% *}"
contains "forwarded catalogue" '"id": "demo.notes-app/terminal"' "$r"
for bad in "POST /unsafe_api/publish/status" "GET /unsafe_api/" "GET /unsafe_api/nothing" "GET /unsafe_api/api/list"; do
  r=$(req ${bad% *} "${bad#* }" "${as_user[@]}" -H "Origin: $NOTES")
  check "$bad is not a route" "404 404 page not found" "$r"
done
r=$(req GET /unsafe_api/publish/servicesX -H "Origin: $NOTES")
check "a look-alike of the services path meets the login check" '401 { "error": "login is required"}' "$r"
r=$(req GET /unsafe_api/publish/servicesX "${as_user[@]}" -H "Origin: $NOTES")
check "a look-alike of the services path is no route" "404 404 page not found" "$r"
r=$(req PUT /unsafe_api/publish/services "${as_user[@]}" -H "Origin: $NOTES")
check "PUT on the services" "404 404 page not found" "$r"

# --- publish services --------------------------------------------------------------------------
svc=(-H "Origin: $NOTES" "${as_user[@]}")
r=$(req GET /unsafe_api/publish/services "${svc[@]}")
check "no services yet" '200 { "services": []}' "$r"
create() { req POST /unsafe_api/publish/services "${svc[@]}" "$@"; }
good=(-F instance_name=devbox -F upstream=http://127.0.0.1:8000 -F package_id=demo.shop -F title=Shop)
r=$(create "${good[@]}" -F app_url=http://shop.box.test/)
check "http app URL" '400 { "error": "app_url is required"}' "$r"
r=$(create "${good[@]}" -F app_url=https://Shop.box.test/)
check "upper-case app URL label" '400 { "error": "invalid app_url"}' "$r"
r=$(create "${good[@]}" -F app_url=https://shop.box.test/ -F skip_auth=maybe)
check "skip_auth outside the lists" '400 { "error": "skip_auth must be a boolean"}' "$r"
r=$(create -F instance_name=ghost -F upstream=http://127.0.0.1:8000 -F package_id=demo.shop -F title=Shop -F app_url=https://shop.box.test/)
check "unknown instance" '404 { "error": "instance not found"}' "$r"
r=$(create -F instance_name=dev@other.app -F upstream=http://127.0.0.1:8000 -F package_id=demo.shop -F title=Shop -F app_url=https://shop.box.test/)
check "another application's unknown instance" '404 { "error": "instance not found"}' "$r"
r=$(create -F instance_name=devbox -F upstream=ftp://x -F package_id=demo.shop -F title=Shop -F app_url=https://shop.box.test/)
check "bad upstream" '400 { "error": "upstream must be a valid http/https url"}' "$r"
r=$(create -F instance_name=devbox -F upstream=http://127.0.0.1:8000 -F package_id=Demo.Shop -F title=Shop -F app_url=https://shop.box.test/)
check "bad package id" '400 { "error": "invalid package id"}' "$r"
r=$(create -F instance_name=devbox -F upstream=http://127.0.0.1:8000 -F package_id=demo.shop -F app_url=https://shop.box.test/)
check "no title" '400 { "error": "title is required"}' "$r"
r=$(create -H "Content-Type: application/json" --data '{"instance_name":"devbox"}')
check "not a form" '400 { "error": "invalid multipart form"}' "$r"
head -c $((17 << 20)) /dev/zero >"$work/big"
r=$(create "${good[@]}" -F app_url=https://shop.box.test/ -F "blob=@$work/big")
check "a form over 16 MiB" '400 { "error": "invalid multipart form"}' "$r"
printf 'not a png' >"$work/bad.png"
r=$(create "${good[@]}" -F app_url=https://shop.box.test/ -F "icon=@$work/bad.png")
check "an icon that is no PNG" '400 { "error": "icon must be a valid png image"}' "$r"
installs_before=$(sysapi_calls Install)
r=$(create -F instance_name=devbox -F upstream=http://127.0.0.1:8000 -F package_id=demo.notes-app -F title=Mine -F app_url=https://notes.box.test/)
check "an installed application that no published service holds" \
  '403 { "error": "package id names an installed application that is not a published service"}' "$r"
r=$(create -F instance_name=devbox -F upstream=http://127.0.0.1:8000 -F package_id=quenlix-admin-dev -F title=Mine -F app_url=https://quenlix.box.test/)
check "the admin application itself" \
  '403 { "error": "package id names an installed application that is not a published service"}' "$r"
check "no install for refused package ids" "$installs_before" "$(sysapi_calls Install)"

r=$(create "${good[@]}" -F 'app_url=https://shop.box.test/path?q=1#f' -F skip_auth=YES)
check "create answers 201" 201 "${r%% *}"
id=$(grep -o '"id": "[^"]*"' "$work/b" | head -n 1 | sed 's/.*: "//; s/"$//')
check "the created item" "201 { \"id\": \"$id\", \"instance_name\": \"devbox\", \"upstream\": \"http://127.0.0.1:8000\", \"package_id\": \"demo.shop\", \"app_url\": \"https://shop.box.test/\", \"title\": \"Shop\", \"skip_auth\": true}" "$r"
check "the CORS headers on the create" "$NOTES" "$(header Access-Control-Allow-Origin)"
install=$(grep '"/cloud.morvith.apis.sys.PackageManager/Install"' "$QX_PLATFORM_SYSAPI_CALLS" | tail -n 1)
contains "installed as the administrator" '"x_qorapi_uid":"1000"' "$install"
contains "installed under the package id" '"appid":"demo.shop"' "$install"
contains "installed under the subdomain and title" '"subdomain":"shop","title":"Shop"' "$install"
r=$(req GET /unsafe_api/publish/services "${svc[@]}")
check "the list shows the service with its domain" "200 { \"services\": [ { \"id\": \"$id\", \"instance_name\": \"devbox\", \"upstream\": \"http://127.0.0.1:8000\", \"package_id\": \"demo.shop\", \"app_url\": \"https://shop.box.test/\", \"title\": \"Shop\", \"skip_auth\": true } ]}" "$r"
r=$(create -F instance_name=devbox@quenlix-admin-dev -F upstream=http://127.0.0.1:8001 -F package_id=demo.shop -F title=Shop2 -F app_url=https://shop.box.test/)
check "the same instance updates its service" "201 { \"id\": \"$id\", \"instance_name\": \"devbox@quenlix-admin-dev\", \"upstream\": \"http://127.0.0.1:8001\", \"package_id\": \"demo.shop\", \"app_url\": \"https://shop.box.test/\", \"title\": \"Shop2\", \"skip_auth\": false}" "$r"
r=$(create -F instance_name=archlab -F upstream=http://127.0.0.1:8000 -F package_id=demo.shop -F title=Taken -F app_url=https://shop.box.test/)
check "another instance cannot take the package" \
  '403 { "error": "package id is held by the published service of another instance"}' "$r"

r=$(req DELETE /unsafe_api/publish/services/ "${svc[@]}")
check "delete without id" '400 { "error": "publish id is required"}' "$r"
r=$(req DELETE /unsafe_api/publish/services/a/b "${svc[@]}")
check "delete with a slash in the id" '400 { "error": "publish id is required"}' "$r"
r=$(req DELETE /unsafe_api/publish/services/no-such-id "${svc[@]}")
check "delete of an unknown id" '404 { "error": "publish service not found"}' "$r"
r=$(req DELETE "/unsafe_api/publish/services/$id/" -H "Origin: https://evil.example" "${as_user[@]}")
check "delete from another site" '403 { "error": "webshell provider origin is not allowed"}' "$r"
r=$(req DELETE "/unsafe_api/publish/services/$id/" "${svc[@]}")
check "delete with a final slash" '200 { "ok": true}' "$r"
contains "uninstalled" '"appid":"demo.shop"' "$(grep '"/cloud.morvith.apis.sys.PackageManager/Uninstall"' "$QX_PLATFORM_SYSAPI_CALLS" | tail -n 1)"
r=$(req GET /unsafe_api/publish/services "${svc[@]}")
check "no services after the delete" '200 { "services": []}' "$r"

# --- one catalogue listing per request: the list with 100 instances ----------------------------
for i in $(seq 1 100); do
  curl -sf -o /dev/null --unix-socket "$CORE" -H 'Content-Type: application/json' \
    --data "{\"name\":\"bulk$i\",\"owner_deploy_id\":\"quenlix-admin-dev\",\"status\":\"stopped\",\"username\":\"u\"}" \
    http://sim/sim/instance
done
before=$(sysapi_calls QueryApplication)
r=$(req GET /api/list "${as_user[@]}")
check "the list answers" 200 "${r%% *}"
check "the list has every instance" 103 "$(grep -o '"webshell_url"' "$work/b" | wc -l | tr -d ' ')"
check "the list reads the catalogue once for all rows" 1 $(($(sysapi_calls QueryApplication) - before))
before=$(sysapi_calls QueryApplication)
req GET /unsafe_api/webshell/providers "${svc[@]}" >/dev/null
check "a forwarded catalogue from a provider origin reads the catalogue once" 1 $(($(sysapi_calls QueryApplication) - before))

kill -0 "${pids[1]}" 2>/dev/null
check "quenlix-admin is still running" 0 $?
if [ "$failures" != 0 ]; then
  echo "--- admin log"
  tail -n 40 "$work/admin.log"
fi
echo "providers road: $failures failure(s)"
[ "$failures" = 0 ]
