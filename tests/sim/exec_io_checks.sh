# Sourced by the instance control tool's tests: `exec` passes input byte for byte with -i
# (and none without it), keeps output and error apart and exits with the program's status.
# check_exec_io CTL SELECTOR WORKDIR BYTES; needs fail() from the caller.
check_exec_io() {
  local ctl=$1 sel=$2 work=$3 bytes=$4 rc=0
  head -c "$bytes" /dev/urandom >"$work/in"
  printf '\0\n\377' >>"$work/in"
  $ctl exec -i "$sel" sh -c 'cat; echo to-err >&2; exit 7' <"$work/in" >"$work/out" 2>"$work/err" || rc=$?
  [ "$rc" = 7 ] || fail "exit status $rc"
  cmp -s "$work/in" "$work/out" || fail "stdin/stdout not byte for byte"
  [ "$(cat "$work/err")" = to-err ] || fail "stderr: $(cat "$work/err")"
  [ "$(echo hidden | $ctl exec "$sel" cat)" = "" ] || fail "exec without -i passed input"
}
