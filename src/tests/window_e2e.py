#!/usr/bin/env python3
"""Drives the real program's window through WebKitWebDriver.

usage: window_e2e.py PROGRAM OUTPUT_DIR [PROGRAM_ARGS...]

Starts WebKitWebDriver, which starts PROGRAM in automation mode, then checks
that the page came from the embedded table, that a call through the host's
message handler is answered, that sign-in tokens are saved to and read back
from the Secret Service of the session bus, that an emitted event reaches the page, and saves
a screenshot of the window to OUTPUT_DIR/host-window.png.
Exits 77 (skipped) without a display.
"""
import base64
import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

# The driver's screenshot waits for the window's next drawn frame, and the
# window draws only what changes: two frames later, two seconds of frames of
# one invisible pixel, so that a screenshot asked for meanwhile gets its frame.
KEEP_DRAWING = """
const done = arguments[0];
const dot = document.createElement("div");
dot.style.cssText = "position:fixed;right:0;bottom:0;width:1px;height:1px;pointer-events:none;opacity:0;background:#fff";
document.documentElement.appendChild(dot);
let frame = 0;
const tick = () => {
  dot.style.opacity = frame % 2 ? "0" : "0.004";
  frame += 1;
  if (frame < 120) requestAnimationFrame(tick); else dot.remove();
};
requestAnimationFrame(() => requestAnimationFrame(() => { tick(); done(true); }));
"""

SKIP = 77


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise AssertionError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}") from None

    def s(self, method, path, body=None):
        return self.request(method, f"/session/{self.session}{path}", body)

    def execute_async(self, script, *args):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})


def wait_until(check, what, limit=20.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


# One call through the host's message handler, as the page's bridge makes it.
INVOKE = """
const [cmd, args, done] = arguments;
window.webkit.messageHandlers.quorvalune.postMessage(JSON.stringify({cmd, args}))
  .then((text) => done(JSON.parse(text)), (e) => done({ok: false, error: String(e)}));
"""

# Listens for one event, then asks the host to emit it.
EVENT_ROUND_TRIP = """
const [name, payload, done] = arguments;
const previous = window.__QUORVALUNE_EVENT__;
window.__QUORVALUNE_EVENT__ = (event, data) => {
  if (previous) previous(event, data);
  if (event === name) done({event, data});
};
window.webkit.messageHandlers.quorvalune
  .postMessage(JSON.stringify({cmd: "plugin:event|emit", args: {event: name, payload}}))
  .then((text) => { const a = JSON.parse(text); if (!a.ok) done({error: a.error}); });
"""


def private_env(work):
    """The environment of a program run whose data, settings and runtime
    folders (and so its one-instance lock) are its own, below `work`."""
    env = dict(os.environ)
    for var in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
        env[var] = os.path.join(work, var.lower())
    env["XDG_RUNTIME_DIR"] = os.path.join(work, "run")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    return env


def programs_of(program, work):
    """The pids of the runs of `program` whose folders are `work`'s (see private_env)."""
    marker = f"XDG_RUNTIME_DIR={os.path.join(work, 'run')}".encode()
    exe = os.path.realpath(program)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") != exe:
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    yield int(pid)
        except OSError:
            continue


@contextlib.contextmanager
def driver_session(driver_bin, env, program, args, log_path):
    """Starts WebKitWebDriver and, through it, the program in its window;
    yields the driver with its session and ends both on the way out."""
    port = free_port()
    log = open(log_path, "w")
    proc = subprocess.Popen([driver_bin, f"--port={port}"], env=env, stdout=log, stderr=subprocess.STDOUT)
    d = Driver(port)
    try:
        wait_until(lambda: _ready(d), "WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": program, "args": list(args)}}}}
        d.session = d.request("POST", "/session", caps, timeout=60)["sessionId"]
        yield d
    finally:
        if d.session:
            try:
                d.request("DELETE", f"/session/{d.session}", timeout=10)
            except Exception as error:  # the window may stay open: callers that need it gone check
                print(f"the driver session did not end: {error}", file=sys.stderr)
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
        log.close()


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    if not os.environ.get("DISPLAY"):
        print("skipped: no DISPLAY")
        return SKIP
    driver_bin = shutil.which("WebKitWebDriver")
    if not driver_bin:
        print("skipped: WebKitWebDriver is not installed")
        return SKIP
    program, out_dir, program_args = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3:]
    os.makedirs(out_dir, exist_ok=True)

    work = tempfile.mkdtemp(prefix="qv-e2e-")
    env = private_env(work)
    # A stand-in for the desktop's default handler records what it is given.
    opened_log = os.path.join(work, "opened.txt")
    fake_bin = os.path.join(work, "bin")
    os.makedirs(fake_bin)
    with open(os.path.join(fake_bin, "xdg-open"), "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{opened_log}"\n')
    os.chmod(os.path.join(fake_bin, "xdg-open"), 0o755)
    env["PATH"] = fake_bin + os.pathsep + env.get("PATH", "")
    try:
        with driver_session(driver_bin, env, program, program_args, os.path.join(out_dir, "host-window-driver.log")) as d:
            # The page came from the embedded table.
            url = wait_until(lambda: d.s("GET", "/url"), "the page's address")
            assert url.startswith("quorvalune-page://app/"), url
            wait_until(lambda: d.s("POST", "/execute/sync", {
                "script": "return document.readyState === 'complete'", "args": []}), "the page to load")
            title = d.s("GET", "/title")
            assert title == "Quorvalune", title

            # A call is answered with the host's JSON value, a refused one with its error.
            answer = d.execute_async(INVOKE, "plugin:app|version", {})
            assert answer == {"ok": True, "value": "1.15.3"}, answer
            # One of the back end's own commands, through the command layer.
            speakers = d.execute_async(INVOKE, "get_speakers", {})
            assert speakers.get("ok") is True and isinstance(speakers.get("value"), list), speakers
            refused = d.execute_async(INVOKE, "plugin:fs|write_file", {"path": "/tmp/x"})
            assert refused.get("ok") is False and "not allowed" in refused.get("error", ""), refused
            # A plug-in is reached only through its grant, never by its inner name.
            bypass = d.execute_async(INVOKE, "store:get", {"path": "state-store.json", "key": "auth"})
            assert bypass.get("ok") is False, bypass

            # The sign-in tokens go to the Secret Service of the session bus and
            # come back from it; no file of the program holds them.
            tokens = {"accessToken": "e2e-access-" + str(os.getpid()), "refreshToken": "e2e-refresh-" + str(os.getpid())}
            saved = d.execute_async(INVOKE, "plugin:auth-tokens|save", dict(userId="e2e-user", **tokens))
            assert saved == {"ok": True, "value": None}, saved
            read = d.execute_async(INVOKE, "plugin:auth-tokens|read", {"userId": "e2e-user"})
            assert read == {"ok": True, "value": tokens}, read
            if shutil.which("secret-tool"):
                stored = subprocess.run(["secret-tool", "lookup", "user", "e2e-user"], env=env, capture_output=True,
                                        text=True, timeout=10).stdout
                assert json.loads(stored) == tokens, "the keyring does not hold the tokens"
            assert not _files_containing(work, tokens["accessToken"]), _files_containing(work, tokens["accessToken"])
            deleted = d.execute_async(INVOKE, "plugin:auth-tokens|delete", {"userId": "e2e-user"})
            assert deleted == {"ok": True, "value": None}, deleted
            gone = d.execute_async(INVOKE, "plugin:auth-tokens|read", {"userId": "e2e-user"})
            assert gone == {"ok": True, "value": None}, gone

            # The updater answers through its grant; without a configured
            # endpoint and key it offers nothing.
            update = d.execute_async(INVOKE, "plugin:updater|check", {})
            assert update == {"ok": True, "value": None}, update

            # A call nested far too deep is refused with an error, and the window goes on.
            deep = d.s("POST", "/execute/async", {"script": (
                "const done = arguments[0];"
                "const text = '{\"cmd\":\"get_speakers\",\"args\":' + '['.repeat(60000) + ']'.repeat(60000) + '}';"
                "window.webkit.messageHandlers.quorvalune.postMessage(text)"
                "  .then((t) => done(JSON.parse(t)), (e) => done({ok: false, error: String(e)}));"), "args": []})
            assert deep == {"ok": False, "error": "invalid call: nested deeper than 128 levels"}, deep
            again = d.execute_async(INVOKE, "plugin:app|version", {})
            assert again.get("ok") is True, again

            # An event emitted through the host reaches the page's listener.
            got = d.execute_async(EVENT_ROUND_TRIP, "e2e-ping", {"n": 7})
            assert got == {"event": "e2e-ping", "data": {"n": 7}}, got

            # Links leave the web view: the granted kinds go to the desktop's
            # default handler, the rest nowhere; the page stays where it is.
            opened = d.execute_async(INVOKE, "plugin:opener|open_url", {"url": "https://example.com/help"})
            assert opened == {"ok": True, "value": None}, opened
            refused_url = d.execute_async(INVOKE, "plugin:opener|open_url", {"url": "file:///etc/passwd"})
            assert refused_url.get("ok") is False, refused_url
            d.s("POST", "/execute/sync", {"script": (
                "for (const [id, href, target] of arguments[0]) {"
                "  const a = document.createElement('a');"
                "  a.id = id; a.href = href; a.textContent = id; if (target) a.target = target;"
                "  a.style = 'position:fixed;left:10px;top:' + (40 + 30 * document.links.length) + 'px;z-index:99';"
                "  document.body.appendChild(a);"
                "}"), "args": [[["e2e-new-window", "https://example.com/new-window", "_blank"],
                                ["e2e-mail", "mailto:help@example.com", ""],
                                ["e2e-file", "file:///etc/passwd", ""]]]})
            for link in ("e2e-new-window", "e2e-mail", "e2e-file"):
                element = d.s("POST", "/element", {"using": "css selector", "value": "#" + link})
                d.s("POST", f"/element/{next(iter(element.values()))}/click", {})
            expected_opened = ["https://example.com/help", "https://example.com/new-window", "mailto:help@example.com"]
            lines = wait_until(lambda: _lines(opened_log) if len(_lines(opened_log)) >= 3 else None,
                               "the desktop handler")
            assert sorted(lines) == sorted(expected_opened), lines
            assert d.s("GET", "/url").startswith("quorvalune-page://app/"), "the page navigated away"
            d.s("POST", "/execute/sync", {"script": "document.querySelectorAll('[id^=e2e-]').forEach((a) => a.remove());",
                                          "args": []})

            # The window keeps its minimum size of 800 x 480.
            d.s("POST", "/window/rect", {"width": 400, "height": 300})
            rect = d.s("GET", "/window/rect")
            print("window after shrinking:", rect)
            assert rect["width"] >= 800 and rect["height"] >= 480, rect
            d.s("POST", "/window/rect", {"width": 1280, "height": 720})

            # A second start hands its link to this one and ends with 0; the page,
            # listening for links as the sign-in screen does, hears it once.
            d.s("POST", "/execute/sync", {"script": (
                "window.__e2eLinks = [];"
                "const previous = window.__QUORVALUNE_EVENT__;"
                "window.__QUORVALUNE_EVENT__ = (event, data) => {"
                "  if (previous) previous(event, data);"
                "  if (event === 'deep-link://new-url') window.__e2eLinks.push(data);"
                "};"), "args": []})
            listening = d.execute_async(INVOKE, "plugin:event|listen", {"event": "deep-link://new-url"})
            assert listening.get("ok") is True, listening
            # A malformed hand-over is dropped without an acknowledgement; the
            # running instance serves the next start.
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as bad:
                bad.settimeout(10)
                bad.connect(os.path.join(env["XDG_RUNTIME_DIR"], "quorvalune", "instance.sock"))
                bad.sendall(b'{"args":["x"],"cwd":5}\n')
                assert bad.recv(16) == b"", "a malformed hand-over was acknowledged"
            second = subprocess.run([program, "quorvalune://auth?code=e2e"], env=env, timeout=30,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            assert second.returncode == 0, f"second start ended with {second.returncode}"
            links = wait_until(lambda: d.s("POST", "/execute/sync", {
                "script": "return window.__e2eLinks.length ? window.__e2eLinks : null", "args": []}), "the link event")
            assert links == [["quorvalune://auth?code=e2e"]], links

            # Let the page finish drawing before the picture is taken.
            d.execute_async(KEEP_DRAWING)
            # The fallback page (no page build) shows the host's answer to its own call.
            wait_until(lambda: d.s("POST", "/execute/sync", {"script": (
                "const s = document.getElementById('host-status');"
                "return !s || !s.textContent.startsWith('Waiting');"), "args": []}), "the page's own call")
            png = base64.b64decode(d.s("GET", "/screenshot"))
            assert png.startswith(b"\x89PNG"), "screenshot is not a PNG"
            shot = os.path.join(out_dir, "host-window.png")
            with open(shot, "wb") as f:
                f.write(png)
            print(f"page {url} answered, event delivered, screenshot {shot}")

            # The session ending (SIGTERM) closes the program as its window's
            # close button does, through the exit request.
            [pid] = list(programs_of(program, work))
            os.kill(pid, signal.SIGTERM)
            wait_until(lambda: not list(programs_of(program, work)), "the program to end after SIGTERM", 20)
            logs = [os.path.join(root, name) for root, _, names in os.walk(work) for name in names if name.endswith(".log")]
            assert any("ExitRequested event received" in open(log, errors="replace").read() for log in logs), logs
            return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _files_containing(root, text):
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as f:
                    if text.encode() in f.read():
                        found.append(path)
            except OSError:
                pass
    return found


def _lines(path):
    try:
        with open(path) as f:
            return [line.strip() for line in f if line.strip()]
    except FileNotFoundError:
        return []


def _ready(d):
    try:
        return d.request("GET", "/status", timeout=2).get("ready")
    except Exception:
        return False


if __name__ == "__main__":
    sys.exit(main())
