#!/bin/sh
# The instance control tool as the tests run it: every command is recorded by
# kind in tool.log beside this script; attach commands run a scripted agent
# when attach-mode names one.
d=$(dirname "$0")
kind=other
case "$*" in
  *"agent daemon"*) kind=start ;;
  *"tar -xpf"*) kind=install ;;
  *manifest_path=*) kind=check ;;
  *" agent request "*)
    eval "last=\${$#}"
    kind="request-$(printf %s "$last" | base64 -d | sed -n 's/.*"type":"\([a-z]*\)".*/\1/p')" ;;
  *" agent attach "*) kind=attach ;;
esac
echo "$kind" >>"$d/tool.log"
if [ "$kind" = attach ]; then
  mode=$(cat "$d/attach-mode" 2>/dev/null || true)
  if [ -n "$mode" ]; then
    exec python3 "$d/scripted_agent.py" "$mode"
  fi
fi
exec /qorinit/quenlixctl "$@"
