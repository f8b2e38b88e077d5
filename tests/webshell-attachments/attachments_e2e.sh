#!/usr/bin/env bash
# The attachment routes of the real vaxo-webshell process against a simulated
# instance: uploads land in the instance's /tmp as the login user, listings
# and downloads come back byte for byte, zips pass unzip -t, bad input gets its
# status and text, and a link planted at the target name is never followed.
# Runs inside scripts/with-platform-root.sh and a network namespace of its own.
#   attachments_e2e.sh <vaxo-webshell> [--big]   (--big: 1 GiB up and down, peak RSS < 64 MiB)
set -euo pipefail
exe=$1
big=${2:-}
ctl=/qorinit/quenlixctl
sel=devbox@quenlix-admin-dev
base=http://127.0.0.1:8080
H="X-QX-USER-ID: admin"
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d "${QX_PLATFORM_TMP:-/tmp}/qxattach-XXXXXX")
srv=
cleanup() {
  if [ -n "$srv" ]; then kill "$srv" 2>/dev/null || true; wait "$srv" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
in_instance() { "$ctl" exec "$sel" sh -c "$1"; }

# The program root: the executable beside its runtime files.
mkdir -p "$work/root"
cp "$exe" "$work/root/vaxo-webshell"
cp -r "$(dirname "$exe")/runtime" "$work/root/runtime"
MORVITH_APP_DEPLOY_UID=1000 "$work/root/vaxo-webshell" >"$work/server.log" 2>&1 &
srv=$!
until curl -s -o /dev/null "$base/api/server-revision"; do
  kill -0 "$srv" 2>/dev/null || { cat "$work/server.log"; fail "server ended"; }
  sleep 0.1
done

# call METHOD URL-suffix [curl args...]: prints "STATUS BODY" (body on one line).
call() {
  local m=$1 u=$2
  shift 2
  curl -s -X "$m" -H "$H" -o "$work/body" -w '%{http_code}' "$@" "$base$u" >"$work/code" || true
  printf '%s %s' "$(cat "$work/code")" "$(tr '\n' '|' <"$work/body")"
}
expect() {  # expect WANT GOT
  [ "$2" = "$1" ] || fail "want [$1], got [$2]"
}
up="/api/attachments?name=$sel"

# --- upload two files and a pasted text (no file name)
printf 'first file\n' >"$work/a.txt"
head -c 300000 /dev/urandom >"$work/b.bin"
printf 'pasted' >"$work/paste"
got=$(call POST "$up" -F "file=@$work/a.txt" -F "file=@$work/b.bin;filename=../../etc/b.bin" \
  -F "file=@$work/paste;filename=" -F "other=ignored")
expect '201 {"files":[{"name":"a.txt","path":"/tmp/a.txt","size":11},{"name":"b.bin","path":"/tmp/b.bin","size":300000},{"name":"clipboard.txt","path":"/tmp/clipboard.txt","size":6}]}|' "$got"
# Owned by the login user, mode 600, nothing left behind but the files.
expect "admin 600 admin 600 admin 600" "$(in_instance 'stat -c "%U %a" /tmp/a.txt /tmp/b.bin /tmp/clipboard.txt' | tr '\n' ' ' | sed 's/ $//')"
expect "a.txt b.bin clipboard.txt" "$(in_instance 'cd /tmp && ls -A' | tr '\n' ' ' | sed 's/ $//')"
[ ! -e /etc/b.bin ] || fail "an upload left the instance"
# The same name again gets the dated name.
got=$(call POST "$up" -F "file=@$work/a.txt")
echo "$got" | grep -Eq '^201 \{"files":\[\{"name":"a.txt","path":"/tmp/a-[0-9]{8}-[0-9]{6}-1.txt","size":11\}\]\}' || fail "second upload: $got"

# --- listing
got=$(call GET "/api/attachments/files?name=$sel&path=/tmp")
echo "$got" | grep -q '^200 {"path":"/tmp","parent":"/","entries":\[{"name":"a-' || fail "listing: $got"
echo "$got" | grep -q '{"name":"b.bin","path":"/tmp/b.bin","type":"file","size":300000,"modified":[1-9]' || fail "listing: $got"
# Names with control bytes and DEL are escaped; invalid UTF-8 is replaced.
in_instance "mkdir /tmp/odd && : > \"/tmp/odd/\$(printf 'c\\001\\177\\377')\" && : > /tmp/odd/.hidden && ln -s /nowhere /tmp/odd/dangling && ln -s /tmp /tmp/odd/up"
got=$(call GET "/api/attachments/files?name=$sel&path=/tmp/odd")
del=$'\177'
expect '200 {"path":"/tmp/odd","parent":"/tmp","entries":[{"name":"c\u0001'"$del"'�","path":"/tmp/odd/c\u0001'"$del"'�","type":"file","size":0,"modified":'"$(in_instance 'stat -c %Y /tmp/odd/.hidden')"'},{"name":"up","path":"/tmp/odd/up","type":"dir","size":4,"modified":'"$(in_instance 'stat -c %Y /tmp/odd/up')"'},{"name":".hidden","path":"/tmp/odd/.hidden","type":"file","size":0,"modified":'"$(in_instance 'stat -c %Y /tmp/odd/.hidden')"'}]}|' "$got"
expect '502 exit status 1: path is not a directory|' "$(call GET "/api/attachments/files?name=$sel&path=/tmp/a.txt")"

# --- downloads: one file byte for byte, a zip of a tree
curl -s -H "$H" -D "$work/head" -o "$work/b.out" "$base/api/attachments/download?name=$sel&path=/tmp/b.bin"
cmp -s "$work/b.bin" "$work/b.out" || fail "single download differs"
grep -qi '^Content-Disposition: attachment; filename=b.bin' "$work/head" || fail "$(cat "$work/head")"
grep -qi '^Content-Length: 300000' "$work/head" || fail "$(cat "$work/head")"
in_instance 'mkdir -p "/tmp/tree/sub dir/deep" && printf x > "/tmp/tree/sub dir/deep/f.txt" && printf y > /tmp/tree/.bashrc && ln -s /tmp/tree /tmp/tree/loop && printf z > /tmp/tree/z.txt && chown -R admin:admin /tmp/tree'
curl -s -H "$H" -D "$work/head" -o "$work/t.zip" "$base/api/attachments/download?name=$sel&path=/tmp/tree"
grep -qi '^Content-Disposition: attachment; filename=tree.zip' "$work/head" || fail "$(cat "$work/head")"
unzip -tq "$work/t.zip" >/dev/null || fail "unzip -t failed"
expect "drwxr-xr-x tree/|drwxr-xr-x tree/sub dir/|drwxr-xr-x tree/sub dir/deep/|-rw-r--r-- tree/sub dir/deep/f.txt|-rw-r--r-- tree/z.txt|-rw-r--r-- tree/bashrc|" \
  "$(unzip -Z "$work/t.zip" | awk '$1 ~ /^[d-]/ { n = $0; for (i = 0; i < 8; i++) sub(/^[^ ]+ +/, "", n); printf "%s %s|", $1, n }')"
# Two selections with the same name.
curl -s -H "$H" -D "$work/head" -o "$work/two.zip" "$base/api/attachments/download?name=$sel&path=/tmp/a.txt&path=/tmp/odd/../a.txt"
grep -qi '^Content-Disposition: attachment; filename=webshell-files.zip' "$work/head" || fail "$(cat "$work/head")"
expect "a.txt a-2.txt" "$(unzip -Z1 "$work/two.zip" | tr '\n' ' ' | sed 's/ $//')"
# A member that cannot be read is found before the first byte: the answer is
# the error with the tool's reason and the path, and nothing of an archive.
in_instance 'printf secret > /tmp/locked && chmod 600 /tmp/locked && mkdir /tmp/lockdir && printf x > /tmp/lockdir/a.txt && cp /tmp/locked /tmp/lockdir/locked'
shadow="502 exit status 1: head: cannot open '/etc/shadow' for reading: Permission denied|"
for q in "path=/etc/hostname&path=/etc/shadow" "path=/etc/shadow" "path=/tmp/a.txt&path=/tmp/locked" "path=/tmp/lockdir" "path=/tmp/a.txt&path=/tmp/lockdir"; do
  want=$shadow
  case $q in
    *lockdir) want="502 exit status 1: head: cannot open '/tmp/lockdir/locked' for reading: Permission denied|" ;;
    *locked) want="502 exit status 1: head: cannot open '/tmp/locked' for reading: Permission denied|" ;;
  esac
  expect "$want" "$(call GET "/api/attachments/download?name=$sel&$q")"
done
# A failure that only shows when the file is read (/proc/self/mem opens, and
# reading it fails) ends the entries: the archive is still finished and
# holds what came before it.
curl -sf -H "$H" -o "$work/short.zip" "$base/api/attachments/download?name=$sel&path=/tmp/a.txt&path=/proc/self/mem&path=/tmp/b.bin" || fail "short zip: curl $?"
unzip -tq "$work/short.zip" >/dev/null || fail "the short zip fails unzip -t"
expect "a.txt" "$(unzip -Z1 "$work/short.zip" | tr '\n' ' ' | sed 's/ $//')"
# The same file alone: the error before the first byte.
expect '502 exit status 1: cat: /proc/self/mem: Input/output error|' "$(call GET "/api/attachments/download?name=$sel&path=/proc/self/mem")"
# A file larger than its stat size (0 for /proc files) comes whole, not cut at that size.
curl -sf -H "$H" -o "$work/environ" "$base/api/attachments/download?name=$sel&path=/proc/self/environ" || fail "environ: curl $?"
tr '\0' '\n' <"$work/environ" | grep -qx 'USER=admin' || fail "environ: $(tr '\0' ' ' <"$work/environ")"

# --- bad input: status and text
expect '400 name is required|' "$(call POST "/api/attachments" -F "file=@$work/a.txt")"
expect '401 account id is required|' "$(curl -s -w '%{http_code}' -o "$work/body" -F "file=@$work/a.txt" "$base$up"; printf ' %s' "$(tr '\n' '|' <"$work/body")")"
expect '403 instance is not accessible by current account|' "$(call POST "/api/attachments?name=ghost@quenlix-admin-dev" -F "file=@$work/a.txt")"
expect '405 ' "$(call PUT "$up")"
expect '400 invalid upload|' "$(call POST "$up" -H 'Content-Type: multipart/form-data' --data-binary 'x')"
expect '400 invalid upload|' "$(call POST "$up" -H 'Content-Type: application/json' --data-binary '{}')"
body=$'--B\r\nContent-Disposition: form-data; name="file"; filename="cut.txt"\r\n\r\nhalf a part'
expect '400 invalid upload|' "$(call POST "$up" -H 'Content-Type: multipart/form-data; boundary=B' --data-binary "$body")"
body=$'--B\r\nContent-Disposition: form-data; name="other"\r\n\r\nx\r\n--B--\r\n'
expect '400 file is required|' "$(call POST "$up" -H 'Content-Type: multipart/form-data; boundary=B' --data-binary "$body")"
# No final boundary after a complete part: the file is stored.
body=$'--B\r\nContent-Disposition: form-data; name="file"; filename="nofinal.txt"\r\n\r\nok\r\n--B'
expect '201 {"files":[{"name":"nofinal.txt","path":"/tmp/nofinal.txt","size":2}]}|' "$(call POST "$up" -H 'Content-Type: multipart/form-data; boundary=B' --data-binary "$body")"
# A stored part then a broken one: the reply names what stayed.
body=$'--B\r\nContent-Disposition: form-data; name="file"; filename="kept.txt"\r\n\r\nok\r\n--B\r\nContent-Disposition: form-data; name="file"; filename="lost.txt"\r\n\r\nhal'
expect '400 invalid upload|stored before the failure: /tmp/kept.txt|' "$(call POST "$up" -H 'Content-Type: multipart/form-data; boundary=B' --data-binary "$body")"
in_instance '[ ! -e /tmp/lost.txt ] && ! ls -A /tmp | grep -q upload-' || fail "a broken part left files behind"
# 33 file parts: 32 stored, then 400.
args=()
for i in $(seq 33); do args+=(-F "file=@$work/a.txt;filename=many$i.txt"); done
got=$(call POST "$up" "${args[@]}")
echo "$got" | grep -q '^400 too many files|stored before the failure: /tmp/many1.txt .* /tmp/many32.txt|$' || fail "33 parts: $got"
in_instance '[ ! -e /tmp/many33.txt ]' || fail "the 33rd part was stored"
# Names with ../ and control bytes stay in /tmp under their cleaned name.
got=$(call POST "$up" -F "file=@$work/a.txt;filename=..\\..\\root\\x:y?.txt" -F "file=@$work/a.txt;filename=$(printf 'tab\tdel\177.sh')")
expect '201 {"files":[{"name":"x-y-.txt","path":"/tmp/x-y-.txt","size":11},{"name":"tab-del-.sh","path":"/tmp/tab-del-.sh","size":11}]}|' "$got"
# Download refusals.
expect '400 path is required|' "$(call GET "/api/attachments/download?name=$sel&path=%20")"
paths=$(for i in $(seq 65); do printf '&path=/tmp/p%d' "$i"; done)
expect '400 too many files|' "$(call GET "/api/attachments/download?name=$sel$paths")"
expect '502 exit status 1: selected path is not a file or directory|' "$(call GET "/api/attachments/download?name=$sel&path=/nonexistent")"
# The login user's rights hold: root's private files are not readable.
in_instance 'mkdir -p /root/private && printf s > /root/private/key && chmod 700 /root/private'
got=$(call GET "/api/attachments/download?name=$sel&path=/root/private/key")
echo "$got" | grep -q '^502 exit status 1: selected path is not a file or directory' || fail "root's file: $got"
got=$(call GET "/api/attachments/files?name=$sel&path=/root/private")
echo "$got" | grep -q '^502 exit status ' || fail "root's dir listed: $got"

# A client that goes away in the middle of a file leaves neither the file nor its placeholder.
python3 - "$ctl" "$sel" <<'PY'
import socket, subprocess, sys, time
ctl, sel = sys.argv[1:3]
s = socket.create_connection(("127.0.0.1", 8080))
s.sendall(b"POST /api/attachments?name=" + sel.encode() + b" HTTP/1.1\r\nHost: x\r\nX-QX-USER-ID: admin\r\n"
          b"Content-Type: multipart/form-data; boundary=B\r\nContent-Length: 100000000\r\n\r\n"
          b"--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cut.bin\"\r\n\r\n" + b"x" * 200000)
# Until the store command writes the temporary file.
while subprocess.run([ctl, "exec", sel, "sh", "-c", "ls -A /tmp | grep -q '^cut.bin.upload-'"]).returncode != 0:
    time.sleep(0.1)
s.close()
PY
for _ in $(seq 3000); do in_instance '! ls -A /tmp | grep -q "^cut.bin"' && break; sleep 0.1; done
in_instance '! ls -A /tmp | grep -q "^cut.bin"' || fail "a broken-off upload left $(in_instance 'ls -A /tmp | grep ^cut.bin')"

# --- a link planted at the target name by another user is not followed
in_instance 'printf original > /root/victim && chmod 644 /root/victim && setpriv --reuid 65534 --regid 65534 --clear-groups ln -s /root/victim /tmp/evil.txt && setpriv --reuid 65534 --regid 65534 --clear-groups ln -s /root/victim /tmp/clip'
printf 'attack' >"$work/evil"
got=$(call POST "$up" -F "file=@$work/evil;filename=evil.txt")
echo "$got" | grep -Eq '^201 \{"files":\[\{"name":"evil.txt","path":"/tmp/evil-[0-9]{8}-[0-9]{6}-1.txt","size":6\}\]\}' || fail "planted link: $got"
expect "original" "$(in_instance 'cat /root/victim')"
expect "/root/victim" "$(in_instance 'readlink /tmp/evil.txt')"

if [ "$big" = --big ]; then
  # 1 GiB up and 1 GiB down as a zip; the server's peak resident memory stays small.
  truncate -s 1G "$work/huge"
  got=$(call POST "$up" -F "file=@$work/huge;filename=huge.bin")
  expect '201 {"files":[{"name":"huge.bin","path":"/tmp/huge.bin","size":1073741824}]}|' "$got"
  curl -s -H "$H" -o - "$base/api/attachments/download?name=$sel&path=/tmp/huge.bin&path=/tmp/a.txt" >"$work/huge.zip"
  unzip -tq "$work/huge.zip" >/dev/null || fail "the 1 GiB zip fails unzip -t"
  hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$srv/status")
  echo "server peak resident memory: ${hwm} KiB"
  [ "$hwm" -lt 65536 ] || fail "peak resident memory ${hwm} KiB"
fi
# A sanitizer build's reports end up in the server's log.
kill "$srv"
wait "$srv" || true
srv=
if grep -E -A30 "Sanitizer|runtime error" "$work/server.log"; then fail "sanitizer report in the server's log"; fi
echo ok
