#!/usr/bin/env python3
"""Figures of the whole program in its window, each beside its goal.

usage: figures.py PROGRAM [OUTPUT_DIR] [--runs N]     (scripts/bench-e2e runs it)

Needs the services of scripts/services.sh (a display); starts its own bus,
Secret Service, PulseAudio server and local music service like the
end-to-end scenarios. Every figure counts each process of the window: the
program itself (the back end and the window's main thread, which draws the
web view's frames), the web view process (the page's script, layout,
painting and compositing) and the network process (the page's requests and
caches); each is printed beside the whole. Per run it prints:
  - start to a painted window, and start to the home screen when signed in;
  - click on play to the first non-silent sample at the sink;
  - per screen (home, the queue, a playlist) and state of the page's zone
    (idle: nothing loaded yet; playing: a 45 s MP3 of the playlist, sought
    back near its start before each screen; paused: the same song paused),
    the CPU of each process over 10 s (% of one core) and its proportional
    set size (PSS);
  - the program's own CPU outside its main thread while one zone plays;
  - PSS of all processes while four zones play.
With --runs N it runs N times and ends with each figure's range beside its goal.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "src", "tests", "e2e"))
from harness import Skip, World, descendants_of, exe_of, first_loud_offset, read_wav, wait_until  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
MEASURE_S = 10.0
SETTLE_S = 4.0  # after a screen change: its images, the overlay scroll bar's fade (about 3 s)

ROLES = {"WebKitWebProcess": "web view process", "WebKitNetworkProcess": "network process"}
ROLE_ORDER = ["program", "web view process", "network process"]


def started_at(pid):
    """The process's start on the boot-time clock, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19]) / TICKS


def cpu_seconds(pid, task=None):
    path = f"/proc/{pid}/stat" if task is None else f"/proc/{pid}/task/{task}/stat"
    try:
        with open(path) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / TICKS


def pss_mb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def boottime():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def window_processes(pid):
    """[(pid, role)] of every process of the window: the program and all it started."""
    out = [(pid, "program")]
    for child in descendants_of(pid):
        name = os.path.basename(exe_of(child)) or f"pid {child}"
        out.append((child, ROLES.get(name, name)))
    return out


def roles_in_order(roles):
    return [r for r in ROLE_ORDER if r in roles] + sorted(r for r in roles if r not in ROLE_ORDER)


class Figures:
    """Every figure of the runs by name, with its unit and goal."""

    def __init__(self):
        self.values, self.units, self.goals, self.order = {}, {}, {}, []

    def add(self, name, value, unit, goal=None):
        if name not in self.values:
            self.values[name] = []
            self.order.append(name)
        self.values[name].append(value)
        self.units[name], self.goals[name] = unit, goal
        beside = f" (goal: under {goal} {unit})" if goal is not None else ""
        print(f"{name}: {value:.1f} {unit}{beside}", flush=True)

    def summary(self):
        print("\nranges over the runs:")
        for name in self.order:
            vals, unit, goal = self.values[name], self.units[name], self.goals[name]
            lo, hi = min(vals), max(vals)
            shown = f"{lo:.1f}" if len(vals) == 1 or abs(hi - lo) < 0.05 else f"{lo:.1f}-{hi:.1f}"
            verdict = "" if goal is None else (f"  goal: under {goal} {unit}" + ("" if hi < goal else "  (over)"))
            print(f"  {name}: {shown} {unit} ({len(vals)} runs){verdict}")


def measure(figures, pid, what, cpu_goal, pss_goal=None, seconds=MEASURE_S):
    """CPU (% of one core) and PSS of each process of the window over `seconds`, and the whole."""
    procs = window_processes(pid)
    before = {p: cpu_seconds(p) for p, _ in procs}
    t0 = time.monotonic()
    time.sleep(seconds)  # a measurement window, not a wait for a condition
    elapsed = time.monotonic() - t0
    cpu, pss = {}, {}
    for p, role in procs:
        cpu[role] = cpu.get(role, 0.0) + 100 * (cpu_seconds(p) - before[p]) / elapsed
        pss[role] = pss.get(role, 0.0) + pss_mb(p)
    roles = roles_in_order(cpu)
    print(f"{what}: " + ", ".join(f"{r} {cpu[r]:.1f} %" for r in roles) + " of one core; PSS "
          + ", ".join(f"{r} {pss[r]:.0f} MB" for r in roles), flush=True)
    for r in roles:
        figures.add(f"CPU {what}, {r}", cpu[r], "%")
    figures.add(f"CPU {what}, whole window", sum(cpu.values()), "%", cpu_goal)
    figures.add(f"PSS {what}, whole window", sum(pss.values()), "MB", pss_goal)


def play_zones(win, world, device, count, song="song-031"):
    """`count` zones on channel pairs of `device` (advanced mode), each playing `song`."""
    for z in range(count):
        zone = f"bench-zone-{z}"
        answer = win.invoke("init_player", {"params": {"zoneId": zone, "deviceId": device, "channels": [2 * z, 2 * z + 1],
                                                       "isAdvancedMode": True}})
        assert answer.get("ok"), answer
        url = world.control("POST", "sign-media", {"songId": song})["url"]
        answer = win.invoke("load", {"params": {"zoneId": zone, "deviceId": device, "songId": song,
                                                "songSignedUrl": url, "songDuration": 19, "positionMs": 0,
                                                "autoplay": True}})
        assert answer.get("ok"), answer


# --- the screens ----------------------------------------------------------------

def go_home(win):
    win.click(win.find(xpath="//a[@href='/' and contains(normalize-space(.), 'Home')]"))
    wait_until(lambda: win.path() == "/" and win.has_text("Morning Calm"), "home")


def go_queue(win):
    win.click(win.find(xpath="//a[@href='/queue']"))
    wait_until(lambda: win.path() == "/queue", "the queue page")


def go_playlist(win, name="Test Tones"):
    from scenarios import open_playlist  # noqa: E402
    if win.path() != "/":
        go_home(win)
    open_playlist(win, name)


SCREENS = (("home", go_home), ("queue", go_queue), ("playlist", go_playlist))
GOALS = {("home", "playing"): 15, ("queue", "playing"): 10, ("playlist", "playing"): 10}


def bar_status(win):
    return win.script("const b = document.querySelector('[data-testid=player-controls] button[aria-label=Play],"
                      " [data-testid=player-controls] button[aria-label=Pause]'); return b && b.getAttribute('aria-label')")


def seek_near_start(win):
    """A click near the start of the bar, so that the song plays on through the window."""
    win.click_at(win.find("[aria-label='Song progress']"), 0.02)
    wait_until(lambda: int(win.attribute(win.find("[aria-label='Song progress']"), "aria-valuenow") or 0) < 8000,
               "the bar near the song's start")


def screens(figures, win, pid, state, shots, pss_goal=None):
    order = SCREENS if state != "playing" else SCREENS[::-1]
    for name, go in order:
        go(win)
        if state == "playing":
            seek_near_start(win)
            wait_until(lambda: bar_status(win) == "Pause", "the zone to play on")
        time.sleep(SETTLE_S)
        measure(figures, pid, f"{name}, {state}", GOALS.get((name, state), 2), pss_goal)
        if shots:  # after the measurement: taking one draws frames of its own
            try:
                win.shoot(f"{name}-{state}")
            except Exception as error:  # a picture is only there to look at
                print(f"screenshot {name}-{state} not taken: {error!r}", flush=True)


def one_run(figures, program, out_dir, run):
    world = World(program, out_dir, "figures")
    try:
        world.start_bus()
        world.start_pulse((("e2e_stereo", 2), ("e2e_71", 8)), default="e2e_stereo")
        world.start_service()

        # Sign in once; the figures are taken on the next start, signed in.
        win = world.open_window("sign-in")
        # The first paint when the web view reports it, else the end of the
        # page's load event (the window is drawn right after it).
        painted, how = win.script(
            "const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');"
            "if (p) return [performance.timeOrigin + p.startTime, 'first contentful paint'];"
            "const n = performance.getEntriesByType('navigation')[0];"
            "return [performance.timeOrigin + (n ? n.loadEventEnd : 0), 'end of the load event']")
        pid = win.program_pid()
        offset = time.time() - boottime()
        figures.add(f"start to a painted window (sign-in screen, {how})",
                    (painted / 1000 - offset - started_at(pid)) * 1000, "ms", 1000)
        win.sign_in()
        win.pick_zone("Lobby")
        win.close()

        win = world.open_window("signed-in")
        pid = win.program_pid()
        start = started_at(pid)
        wait_until(lambda: win.has_text("Morning Calm"), "home", 15, interval=0.02)
        figures.add("start to the home screen, signed in", (boottime() - start) * 1000, "ms", 2000)
        wait_until(lambda: win.invoke("get_speakers").get("value"), "the speakers")
        shots = run == 0

        screens(figures, win, pid, "idle", shots)
        click_to_sound(figures, win, world)  # leaves the playlist playing
        screens(figures, win, pid, "playing", shots, pss_goal=250)
        # The program's own threads besides the window's main thread, as before.
        c0, m0, t0 = cpu_seconds(pid), cpu_seconds(pid, pid), time.monotonic()
        time.sleep(MEASURE_S)
        elapsed = time.monotonic() - t0
        figures.add("CPU of the program outside its main thread, one zone playing",
                    100 * ((cpu_seconds(pid) - c0) - (cpu_seconds(pid, pid) - m0)) / elapsed, "%")
        win.click(win.find(xpath="//*[@data-testid='player-controls']//button[@aria-label='Pause']"))
        wait_until(lambda: bar_status(win) == "Play", "the page's zone to pause")
        screens(figures, win, pid, "paused", shots)

        speakers = win.invoke("get_speakers")["value"]
        device = next(s["device"]["id"] for s in speakers if s["device"]["device_name"] == "e2e_71")
        play_zones(win, world, device, 4)
        time.sleep(4)
        figures.add("PSS of all processes of the window, four zones playing",
                    sum(pss_mb(p) for p, _ in window_processes(pid)), "MB", 280)
    finally:
        world.close()


def click_to_sound(figures, win, world):
    from scenarios import play_button  # noqa: E402
    go_playlist(win, "Test Tones")
    button = play_button(win)
    recording = world.record("e2e_stereo", 2, "click")
    wait_until(lambda: os.path.getsize(recording.path) > 48000 * 4 // 2, "parec to stream", 10)
    clicked = time.monotonic()
    win.click(button)
    wait_until(lambda: first_loud_offset(recording.path) is not None, "the first sound", 20, interval=0.05)
    recording.stop()
    stopped = time.monotonic()
    rate, channels, samples = read_wav(recording.path)
    recorded_s = len(samples) / channels / rate
    loud_at = stopped - recorded_s + first_loud_offset(recording.path)
    figures.add("click on play to the first non-silent sample at the sink", (loud_at - clicked) * 1000, "ms", 500)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("out_dir", nargs="?")
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    out_dir = args.out_dir or os.path.join(os.path.dirname(os.path.abspath(args.program)), "..", "test-output")
    os.makedirs(out_dir, exist_ok=True)
    try:
        World.require()
    except Skip as reason:
        print(f"skipped: {reason}")
        return 0
    figures = Figures()
    for run in range(args.runs):
        print(f"--- run {run + 1} of {args.runs} (load average {os.getloadavg()[0]:.1f})", flush=True)
        one_run(figures, args.program, out_dir, run)
    figures.summary()
    return 0


if __name__ == "__main__":
    sys.exit(main())
