#!/usr/bin/env python3
"""Figures of the whole program in its window, each beside its goal.

usage: figures.py PROGRAM [OUTPUT_DIR]     (scripts/bench-e2e runs it)

Needs the services of scripts/services.sh (a display); starts its own bus,
Secret Service, PulseAudio server and local music service like the
end-to-end scenarios. Prints:
  - start to a painted window, and start to the home screen when signed in;
  - proportional set size of the program and its web view processes while
    one zone plays and while four play;
  - CPU of the program's own process (the back end and the window's main
    thread, without the web view processes) while idle and while one zone
    plays a 44.1 kHz MP3;
  - click on play to the first non-silent sample at the sink.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "src", "tests", "e2e"))
from harness import Skip, World, descendants_of, first_loud_offset, read_wav, wait_until  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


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


def pss_mb(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def boottime():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def cpu_share(pid, seconds=10.0):
    """% of one core of the whole process, and of its threads other than the
    window's main thread (which also draws the web view's frames)."""
    c0, m0, t0 = cpu_seconds(pid), cpu_seconds(pid, pid), time.monotonic()
    time.sleep(seconds)  # a measurement window, not a wait for a condition
    elapsed = time.monotonic() - t0
    whole, main_thread = cpu_seconds(pid) - c0, cpu_seconds(pid, pid) - m0
    return 100 * whole / elapsed, 100 * (whole - main_thread) / elapsed


def report_cpu(what, shares, goal):
    whole, others = shares
    print(f"{what}: {whole:.2f} % of one core, of which {others:.2f} % outside the window's main thread "
          f"(goal: under {goal} %)", flush=True)


def report(what, value, unit, goal):
    print(f"{what}: {value:.1f} {unit} (goal: under {goal} {unit})", flush=True)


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


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    program = sys.argv[1]
    out_dir = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(os.path.abspath(program)), "..",
                                                                   "test-output")
    os.makedirs(out_dir, exist_ok=True)
    try:
        World.require()
    except Skip as reason:
        print(f"skipped: {reason}")
        return 0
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
        report(f"start to a painted window (sign-in screen, {how})",
               (painted / 1000 - offset - started_at(pid)) * 1000, "ms", 1000)
        win.sign_in()
        win.pick_zone("Lobby")
        win.close()

        win = world.open_window("signed-in")
        pid = win.program_pid()
        start = started_at(pid)
        has_home = True
        try:
            wait_until(lambda: win.has_text("Morning Calm"), "home", 15, interval=0.02)
        except AssertionError:
            has_home = False
            wait_until(lambda: win.path() == "/" and win.has_text("Account"), "the signed-in frame", 15, interval=0.02)
        report("start to the home screen, signed in" + ("" if has_home else " (home's placeholder)"),
               (boottime() - start) * 1000, "ms", 2000)
        win.shoot("home")

        wait_until(lambda: win.invoke("get_speakers").get("value"), "the speakers")
        time.sleep(2)  # let the start settle before the idle window
        report_cpu("CPU of the program while idle on home", cpu_share(pid), 0.2)
        if has_home:
            click_to_sound(win, world)
        else:
            print("click on play to the first non-silent sample: skipped (home is not built)")

        speakers = win.invoke("get_speakers")["value"]
        device = next(s["device"]["id"] for s in speakers if s["device"]["device_name"] == "e2e_71")
        play_zones(win, world, device, 1)
        time.sleep(3)
        report_cpu("CPU of the program while one zone plays a 44.1 kHz MP3", cpu_share(pid), 2)
        pids = [pid] + descendants_of(pid)
        report("PSS of the program and its web view processes, one zone playing", pss_mb(pids), "MB", 250)
        play_zones(win, world, device, 4)
        time.sleep(4)
        report("PSS of the program and its web view processes, four zones playing",
               pss_mb([pid] + descendants_of(pid)), "MB", 300)
        return 0
    finally:
        world.close()


def click_to_sound(win, world):
    from scenarios import open_playlist, play_button  # noqa: E402
    open_playlist(win, "Test Tones")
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
    report("click on play to the first non-silent sample at the sink", (loud_at - clicked) * 1000, "ms", 500)
    # Paused again, so that the next figures have only their own zones playing.
    win.click(win.find(xpath="//*[@data-testid='player-controls']//button[@aria-label='Pause']"))
    wait_until(lambda: win.find_all(xpath="//*[@data-testid='player-controls']//button[@aria-label='Play']"),
               "the page's zone to pause")


if __name__ == "__main__":
    sys.exit(main())
