#!/usr/bin/env python3
"""Signs in through the real program's window and starts it again.

usage: signin_e2e.py PROGRAM OUTPUT_DIR

Starts the local music service, then the program through WebKitWebDriver
with QUORVALUNE_SERVICE_URL pointing at it; signs in with the demo user's
password, ends the program, starts it again with the same data folders and
checks that it is still signed in, that the sign-in tokens are in the Secret
Service and in no file under the program's folders. Saves the windows as
OUTPUT_DIR/signin-window-*.png. Exits 77 (skipped) without a display,
WebKitWebDriver, node or a Secret Service.
"""
import base64
import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from window_e2e import KEEP_DRAWING, SKIP, _files_containing, driver_session, private_env, programs_of, wait_until  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEMO = {"email": "demo@quorvalune.test", "password": "quorvalune-demo", "userId": "user-demo"}


def start_service(work):
    address_file = os.path.join(work, "service.json")
    proc = subprocess.Popen(["node", "dev-service/main.js", "--port", "0", "--address-file", address_file, "--quiet"],
                            cwd=os.path.join(ROOT, "web"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: os.path.exists(address_file) and os.path.getsize(address_file) > 0, "the music service", 60)
    with open(address_file) as f:
        return proc, json.load(f)["url"]


def script(d, text, *args):
    return d.s("POST", "/execute/sync", {"script": text, "args": list(args)})


def element(d, css):
    found = d.s("POST", "/element", {"using": "css selector", "value": css})
    return next(iter(found.values()))


def visible_text(d, text):
    return script(d, "return document.body && document.body.innerText.includes(arguments[0])", text)


def shoot(d, out_dir, name):
    d.execute_async(KEEP_DRAWING)  # the screenshot waits for a drawn frame
    with open(os.path.join(out_dir, f"signin-window-{name}.png"), "wb") as f:
        f.write(base64.b64decode(d.s("GET", "/screenshot")))


def session(driver_bin, env, program, out_dir, name, steps):
    with driver_session(driver_bin, env, program, ["--automation"],
                        os.path.join(out_dir, f"signin-window-{name}-driver.log")) as d:
        steps(d)


def _instance_gone(env):
    try:
        fd = os.open(os.path.join(env["XDG_RUNTIME_DIR"], "quorvalune", "instance.lock"), os.O_RDWR)
    except FileNotFoundError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def _report_stuck_programs(work, out_dir):
    """Saves the threads' stacks and the log of each program still running
    with `work`'s folders, then kills it."""
    for pid in map(str, programs_of(sys.argv[1], work)):
        report = os.path.join(out_dir, f"signin-stuck-{pid}.txt")
        with open(report, "w") as out:
            subprocess.run(["gdb", "-batch", "-p", pid, "-ex", "thread apply all bt"], stdout=out,
                           stderr=subprocess.STDOUT, timeout=120, check=False)
        print(f"a program still running: its stacks in {report}")
        os.kill(int(pid), 9)
    for root, _, files in os.walk(work):
        for name in files:
            if name.endswith(".log"):
                shutil.copy(os.path.join(root, name), os.path.join(out_dir, f"signin-stuck-{name}"))


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    if not os.environ.get("DISPLAY"):
        print("skipped: no DISPLAY")
        return SKIP
    driver_bin = shutil.which("WebKitWebDriver")
    if not driver_bin or not shutil.which("node"):
        print("skipped: WebKitWebDriver or node is not installed")
        return SKIP
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS") or not shutil.which("secret-tool"):
        print("skipped: no session bus with a Secret Service")
        return SKIP
    if not os.path.exists(os.path.join(ROOT, "web", "dist", "index.html")):
        print("skipped: the page is not built (web/dist)")
        return SKIP
    program, out_dir = os.path.abspath(sys.argv[1]), sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)

    work = tempfile.mkdtemp(prefix="qv-signin-")
    # Folders of our own: the program allows one instance per runtime folder,
    # and other tests start it at the same time.
    env = private_env(work)
    service, url = start_service(work)
    env["QUORVALUNE_SERVICE_URL"] = url
    tokens = {}
    try:
        def sign_in(d):
            wait_until(lambda: script(d, "return !!document.querySelector('input[name=email]')"), "the sign-in screen")
            d.s("POST", f"/element/{element(d, 'input[name=email]')}/value", {"text": DEMO["email"]})
            d.s("POST", f"/element/{element(d, 'input[name=password]')}/value", {"text": DEMO["password"]})
            d.s("POST", f"/element/{element(d, 'button[type=submit]')}/click", {})
            wait_until(lambda: visible_text(d, "Choose the zone you"), "the zone selection after sign-in", 30)
            assert d.s("GET", "/url").endswith("/zones/selection"), d.s("GET", "/url")
            shoot(d, out_dir, "signed-in")

        session(driver_bin, env, program, out_dir, "first", sign_in)
        # The restart must not find the first instance still ending: it would
        # hand over to it and leave the driver waiting for a window.
        try:
            wait_until(lambda: _instance_gone(env), "the first instance to end", 30)
        except AssertionError:
            # On a loaded machine the driver may not get to close the window
            # before it is stopped: the program then runs on, and is asked to
            # end as a user's session would. One that does not is a fault.
            print("the first instance is still running: sending it SIGTERM", file=sys.stderr)
            for pid in programs_of(sys.argv[1], work):
                os.kill(pid, signal.SIGTERM)
            try:
                wait_until(lambda: _instance_gone(env), "the first instance to end after SIGTERM", 20)
            except AssertionError:
                _report_stuck_programs(work, out_dir)
                raise

        stored = subprocess.run(["secret-tool", "lookup", "user", DEMO["userId"]], env=env, capture_output=True,
                                text=True, timeout=10).stdout
        assert stored, "the Secret Service holds no sign-in tokens"
        tokens.update(json.loads(stored))
        for token in (tokens["accessToken"], tokens["refreshToken"]):
            assert not _files_containing(work, token), _files_containing(work, token)

        def still_signed_in(d):
            wait_until(lambda: visible_text(d, "Music Queue"), "the signed-in frame after a restart", 30)
            assert not script(d, "return !!document.querySelector('input[name=email]')"), "back on sign-in"
            shoot(d, out_dir, "restarted")

        session(driver_bin, env, program, out_dir, "second", still_signed_in)
        print("signed in, restarted, still signed in; tokens only in the Secret Service")
        return 0
    finally:
        subprocess.run(["secret-tool", "clear", "user", DEMO["userId"]], env=env, timeout=10, check=False)
        service.terminate()
        try:
            service.wait(timeout=10)
        except subprocess.TimeoutExpired:
            service.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
