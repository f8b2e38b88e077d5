# A scripted attach client: speaks agent frames on standard input and output.
#   echo               sends a "B" and an "X" frame, then reports every frame it
#                      reads as a "T" frame {"type":"frame","frame":...,"payload":...}
#   refused            a refused connection on standard error, no frame
#   notfound           "pane not found" on standard error, no frame
#   frames-then-error  one "B" frame, then a socket error on standard error
#   quiet              ends without a word
import json
import struct
import sys

out = sys.stdout.buffer
inp = sys.stdin.buffer


def frame(kind, payload):
    out.write(kind.encode() + struct.pack(">I", len(payload)) + payload)
    out.flush()


mode = sys.argv[1]
if mode == "refused":
    sys.stderr.write("dial unix /tmp/vaxo-webshell-agent-x.sock: connect: connection refused\n")
    sys.exit(1)
if mode == "notfound":
    sys.stderr.write("pane not found\n")
    sys.exit(1)
if mode == "frames-then-error":
    frame("B", b"partial output")
    sys.stderr.write("read unix @->/tmp/vaxo-webshell-agent-x.sock: socket closed\n")
    sys.exit(1)
if mode == "quiet":
    sys.exit(0)
frame("B", b"ready\x00\xff")
frame("X", b"x-frame")
while True:
    head = inp.read(5)
    if len(head) < 5:
        break
    (n,) = struct.unpack(">I", head[1:])
    payload = inp.read(n)
    report = {"type": "frame", "frame": chr(head[0]), "payload": payload.decode("latin-1")}
    frame("T", json.dumps(report).encode())
