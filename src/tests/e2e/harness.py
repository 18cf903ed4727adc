"""The end-to-end harness: the real program in its window, driven through
WebKitWebDriver, against the local music service, with outside witnesses.

Each scenario gets a `World`: private data folders, its own D-Bus session bus
with an unlocked Secret Service (so parallel scenarios never share tokens or
the media-controls name), optionally its own PulseAudio server with null
sinks, and the local music service on a free port. `World.open_window()`
starts the program through WebKitWebDriver and returns a `Window` that finds
elements by role and text, clicks, types, listens to the host's events and
saves screenshots as OUTPUT_DIR/e2e-<scenario>-<step>.png.

`SecondDevice` is another device of a zone: the page's zone client run in
Node (web/tests/second-device), bundled at test time and driven by JSON lines.

`Recording` records a sink's monitor with `parec` and measures each channel's
level and frequency; `playerctl()` asks the media controls as a desktop would.

A scenario raises `Skip("reason")` when something it needs is not there; the
runner then exits 77, which ctest reports as skipped.
"""
import array
import base64
import json
import os
import queue
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SKIP = 77
DEMO = {"email": "demo@quorvalune.test", "password": "quorvalune-demo", "userId": "user-demo"}
KEYRING_PASSWORD = "qv-e2e-keyring"
CHANNEL_MAPS = {
    2: "front-left,front-right",
    8: "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right",
}


class Skip(Exception):
    """The scenario cannot run here; the message says why."""


def wait_until(check, what, limit=20.0, interval=0.1):
    """Polls `check` until it returns a true value or `limit` seconds pass."""
    deadline = time.monotonic() + limit
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = check()
            if value:
                return value
        except AssertionError as error:
            last_error = error
        time.sleep(interval)
    raise AssertionError(f"timed out after {limit:g} s waiting for {what}" + (f" ({last_error})" if last_error else ""))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_json(method, url, body=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            text = resp.read()
            return json.loads(text) if text else None
    except urllib.error.HTTPError as e:
        raise AssertionError(f"{method} {url}: {e.code} {e.read().decode(errors='replace')}") from None


def _stop(proc, timeout=10):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=timeout)


def children_of(pid):
    """The pids whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                found.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    return found


def descendants_of(pid):
    out, todo = [], [pid]
    while todo:
        for child in children_of(todo.pop()):
            out.append(child)
            todo.append(child)
    return out


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


# Records every host event the page receives, whoever installs the page's
# own dispatcher (the page sets window.__QUORVALUNE_EVENT__ again on each
# subscription).
EVENT_TAP = """
if (!window.__e2eEvents) {
  window.__e2eEvents = [];
  let inner = window.__QUORVALUNE_EVENT__;
  const tap = (event, payload) => {
    window.__e2eEvents.push({event, payload, at: performance.now()});
    if (inner) inner(event, payload);
  };
  Object.defineProperty(window, "__QUORVALUNE_EVENT__", {
    configurable: true,
    get() { return tap; },
    set(fn) { if (fn !== tap) inner = fn; },
  });
}
return true;
"""

# One call through the host's message handler, as the page's bridge makes it.
INVOKE = """
const [cmd, args, done] = arguments;
window.webkit.messageHandlers.quorvalune.postMessage(JSON.stringify({cmd, args}))
  .then((text) => done(JSON.parse(text)), (e) => done({ok: false, error: String(e)}));
"""


# Two frames later, two seconds of frames of one invisible pixel, so that a
# screenshot asked for meanwhile gets its frame.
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


def _xpath_literal(text):
    if "'" not in text:
        return f"'{text}'"
    if '"' not in text:
        return f'"{text}"'
    return "concat(" + ", \"'\", ".join(f"'{p}'" for p in text.split("'")) + ")"


class Window:
    """One WebDriver session on the program's window."""

    def __init__(self, world, name, driver_proc, port, log):
        self.world = world
        self.name = name
        self.driver_proc = driver_proc
        self.base = f"http://127.0.0.1:{port}"
        self.session = None
        self.log = log
        self.pid = None

    # --- WebDriver plumbing -------------------------------------------------
    def request(self, method, path, body=None, timeout=30):
        value = http_json(method, self.base + path, body, timeout)
        return None if value is None else value.get("value")

    def s(self, method, path, body=None, timeout=30):
        return self.request(method, f"/session/{self.session}{path}", body, timeout)

    def script(self, text, *args):
        return self.s("POST", "/execute/sync", {"script": text, "args": list(args)})

    def script_async(self, text, *args):
        return self.s("POST", "/execute/async", {"script": text, "args": list(args)})

    def program_pid(self):
        """The program's own process (the driver's child running the program)."""
        for pid in descendants_of(self.driver_proc.pid):
            if os.path.realpath(exe_of(pid)) == os.path.realpath(self.world.program):
                return pid
        return None

    # --- the page -------------------------------------------------------------
    def text(self):
        return self.script("return document.body ? document.body.innerText : ''") or ""

    def has_text(self, text):
        return text in self.text()

    def wait_text(self, text, limit=20.0):
        return wait_until(lambda: self.has_text(text), f"'{text}' on the page", limit)

    def path(self):
        return self.script("return location.pathname")

    def find_all(self, css=None, xpath=None):
        using, value = ("css selector", css) if css else ("xpath", xpath)
        found = self.s("POST", "/elements", {"using": using, "value": value})
        return [next(iter(e.values())) for e in found]

    def find(self, css=None, xpath=None, limit=20.0):
        return wait_until(lambda: (self.find_all(css, xpath) or [None])[0], f"element {css or xpath}", limit)

    def by_role(self, role, text, limit=20.0):
        """An element of a role (button, link, ...) whose visible text or label contains `text`."""
        tags = {"button": "(self::button or @role='button')", "link": "(self::a or @role='link')",
                "heading": "(self::h1 or self::h2 or self::h3 or @role='heading')",
                "option": "(@role='option' or self::option)", "menuitem": "(@role='menuitem')"}[role]
        lit = _xpath_literal(text)
        xp = f"//*[{tags} and (contains(normalize-space(.), {lit}) or contains(@aria-label, {lit}) or contains(@title, {lit}))]"
        return self.find(xpath=xp, limit=limit)

    def click(self, element):
        # Into view first: a list that scrolls inside a popover is not scrolled by the driver.
        ref = {"element-6066-11e4-a52e-4f735466cecf": element}
        self.script("arguments[0].scrollIntoView({block: 'center'})", ref)
        try:
            self.s("POST", f"/element/{element}/click", {})
        except AssertionError as error:
            # The driver refuses some controls inside scrolled popovers that a
            # user reaches fine; the page gets the same click event from script.
            if "element not interactable" not in str(error):
                raise
            self.script("arguments[0].click()", ref)

    def click_role(self, role, text, limit=20.0):
        self.click(self.by_role(role, text, limit))

    def click_at(self, element, fraction):
        """A press and release at `fraction` (0..1) of the element's width, on its middle line."""
        rect = self.s("GET", f"/element/{element}/rect")
        dx = int(rect["width"] * (fraction - 0.5))
        origin = {"element-6066-11e4-a52e-4f735466cecf": element}
        self.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                                 "actions": [{"type": "pointerMove", "origin": origin, "x": dx, "y": 0},
                                                             {"type": "pointerDown", "button": 0},
                                                             {"type": "pointerUp", "button": 0}]}]})
        self.s("DELETE", "/actions")

    def attribute(self, element, name):
        return self.s("GET", f"/element/{element}/attribute/{name}")

    def type(self, element, text):
        self.s("POST", f"/element/{element}/value", {"text": text})

    def invoke(self, cmd, args=None):
        """A command through the host's message handler: {ok, value|error}."""
        return self.script_async(INVOKE, cmd, args or {})

    def tap_events(self):
        self.script(EVENT_TAP)

    def events(self, name=None):
        got = self.script("return window.__e2eEvents || []") or []
        return [e for e in got if name is None or e["event"] == name]

    def shoot(self, step):
        # The driver's screenshot waits for the window's next drawn frame; the
        # window draws only what changes, so a still page would never give one.
        self.script_async(KEEP_DRAWING)
        png = base64.b64decode(self.s("GET", "/screenshot"))
        assert png.startswith(b"\x89PNG"), "the screenshot is not a PNG"
        path = os.path.join(self.world.out_dir, f"e2e-{self.world.scenario}-{step}.png")
        with open(path, "wb") as f:
            f.write(png)
        return path

    # --- the product's main paths --------------------------------------------
    def sign_in(self, user=DEMO):
        self.type(self.find("input[name=email]", limit=30), user["email"])
        self.type(self.find("input[name=password]"), user["password"])
        self.click(self.find("button[type=submit]"))
        wait_until(lambda: self.path() == "/zones/selection", "the zone selection after sign-in", 30)

    def pick_zone(self, name):
        self.click_role("button", name)
        wait_until(lambda: self.path() == "/", "home after picking a zone")

    def close(self):
        """Ends the session and waits for the program to be gone, so that a
        next start is not handed over to an instance that is still closing."""
        if self.session:
            try:
                self.request("DELETE", f"/session/{self.session}", timeout=15)
            except Exception:
                pass
            self.session = None
        _stop(self.driver_proc)
        self.log.close()
        if self.pid:
            try:
                wait_until(lambda: not _alive(self.pid), "the program to end", 15)
            except AssertionError:
                _kill_pid(self.pid)


class Recording:
    """`parec` on a sink's monitor, as 16-bit WAV at 48 kHz."""

    def __init__(self, world, sink, channels, path):
        self.path = path
        self.channels = channels
        if os.path.exists(path):  # a recording of the same step before: never read its bytes as ours
            os.remove(path)
        self.proc = subprocess.Popen(
            ["parec", "-d", f"{sink}.monitor", "--latency-msec=20", "--file-format=wav", "--format=s16le", "--rate=48000",
             f"--channels={channels}", f"--channel-map={CHANNEL_MAPS[channels]}", path],
            env=world.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # parec writes its header once the stream is up.
        wait_until(lambda: os.path.exists(path) and os.path.getsize(path) >= 44, "parec to start", 10)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        return analyse(self.path)


class SecondDevice:
    """The page's zone client in Node, as another device of a zone: each
    `call` sends one command line and returns its answer (see
    web/tests/second-device/device.ts for the commands)."""

    SOURCE = os.path.join("tests", "second-device", "device.ts")

    def __init__(self, world):
        web = os.path.join(ROOT, "web")
        bundler = os.path.join(web, "node_modules", ".bin", "rolldown")
        if not os.path.exists(bundler):
            raise Skip("the page's packages are not installed (web/node_modules)")
        folder = os.path.join(os.path.dirname(os.path.abspath(world.out_dir)), "e2e")
        os.makedirs(folder, exist_ok=True)
        bundle = os.path.join(folder, "second-device.mjs")
        built = subprocess.run([bundler, self.SOURCE, "--platform", "node", "--format", "esm", "--file", bundle],
                               cwd=web, capture_output=True, text=True, timeout=120)
        assert built.returncode == 0, f"bundling the second device failed: {built.stdout}{built.stderr}"
        self.log = open(os.path.join(world.out_dir, f"e2e-{world.scenario}-second-device.log"), "w")
        self.proc = subprocess.Popen(["node", bundle], env=world.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True, bufsize=1)
        world.procs.append(self.proc)
        self.answers = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.last_id = 0

    def _read(self):
        for line in self.proc.stdout:
            self.answers.put(json.loads(line))
        self.answers.put(None)

    def call(self, cmd, timeout=20, **fields):
        self.last_id += 1
        self.proc.stdin.write(json.dumps({"id": self.last_id, "cmd": cmd, **fields}) + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            try:
                answer = self.answers.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"the second device did not answer {cmd} within {timeout} s") from None
            if answer is None:
                raise AssertionError(f"the second device ended (exit {self.proc.wait()}) before answering {cmd}")
            if answer.get("id") == self.last_id:
                break
        assert answer.pop("ok"), f"the second device failed {cmd}: {answer.get('error')}"
        answer.pop("id")
        return answer

    def state(self):
        return self.call("state")


def read_wav(path):
    """(rate, channels, 16-bit samples) of a recording, also one whose header
    was never finished (the data run to the end of the file)."""
    with open(path, "rb") as f:
        data = f.read()
    fmt = data.find(b"fmt ")
    channels = struct.unpack_from("<H", data, fmt + 10)[0]
    rate = struct.unpack_from("<I", data, fmt + 12)[0]
    start = data.find(b"data", fmt) + 8
    raw = data[start:]
    samples = array.array("h")
    samples.frombytes(raw[: len(raw) - len(raw) % (2 * channels)])
    return rate, channels, samples


def analyse(path, skip_s=0.0):
    """Per channel: RMS (0..1), zero-crossing frequency in Hz over the
    non-silent part, and the seconds that were not silent; plus the rate."""
    rate, channels, samples = read_wav(path)
    frames = len(samples) // channels
    start = int(skip_s * rate)
    result = {"rate": rate, "seconds": frames / rate if rate else 0, "channels": []}
    block = rate // 10
    for c in range(channels):
        ch = samples[c::channels][start:]
        sumsq, loud_frames, pitches = 0.0, 0, []
        for b in range(0, len(ch) - block + 1, block):
            part = ch[b:b + block]
            sq = sum(x * x for x in part) / len(part)
            if sq ** 0.5 / 32768 > 0.003:
                loud_frames += len(part)
                sumsq += sq * len(part)
                crossings = sum(1 for i in range(1, len(part)) if (part[i - 1] < 0) != (part[i] < 0))
                pitches.append(crossings / 2 / (len(part) / rate))
        rms = (sumsq / loud_frames) ** 0.5 / 32768 if loud_frames else 0.0
        # The median block: a block that is partly silent (a start, a fade)
        # does not pull the pitch down.
        freq = sorted(pitches)[len(pitches) // 2] if pitches else 0.0
        result["channels"].append({"rms": rms, "hz": freq, "loud_s": loud_frames / rate})
    return result


def windows(path, window_s=0.5, channel=0, last_s=None):
    """(start second, rms, zero-crossing Hz) of each window of one channel
    (of the last `last_s` seconds only, when given)."""
    rate, channels, samples = read_wav(path)
    ch = samples[channel::channels]
    if last_s is not None:
        ch = ch[-int(rate * last_s):]
    n = int(rate * window_s)
    out = []
    for b in range(0, len(ch) - n + 1, n):
        part = ch[b:b + n]
        rms = (sum(x * x for x in part) / n) ** 0.5 / 32768
        crossings = sum(1 for i in range(1, n) if (part[i - 1] < 0) != (part[i] < 0))
        out.append((b / rate, rms, crossings / 2 / window_s))
    return out


def first_loud_offset(path, threshold=0.003):
    """Seconds from the start of a recording to its first non-silent sample."""
    rate, channels, samples = read_wav(path)
    limit = threshold * 32768
    for i, x in enumerate(samples):
        if abs(x) > limit:
            return (i // channels) / rate
    return None


class World:
    def __init__(self, program, out_dir, scenario):
        self.program = os.path.abspath(program)
        self.out_dir = out_dir
        self.scenario = scenario
        self.work = tempfile.mkdtemp(prefix=f"qv-e2e-{scenario}-")
        self.procs = []  # our own background processes, stopped at the end
        self.windows = []
        self.service = None
        self.service_url = None
        self.service_port = None
        self.pulse_pid = None
        env = dict(os.environ)
        for var in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "HOME"):
            env[var] = os.path.join(self.work, var.lower())
            os.makedirs(env[var], mode=0o700, exist_ok=True)
        env["NO_AT_BRIDGE"] = "1"
        self.env = env

    # --- prerequisites ---------------------------------------------------------
    @staticmethod
    def require():
        if not os.environ.get("DISPLAY"):
            raise Skip("no DISPLAY")
        for tool in ("WebKitWebDriver", "node", "dbus-daemon", "gnome-keyring-daemon", "secret-tool", "pulseaudio",
                     "pactl", "parec"):
            if not shutil.which(tool):
                raise Skip(f"{tool} is not installed")
        if not os.path.exists(os.path.join(ROOT, "web", "dist", "index.html")):
            raise Skip("the page is not built (web/dist)")

    # --- services ----------------------------------------------------------------
    def start_bus(self):
        """A private session bus with an unlocked Secret Service."""
        addr, pid = os.path.join(self.work, "bus.addr"), os.path.join(self.work, "bus.pid")
        with open(addr, "w") as a, open(pid, "w") as p:
            subprocess.run(["dbus-daemon", "--session", "--fork", "--nopidfile", f"--print-address={a.fileno()}",
                            f"--print-pid={p.fileno()}"], pass_fds=(a.fileno(), p.fileno()), check=True, env=self.env)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = open(addr).read().splitlines()[0]
        self.bus_pid = int(open(pid).read().split()[0])
        keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                   env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        keyring.stdin.write(KEYRING_PASSWORD.encode())
        keyring.stdin.close()
        self.procs.append(keyring)
        wait_until(lambda: "true" in subprocess.run(
            ["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
             "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"], env=self.env, capture_output=True,
            text=True).stdout, "the Secret Service", 20)

    def start_pulse(self, sinks=(("e2e_stereo", 2),), default=None):
        """A private PulseAudio server with null sinks at 48 kHz."""
        run = os.path.join(self.work, "pulse-run")
        os.makedirs(run, mode=0o700, exist_ok=True)
        env = dict(self.env, XDG_RUNTIME_DIR=run)
        args = ["pulseaudio", "-n", "--daemonize=yes", "--exit-idle-time=-1", "--use-pid-file=yes",
                f"--log-target=file:{os.path.join(self.work, 'pulse.log')}",
                "-L", "module-native-protocol-unix auth-anonymous=1"]
        for name, channels in sinks:
            args += ["-L", self._sink_module(name, channels)]
        subprocess.run(args, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.env["PULSE_SERVER"] = f"unix:{run}/pulse/native"
        wait_until(lambda: self.pactl("info", check=False).returncode == 0, "PulseAudio", 10)
        self.pulse_pid = int(open(os.path.join(run, "pulse", "pid")).read().split()[0])
        self.pactl("set-default-sink", default or sinks[0][0])

    @staticmethod
    def _sink_module(name, channels):
        return (f"module-null-sink sink_name={name} channels={channels} rate=48000 "
                f"channel_map={CHANNEL_MAPS[channels]} sink_properties=device.description={name}")

    def pactl(self, *args, check=True):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True, timeout=10, check=check)

    def load_sink(self, name, channels):
        module = self._sink_module(name, channels).split(" ", 1)
        return int(self.pactl("load-module", module[0], *module[1].split(" ")).stdout.strip())

    def sink_module(self, name):
        for line in self.pactl("list", "short", "modules").stdout.splitlines():
            if "module-null-sink" in line and f"sink_name={name} " in line + " ":
                return int(line.split()[0])
        return None

    def start_service(self, port=0):
        address_file = os.path.join(self.work, "service.json")
        if os.path.exists(address_file):
            os.remove(address_file)
        self.service = subprocess.Popen(
            ["node", "dev-service/main.js", "--port", str(port), "--address-file", address_file, "--quiet"],
            cwd=os.path.join(ROOT, "web"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)
        wait_until(lambda: os.path.exists(address_file) and os.path.getsize(address_file) > 0, "the music service", 90)
        with open(address_file) as f:
            self.service_url = json.load(f)["url"]
        self.service_port = int(self.service_url.rsplit(":", 1)[1])
        self.env["QUORVALUNE_SERVICE_URL"] = self.service_url

    def stop_service(self):
        _stop(self.service)
        self.service = None

    def control(self, method, path, body=None):
        return http_json(method, f"{self.service_url}/__control/{path}", body)

    # --- the program ------------------------------------------------------------
    def open_window(self, name="main", args=("--automation",)):
        driver_bin = shutil.which("WebKitWebDriver")
        port = free_port()
        log = open(os.path.join(self.out_dir, f"e2e-{self.scenario}-{name}-driver.log"), "w")
        proc = subprocess.Popen([driver_bin, f"--port={port}"], env=self.env, stdout=log, stderr=subprocess.STDOUT)
        win = Window(self, name, proc, port, log)
        self.windows.append(win)

        def ready():
            try:
                return win.request("GET", "/status", timeout=2).get("ready")
            except Exception:
                return False

        wait_until(ready, "WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": self.program, "args": list(args)}}}}
        win.session = win.request("POST", "/session", caps, timeout=60)["sessionId"]
        win.pid = win.program_pid()
        wait_until(lambda: win.script("return document.readyState === 'complete'"), "the page to load")
        return win

    def store_file(self):
        """The page's store file (the auth record and zone choice) as text, or None."""
        for folder, _, names in os.walk(self.work):
            for n in names:
                if n == "state-store.json":
                    with open(os.path.join(folder, n)) as f:
                        return f.read()
        return None

    def secret(self, user_id=DEMO["userId"]):
        return subprocess.run(["secret-tool", "lookup", "user", user_id], env=self.env, capture_output=True,
                              text=True, timeout=10).stdout

    def playerctl(self, *args, player="quorvalune"):
        where = ["-p", player] if player else []
        return subprocess.run(["playerctl", *where, *args], env=self.env, capture_output=True, text=True,
                              timeout=10)

    def second_device(self):
        return SecondDevice(self)

    def record(self, sink, channels, step):
        return Recording(self, sink, channels, os.path.join(self.work, f"{step}.wav"))

    def close(self):
        for win in self.windows:
            win.close()
        self.stop_service()
        for proc in self.procs:
            _stop(proc)
        if self.pulse_pid:
            _kill_pid(self.pulse_pid)
        if getattr(self, "bus_pid", None):
            _kill_pid(self.bus_pid)
        shutil.rmtree(self.work, ignore_errors=True)


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _kill_pid(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def main(scenarios, argv):
    """usage: scenarios.py PROGRAM OUTPUT_DIR SCENARIO"""
    if len(argv) != 4 or argv[3] not in scenarios:
        print(f"usage: {argv[0]} PROGRAM OUTPUT_DIR {{{'|'.join(scenarios)}}}")
        return 2
    program, out_dir, name = argv[1], argv[2], argv[3]
    os.makedirs(out_dir, exist_ok=True)
    try:
        World.require()
    except Skip as reason:
        print(f"skipped: {reason}")
        return SKIP
    world = World(program, out_dir, name)
    try:
        scenarios[name](world)
        print(f"{name}: passed")
        return 0
    except Skip as reason:
        print(f"skipped: {reason}")
        return SKIP
    except Exception:
        for win in world.windows:
            try:
                print("the window at the failure:", win.shoot(f"failure-{win.name}"))
            except Exception:
                pass
        raise
    finally:
        world.close()
