#!/usr/bin/python3
"""Resident memory of the web terminal server during font uploads.

Starts the real vaxo-webshell (fixed 127.0.0.1:8080, so run it in a network
namespace of its own) with a program root and font directory of its own, then
  parallel  PARALLEL uploads of SIZE MiB at once (distinct bytes each),
  serial    SERIAL uploads of the same size one after another,
and prints the server's peak resident memory above its fresh size and what is
left once the uploads are done, against the goal: less than 64 MiB above the
32 MiB each upload in flight may hold.

  scripts/run-in-netns.sh bench/fonts/font_upload_bench.py build/vaxo-webshell/vaxo-webshell \\
      [SIZE MiB, default 45] [PARALLEL, default 16] [SERIAL, default 6]
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

EXE = sys.argv[1]
SIZE = int(sys.argv[2]) if len(sys.argv) > 2 else 45
PARALLEL = int(sys.argv[3]) if len(sys.argv) > 3 else 16
SERIAL = int(sys.argv[4]) if len(sys.argv) > 4 else 6
# The server's bound on font uploads handled at once (the rest wait before
# their bodies are read).
IN_FLIGHT = 4
MIB = 1 << 20


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(key + " missing")


def reset_peak(pid):
    # Writing 5 to clear_refs resets VmHWM to the present resident size.
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def upload(path, name):
    r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-F",
                        f"font=@{path};filename={name}", "http://127.0.0.1:8080/api/settings/fonts"],
                       capture_output=True, text=True)
    if r.stdout != "201":
        raise RuntimeError(f"upload {name}: {r.stdout} {r.stderr}")


def settle(pid, fresh):
    """Resident memory above fresh once it stops falling (at most 5 s)."""
    last = None
    for _ in range(50):
        now = status_kib(pid, "VmRSS")
        if last is not None and now >= last:
            break
        last = now
        time.sleep(0.1)
    return (status_kib(pid, "VmRSS") - fresh) / 1024


def main():
    tmp = tempfile.mkdtemp(prefix="qx-font-bench-")
    proc = None
    try:
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "runtime", "static"))
        with open(os.path.join(root, "runtime", "static", "index.html"), "w") as f:
            f.write("<p>bench</p>")
        shutil.copy(EXE, os.path.join(root, "vaxo-webshell"))
        files = []
        for i in range(max(PARALLEL, SERIAL)):
            p = os.path.join(tmp, f"f{i}.woff")
            with open(p, "wb") as f:
                f.write(b"wOFF" + i.to_bytes(4, "big"))
                f.truncate(SIZE * MIB)
            files.append(p)
        env = dict(os.environ, WEBSHELL_FONT_DIR=os.path.join(tmp, "fonts"), TMPDIR=tmp)
        proc = subprocess.Popen([os.path.join(root, "vaxo-webshell")], env=env)
        while True:
            if proc.poll() is not None:
                raise RuntimeError("vaxo-webshell ended during start-up")
            try:
                socket.create_connection(("127.0.0.1", 8080)).close()
                break
            except OSError:
                time.sleep(0.02)
        fresh = status_kib(proc.pid, "VmRSS")
        print(f"fresh server: {fresh / 1024:.1f} MiB resident")
        goal = 32 * min(IN_FLIGHT, PARALLEL) + 64

        reset_peak(proc.pid)
        t0 = time.time()
        threads = [threading.Thread(target=upload, args=(files[i], f"p{i}.woff")) for i in range(PARALLEL)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.time() - t0
        peak = (status_kib(proc.pid, "VmHWM") - fresh) / 1024
        after = settle(proc.pid, fresh)
        print(f"parallel {PARALLEL} x {SIZE} MiB: {took:.1f} s, peak {peak:.1f} MiB above fresh, "
              f"{after:.1f} MiB left after")
        print(f"parallel peak ratio : {peak / goal:.2f} of the goal ({goal} MiB = 32 MiB x {min(IN_FLIGHT, PARALLEL)} "
              f"in flight + 64 MiB; goal < 1.00)")

        reset_peak(proc.pid)
        for i in range(SERIAL):
            upload(files[i], f"s{i}.woff")
        peak = (status_kib(proc.pid, "VmHWM") - fresh) / 1024
        after = settle(proc.pid, fresh)
        print(f"serial {SERIAL} x {SIZE} MiB: peak {peak:.1f} MiB above fresh, {after:.1f} MiB left after")
        print(f"serial peak ratio   : {peak / (32 + 64):.2f} of the goal (96 MiB = 32 MiB x 1 in flight + 64 MiB; "
              f"goal < 1.00)")
    finally:
        if proc:
            proc.terminate()
            proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
