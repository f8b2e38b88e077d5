#!/usr/bin/python3
"""The settings and font routes of the real vaxo-webshell process.

Runs inside a private network namespace (the server's fixed 127.0.0.1:8080):
a program root of its own with stand-in preinstalled fonts, a font directory
of its own, requests through http.client and uploads through curl's
multipart encoder.
usage: routes_test.py VAXO_WEBSHELL FONT.ttf
"""
import email.utils
import hashlib
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

EXE, FONT = sys.argv[1], sys.argv[2]
HACK = "03e60d3c1a9f8bef4e1f78836f80aacb9ec005260a6b094f5bfc10043bb115ab"
JETBRAINS = "f01031f40e48dc29e1112e6b0b0450a2c6cd097f3f35cfff05c55cb311f8034c"
SYMBOL = "f0f624d9b474bea1662cf7e862d44aebe1ae1f6c7f9cb7a0ca5d0e5ac9561c60"
with open(FONT, "rb") as _f:
    FONT_BYTES = _f.read()
FONT_ID = hashlib.sha256(FONT_BYTES).hexdigest()
with open(EXE, "rb") as _f:
    _exe = _f.read()
    SANITIZED = any(name in _exe for name in (b"libasan.so", b"libtsan.so", b"AddressSanitizer", b"ThreadSanitizer"))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def request(method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", 8080)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def curl_upload(*parts):
    """POST /api/settings/fonts with curl -F parts; returns (status, body)."""
    args = ["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "-X", "POST"]
    for p in parts:
        args += ["-F", p]
    out = subprocess.run(args + ["http://127.0.0.1:8080/api/settings/fonts"],
                         check=True, capture_output=True).stdout
    body, _, code = out.rpartition(b"\n")
    return int(code), body


def start_server(tmp, fontdir):
    """The server from a program root of its own under tmp, with stand-in preinstalled fonts."""
    root = os.path.join(tmp, "root")
    os.makedirs(os.path.join(root, "runtime", "static"))
    with open(os.path.join(root, "runtime", "static", "index.html"), "w") as f:
        f.write("<p>index</p>")
    pre = os.path.join(root, "runtime", "fonts", "preinstalled")
    os.makedirs(pre)
    # Stand-ins: the named preinstalled fonts are not part of this tree.
    for name in ("HackNerdFontMono-Regular.ttf", "JetBrainsMonoNerdFontMono-Regular.ttf",
                 "SymbolsNerdFontMono-Regular.ttf"):
        shutil.copy(FONT, os.path.join(pre, name))
    shutil.copy(EXE, os.path.join(root, "vaxo-webshell"))
    env = dict(os.environ, WEBSHELL_FONT_DIR=fontdir)
    proc = subprocess.Popen([os.path.join(root, "vaxo-webshell")], env=env)
    while True:  # ready once it accepts
        if proc.poll() is not None:
            raise RuntimeError("vaxo-webshell ended during start-up")
        try:
            socket.create_connection(("127.0.0.1", 8080)).close()
            break
        except OSError:
            time.sleep(0.02)
    return proc


def stop_server(proc):
    proc.terminate()
    code = proc.wait()
    # A clean stop (a sanitizer's findings at exit also end up here).
    if code != 0:
        raise AssertionError(f"vaxo-webshell ended with status {code}")


class Routes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qx-settings-routes-")
        cls.fontdir = os.path.join(cls.tmp, "fonts")
        cls.proc = start_server(cls.tmp, cls.fontdir)

    @classmethod
    def tearDownClass(cls):
        try:
            stop_server(cls.proc)
        finally:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        # Every test starts from an empty font directory.
        shutil.rmtree(self.fontdir, ignore_errors=True)

    def files(self):
        return sorted(os.listdir(self.fontdir)) if os.path.isdir(self.fontdir) else []

    def view(self):
        status, headers, body = request("GET", "/api/settings")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        return json.loads(body)

    def put(self, payload):
        body = payload if isinstance(payload, (str, bytes)) else json.dumps(payload)
        return request("PUT", "/api/settings", body, {"Content-Type": "application/json"})

    def test_view_defaults(self):
        v = self.view()
        self.assertEqual(v["terminal_font_id"], HACK)
        self.assertEqual(v["terminal_scrollback"], 5000)
        self.assertEqual(v["terminal_line_height_percent"], 100)
        self.assertEqual(v["terminal_symbol_font"]["id"], SYMBOL)
        self.assertEqual([f["id"] for f in v["fonts"]], [HACK, JETBRAINS])
        self.assertEqual([len(r) for r in v["mobile_shortcuts"]], [13, 15])
        self.assertNotIn("desktop_shortcuts", v)
        self.assertEqual(self.files(), [])  # a read writes nothing

    def test_patch_tri_states(self):
        steps = [
            # (patch, key, expected value in the view)
            ({"terminal_scrollback": 2000}, "terminal_scrollback", 2000),
            ({"terminal_scrollback": None}, "terminal_scrollback", 2000),
            ({}, "terminal_scrollback", 2000),
            ({"terminal_scrollback": 100}, "terminal_scrollback", 100),
            ({"terminal_scrollback": 100000}, "terminal_scrollback", 100000),
            ({"terminal_line_height_percent": 160}, "terminal_line_height_percent", 160),
            ({"terminal_line_height_percent": None}, "terminal_line_height_percent", 160),
            ({"mobile_pixel_scroll_enabled": False}, "mobile_pixel_scroll_enabled", False),
            ({"mobile_pixel_scroll_enabled": None}, "mobile_pixel_scroll_enabled", False),
            ({"desktop_shortcuts": []}, "desktop_shortcuts", []),
            ({"desktop_shortcuts": [{"id": "t", "label": "New", "action": "new_tab", "shortcut": "shift+ctrl+T"}]},
             "desktop_shortcuts", [{"id": "t", "label": "New", "action": "new_tab", "shortcut": "Ctrl + Shift + t"}]),
            ({"desktop_shortcuts": None}, "desktop_shortcuts", None),
            ({"terminal_font_id": ""}, "terminal_font_id", ""),
            ({"terminal_font_id": None}, "terminal_font_id", ""),
            ({"terminal_font_id": " " + JETBRAINS + " "}, "terminal_font_id", JETBRAINS),
        ]
        for patch, key, want in steps:
            status, _, body = self.put(patch)
            self.assertEqual(status, 200, (patch, body))
            v = json.loads(body)
            self.assertEqual(v.get(key), want, patch)
            self.assertEqual(self.view().get(key), want, patch)
        # Mobile rows: an unknown key inside a shortcut is ignored; null brings the defaults back.
        rows = [[{"id": "x", "label": "<img src=x>", "input_key": "a", "input_modifiers": {"ctrl": True},
                  "kind": "<b>k</b>", "extra": 1}], []]
        status, _, body = self.put({"mobile_shortcuts": rows})
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["mobile_shortcuts"],
                         [[{"id": "x", "label": "<img src=x>", "input_key": "a",
                            "input_modifiers": {"ctrl": True}, "kind": "<b>k</b>"}], []])
        with open(os.path.join(self.fontdir, "settings.json")) as f:
            text = f.read()
        self.assertIn("\\u003cimg src=x\\u003e", text)
        self.assertTrue(text.endswith("}\n"))
        status, _, body = self.put({"mobile_shortcuts": None})
        self.assertEqual([len(r) for r in json.loads(body)["mobile_shortcuts"]], [13, 15])

    def test_patch_refusals(self):
        self.put({"terminal_scrollback": 3000})
        before = read(os.path.join(self.fontdir, "settings.json"))
        scroll = "bad font request: terminal scrollback must be between 100 and 100000\n"
        height = "bad font request: terminal line height percent must be between 100 and 160\n"
        cases = [
            ({"terminal_scrollback": 99}, 400, scroll),
            ({"terminal_scrollback": 100001}, 400, scroll),
            ({"terminal_line_height_percent": 161}, 400, height),
            ({"terminal_line_height_percent": 0}, 400, height),
            ({"fonts": []}, 400, "invalid settings payload\n"),
            ({"terminal_font_system_default": True}, 400, "invalid settings payload\n"),
            ('{"terminal_scrollback": 200} {}', 400, "invalid settings payload\n"),
            ('{"terminal_scrollback": 22.5}', 400, "invalid settings payload\n"),
            ('{"terminal_scrollback": ', 400, "invalid settings payload\n"),
            ('{"terminal_font_id": 5}', 400, "invalid settings payload\n"),
            ('{"terminal_scrollback": 200, "pad": "' + "x" * (1 << 20) + '"}', 400, "invalid settings payload\n"),
            ({"terminal_font_id": "ABC"}, 400, "bad font request: invalid font id\n"),
            ({"terminal_font_id": SYMBOL}, 400, "bad font request: font not found\n"),
            ({"mobile_shortcuts": [[]]}, 400, "bad font request: mobile shortcuts must contain exactly two rows\n"),
            ({"desktop_shortcuts": [{"id": "a", "label": "A", "action": "new_tab", "shortcut": "ctrl+"}]}, 400,
             "bad font request: invalid desktop shortcut\n"),
        ]
        for patch, status, text in cases:
            got, headers, body = self.put(patch)
            self.assertEqual((got, body.decode()), (status, text), str(patch)[:80])
            self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
            self.assertEqual(read(os.path.join(self.fontdir, "settings.json")), before, str(patch)[:80])
        self.assertEqual(self.files(), ["settings.json"])

    def test_upload_fetch_select_delete(self):
        status, body = curl_upload(f"font=@{FONT};type=font/ttf;filename=My Mono.ttf")
        self.assertEqual(status, 201, body)
        v = json.loads(body)
        self.assertEqual(v["terminal_font_id"], FONT_ID)  # the upload selects it
        uploaded = [f for f in v["fonts"] if not f.get("builtin")]
        self.assertEqual(len(uploaded), 1)
        self.assertEqual(uploaded[0]["label"], "DejaVu Sans Mono")  # read from the file
        self.assertEqual(uploaded[0]["filename"], "My Mono.ttf")
        self.assertEqual(uploaded[0]["family"], "WebShellFont_" + FONT_ID[:12])
        self.assertEqual(self.files(), sorted([FONT_ID + ".json", FONT_ID + ".ttf", "settings.json"]))

        url = uploaded[0]["url"]
        status, headers, data = request("GET", url, headers={"Range": "bytes=4-13"})
        self.assertEqual(status, 206)
        self.assertEqual(data, FONT_BYTES[4:14])
        self.assertEqual(headers["content-range"], f"bytes 4-13/{len(FONT_BYTES)}")
        self.assertEqual(headers["content-type"], "font/ttf")
        self.assertEqual(headers["cache-control"], "public, max-age=31536000, immutable")
        status, headers, data = request("GET", url)
        self.assertEqual((status, data), (200, FONT_BYTES))
        status, _, _ = request("GET", url, headers={"If-Modified-Since": headers["last-modified"]})
        self.assertEqual(status, 304)

        # Select a preinstalled one and back.
        status, _, body = self.put({"terminal_font_id": HACK})
        self.assertEqual(json.loads(body)["terminal_font_id"], HACK)
        self.put({"terminal_font_id": FONT_ID})

        status, _, body = request("DELETE", "/api/settings/fonts/" + FONT_ID)
        self.assertEqual((status, body), (204, b""))
        v = self.view()
        self.assertEqual(v["terminal_font_id"], "")  # the system default font
        self.assertEqual(self.files(), ["settings.json"])
        # A font that is gone is named as such, without the font directory's path.
        status, _, body = request("DELETE", "/api/settings/fonts/" + FONT_ID)
        self.assertEqual((status, body), (404, b"file does not exist\n"))
        status, _, body = request("GET", url)
        self.assertEqual((status, body), (404, b"file does not exist\n"))

    def test_hide_preinstalled(self):
        self.put({"terminal_font_id": JETBRAINS})
        status, _, body = request("DELETE", "/api/settings/fonts/" + JETBRAINS)
        self.assertEqual(status, 204, body)
        v = self.view()
        self.assertEqual([f["id"] for f in v["fonts"]], [HACK])
        self.assertEqual(v["terminal_font_id"], "")
        for method, path in (("DELETE", ""), ("GET", "/file")):
            status, _, body = request(method, "/api/settings/fonts/" + JETBRAINS + path)
            self.assertEqual((status, body), (404, b"file does not exist\n"), method)
        status, _, body = self.put({"terminal_font_id": JETBRAINS})
        self.assertEqual((status, body), (400, b"bad font request: font not found\n"))
        status, headers, data = request("GET", f"/api/settings/fonts/{HACK}/file?v=03e60d3c1a9f")
        self.assertEqual((status, headers["content-type"], data), (200, "font/ttf", FONT_BYTES))

    def test_bad_uploads_store_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            junk = os.path.join(d, "junk.ttf")
            write(junk, b"<html>this is not a font</html>" * 10)
            cut = os.path.join(d, "cut.ttf")
            write(cut, FONT_BYTES[:len(FONT_BYTES) // 3])
            big = os.path.join(d, "big.woff")
            with open(big, "wb") as f:
                f.truncate(50 * 1024 * 1024 + 1)
            empty = os.path.join(d, "empty.ttf")
            write(empty, b"")
            cases = [
                ([f"font=@{junk}"], 400, "bad font request: unable to read real font name: "),
                ([f"font=@{cut}"], 400, "bad font request: unable to read real font name: "),
                ([f"font=@{big}"], 400, "bad font request: font must be between 1 byte and 50 MB\n"),
                ([f"font=@{empty}"], 400, "bad font request: font must be between 1 byte and 50 MB\n"),
                ([f"font=@{FONT};type=font/sfnt"], 400, "bad font request: unsupported font MIME type\n"),
                ([f"font=@{FONT};filename=x.exe"], 400,
                 "bad font request: only .woff, .woff2, .ttf and .otf are allowed\n"),
                ([f"other=@{FONT}", "name=x"], 400, "font file is required\n"),
                ([f"font=@{FONT}"] * 33, 400, "too many font files\n"),
            ]
            for parts, status, text in cases:
                got, body = curl_upload(*parts)
                self.assertEqual(got, status, (parts[0], body))
                self.assertTrue(body.decode().startswith(text), (parts[0], body))
                self.assertEqual(self.files(), [], parts[0])
        status, _, body = request("POST", "/api/settings/fonts", b"{}", {"Content-Type": "application/json"})
        self.assertEqual((status, body), (400, b"invalid upload\n"))
        status, _, body = request("POST", "/api/settings/fonts", b"--b\r\nContent-Disposition: form-data",
                                  {"Content-Type": "multipart/form-data; boundary=b"})
        self.assertEqual((status, body), (400, b"invalid upload\n"))

    @unittest.skipIf(SANITIZED, "a sanitizer's allocator keeps freed memory")
    def test_uploads_hold_bounded_memory(self):
        """Large uploads at once: their bytes are spooled, not held, and the memory comes back."""
        def status_kib(key):
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith(key + ":"):
                        return int(line.split()[1])
        with tempfile.TemporaryDirectory() as d:
            paths = []
            for i in range(8):
                p = os.path.join(d, f"big{i}.woff")
                with open(p, "wb") as f:
                    f.write(b"wOFF" + bytes([i]))
                    f.truncate(45 << 20)
                paths.append(p)
            fresh = status_kib("VmRSS")
            with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
                f.write("5")  # VmHWM from here
            results = []
            threads = [threading.Thread(target=lambda p=p: results.append(curl_upload(f"font=@{p}")[0]))
                       for p in paths]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(results, [201] * len(paths))
            peak = (status_kib("VmHWM") - fresh) >> 10
            left = (status_kib("VmRSS") - fresh) >> 10
        # At most four uploads are read at once, each holding up to 32 MiB; the
        # bounds leave room for everything else.
        self.assertLess(peak, 4 * 32 + 96, "MiB at the peak above the fresh server")
        self.assertLess(left, 64, "MiB still held after the uploads")
        self.assertEqual(len([f for f in self.view()["fonts"] if not f.get("builtin")]), len(paths))

    def test_partial_upload_keeps_selection(self):
        self.put({"terminal_font_id": JETBRAINS})
        with tempfile.TemporaryDirectory() as d:
            woff = os.path.join(d, "a.woff")
            write(woff, b"wOFF-bytes")
            status, body = curl_upload(f"font=@{woff}", f"font=@{FONT};type=text/plain")
        self.assertEqual((status, body), (400, b"bad font request: unsupported font MIME type\n"))
        v = self.view()
        self.assertEqual(v["terminal_font_id"], JETBRAINS)
        self.assertEqual([f["label"] for f in v["fonts"] if not f.get("builtin")], ["a"])

    def test_methods_and_ids(self):
        fid = "/api/settings/fonts/" + HACK
        cases = [
            ("POST", "/api/settings", 405, b""),
            ("DELETE", "/api/settings", 405, b""),
            ("GET", "/api/settings/fonts", 405, b""),
            ("PUT", "/api/settings/fonts", 405, b""),
            ("GET", fid, 405, b""),
            ("DELETE", fid + "/file", 405, b""),
            ("POST", fid + "/file", 405, b""),
            ("GET", fid + "/other", 404, b"404 page not found\n"),
            ("GET", "/api/settings/fonts/" + HACK.upper() + "/file", 400, b"invalid font id\n"),
            ("DELETE", "/api/settings/fonts/abc", 400, b"invalid font id\n"),
            ("DELETE", "/api/settings/fonts/" + SYMBOL, 404, None),
            ("DELETE", "/api/settings/fonts/" + "d" * 64, 404, b"file does not exist\n"),
        ]
        for method, path, status, body in cases:
            got, _, data = request(method, path)
            self.assertEqual(got, status, (method, path, data))
            if body is not None:
                self.assertEqual(data, body, (method, path))
        self.assertEqual(self.files(), [])

    def test_undecodable_settings_file(self):
        os.makedirs(self.fontdir)
        with open(os.path.join(self.fontdir, "settings.json"), "w") as f:
            f.write("{broken")
        status, _, _ = request("GET", "/api/settings")
        self.assertEqual(status, 500)
        status, _, _ = self.put({"terminal_scrollback": 200})
        self.assertEqual(status, 500)
        status, _ = curl_upload(f"font=@{FONT}")
        self.assertEqual(status, 500)
        self.assertIn(FONT_ID + ".json", self.files())  # stored before the selection failed
        self.assertEqual(read(os.path.join(self.fontdir, "settings.json")), "{broken")


class StartUp(unittest.TestCase):
    def test_stale_settings_temporaries_removed(self):
        """A settings write killed before its rename leaves its temporary: the next start removes it."""
        tmp = tempfile.mkdtemp(prefix="qx-settings-startup-")
        try:
            fontdir = os.path.join(tmp, "fonts")
            os.makedirs(os.path.join(fontdir, ".settings-dir.tmp"))
            stale = [".settings-a1B2c3.tmp", ".settings-zzzzzz.tmp"]
            kept = ["settings.json", ".settings-note", "x.settings-abcdef.tmp", FONT_ID + ".json"]
            for name in stale + kept:
                write(os.path.join(fontdir, name), b'{"terminal_scrollback": 3000}\n')
            proc = start_server(tmp, fontdir)
            try:
                status, _, body = request("GET", "/api/settings")  # answered after the start-up is done
                self.assertEqual(status, 200, body)
                self.assertEqual(json.loads(body)["terminal_scrollback"], 3000)
            finally:
                stop_server(proc)
            self.assertEqual(sorted(os.listdir(fontdir)), sorted(kept + [".settings-dir.tmp"]))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
