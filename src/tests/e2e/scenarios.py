#!/usr/bin/env python3
"""A day in a shop: the real program, end to end.

usage: scenarios.py PROGRAM OUTPUT_DIR SCENARIO

Each scenario drives the program's window through WebKitWebDriver against
the local music service, a private session bus with a Secret Service and a
private PulseAudio server, and checks what the page shows against outside
witnesses (the Secret Service, the store file, `parec` on a sink's monitor,
`playerctl`). Screenshots go to OUTPUT_DIR/e2e-<scenario>-<step>.png.
Exits 77 (skipped, with the reason) when a tool or a part of the product the
scenario needs is missing.
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from harness import DEMO, Skip, main, wait_until, windows  # noqa: E402


def signed_in_home(world, zone="Lobby", pulse=None):
    """Bus, sound server, service, window; signed in with the demo user on `zone`'s home."""
    world.start_bus()
    world.start_pulse(*(pulse or ()))
    world.start_service()
    win = world.open_window()
    win.sign_in()
    win.shoot("zones")
    win.pick_zone(zone)
    return win


def require_home_screen(win):
    """Home lists the account's playlists once the catalogue screens exist."""
    try:
        wait_until(lambda: win.has_text("Morning Calm"), "a playlist on home", 20)
    except AssertionError:
        if win.script("const h = document.querySelectorAll('main h1, section > h1');"
                      "return h.length === 1 && h[0].textContent === 'Home'"):
            raise Skip("the home screen is not built yet (home shows its placeholder)")
        raise


def sign_in_and_out(world):
    win = signed_in_home(world)
    assert win.path() == "/", win.path()
    win.wait_text("Account")
    win.shoot("home")
    tokens = json.loads(world.secret() or "{}")
    assert tokens.get("accessToken") and tokens.get("refreshToken"), "the Secret Service holds no tokens"
    store = world.store_file() or ""
    assert DEMO["userId"] in store, "the store file does not name the signed-in user"
    assert tokens["accessToken"] not in store and tokens["refreshToken"] not in store, "tokens in the store file"

    win.tap_events()
    win.click_role("button", "Account")
    win.click(win.find(xpath="//*[@role='menuitem' and normalize-space(.)='Log out']"))
    win.find("input[name=email]", limit=30)
    assert win.path() == "/sign-in", win.path()
    win.shoot("signed-out")
    store = world.store_file()
    assert store is None or DEMO["userId"] not in store, f"the store file still names the user: {store}"
    assert not world.secret(), "the tokens are still in the Secret Service"


def sign_in_without_keyring(world):
    """No session bus, so no Secret Service: the sign-in holds for this run,
    says it will not be remembered, and the next start is signed out."""
    world.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(world.work, "no-bus")
    world.start_pulse()
    world.start_service()
    win = world.open_window()
    win.sign_in()
    win.wait_text("will not be remembered because the system keyring is not available", 30)
    win.shoot("notice")
    win.pick_zone("Lobby")
    win.wait_text("Account")
    win.shoot("home")
    store = world.store_file() or ""
    assert DEMO["userId"] in store, "the store file does not name the signed-in user"
    assert "accessToken" not in store and "refreshToken" not in store, f"tokens in the store file: {store}"
    win.close()

    again = world.open_window("restarted")
    again.find("input[name=email]", limit=30)
    assert again.path() == "/sign-in", again.path()
    again.shoot("restarted")


def search_answers(world):
    """The local run points the page's search at the local service."""
    win = signed_in_home(world)
    win.click_role("link", "Search")
    box = win.find("input[type=search]", limit=30)
    win.type(box, "Morning")
    wait_until(lambda: "Morning Calm" in (win.script(
        "const hits = document.querySelector('[data-testid=search-hits]'); return hits ? hits.innerText : ''") or ""),
        "a search hit", 30)
    win.shoot("hits")


def link_hands_over(world):
    """A provider sign-in ends with a "quorvalune" link; the second start hands it over."""
    world.start_bus()
    world.start_pulse()
    world.start_service()
    win = world.open_window()
    win.find("input[name=email]", limit=30)
    win.shoot("sign-in")
    first = win.program_pid()
    assert first, "the program's process was not found"
    code = world.control("POST", "app-code", {})["appCode"]
    second = subprocess.run([world.program, f"quorvalune://auth?app_code={code}"], env=world.env, timeout=30,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert second.returncode == 0, f"the second start ended with {second.returncode}"
    wait_until(lambda: win.path() == "/", "home after the handed-over sign-in link", 30)
    win.wait_text("Account")
    win.shoot("signed-in-by-link")
    assert json.loads(world.secret() or "{}").get("accessToken"), "the link's sign-in saved no tokens"
    running = [p for p in os.listdir("/proc") if p.isdigit() and _is_program(world, int(p))]
    assert running == [str(first)], f"expected one instance ({first}), found {running}"


def _is_program(world, pid):
    try:
        return os.path.realpath(os.readlink(f"/proc/{pid}/exe")) == os.path.realpath(world.program) and \
            _environ(pid).get("XDG_RUNTIME_DIR") == world.env["XDG_RUNTIME_DIR"]
    except OSError:
        return False


def _environ(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return dict(e.decode(errors="replace").split("=", 1) for e in f.read().split(b"\0") if b"=" in e)


def media_keys(world):
    """`playerctl` reaches the window's page through the media controls and,
    while a playlist plays, pauses, resumes and skips what the window shows."""
    win = signed_in_home(world)
    win.tap_events()
    wait_until(lambda: "quorvalune" in world.playerctl("-l", player=None).stdout.split(), "the media controls", 10)
    for args, event in ((("play-pause",), "os-media-controls-toggle-play-pause"),
                        (("next",), "os-media-controls-next"),
                        (("previous",), "os-media-controls-previous")):
        answer = world.playerctl(*args)
        assert answer.returncode == 0, answer.stderr
        wait_until(lambda: win.events(event), f"{event} in the page")
    win.shoot("after-keys")

    require_home_screen(win)
    open_playlist(win, "Test Tones")
    win.click(play_button(win))
    wait_until(lambda: progress_ms(win) >= 1000, "the playlist to play", 30)
    wait_until(lambda: world.playerctl("status").stdout.strip() == "Playing", "Playing in the media controls")
    world.playerctl("play-pause")
    wait_until(lambda: bar_button(win) == "Play", "the bar to show the song paused")
    wait_until(lambda: world.playerctl("status").stdout.strip() == "Paused", "Paused in the media controls")
    paused_at = progress_ms(win)
    # What the sink had buffered drains; then a whole second stays silent.
    wait_until(lambda: quiet_second(world, "e2e_stereo", 2), "the sink to go quiet while paused", 10)
    assert abs(progress_ms(win) - paused_at) < 500, "the bar's time moves while paused"
    win.shoot("paused-by-key")
    world.playerctl("play-pause")
    wait_until(lambda: bar_button(win) == "Pause", "the bar to show the song playing again")
    world.playerctl("next")
    wait_until(lambda: "Quiet Fields" in bar_song(win), "the next song after the media key", 20)
    wait_until(lambda: world.playerctl("metadata", "title").stdout.strip() == "Quiet Fields",
               "the media controls to describe the next song")
    win.shoot("next-by-key")

    # The next song's cover must be fetched afresh, and its server gives no
    # answer: the title is in the media controls all the same, the cover
    # follows once the server answers.
    world.control("POST", "images", {"stall": True})
    cache = os.path.join(world.env["XDG_DATA_HOME"], "com.quorvalune", "image_cache")
    for name in os.listdir(cache):
        if not name.startswith("."):
            os.remove(os.path.join(cache, name))
    world.playerctl("next")
    wait_until(lambda: "Blue Air" in bar_song(win), "the song after the next one", 20)
    wait_until(lambda: world.playerctl("metadata", "title").stdout.strip() == "Blue Air",
               "the title while the cover's server stalls", 1)
    assert world.playerctl("metadata", "mpris:artUrl").stdout.strip() == "", "the last song's cover is still shown"
    win.shoot("title-before-cover")
    world.control("POST", "images", {"stall": False})
    wait_until(lambda: world.playerctl("metadata", "mpris:artUrl").stdout.strip().startswith("file://"),
               "the cover once its server answers", 20)


def open_playlist(win, name):
    win.click_role("link", name)
    win.find(xpath=f"//h1[normalize-space(.)='{name}']", limit=20)


def play_button(win):
    """The playlist screen's own play control (the first "Play" on the page)."""
    return win.find(xpath="//button[@aria-label='Play']")


def progress_ms(win):
    bar = win.find_all(css="[aria-label='Song progress']")
    return int(win.attribute(bar[0], "aria-valuenow") or 0) if bar else -1


def bar_song(win):
    return win.script("const b = document.querySelector('[data-testid=player-bar]'); return b ? b.innerText : ''") or ""


def bar_button(win):
    """"Play" or "Pause": the bar's own play control."""
    return win.script("const b = document.querySelector('[data-testid=player-controls] button[aria-label=Play],"
                      " [data-testid=player-controls] button[aria-label=Pause]'); return b && b.getAttribute('aria-label')")


def quiet_second(world, sink, channels):
    recording = world.record(sink, channels, "quiet")
    wait_until(lambda: os.path.getsize(recording.path) > 48000 * 2 * channels, "a second of the sink", 10)
    return all(c["loud_s"] == 0 for c in recording.stop()["channels"])


def near(value, target, tolerance=0.05):
    return abs(value - target) <= target * tolerance


def first_start(world):
    """Sign in, pick a zone, start a playlist: heard at the sink, the bar's time
    advances, the media controls describe it, the next song follows at the end."""
    win = signed_in_home(world)
    require_home_screen(win)
    win.shoot("home")
    open_playlist(win, "Test Tones")
    win.shoot("playlist")
    recording = world.record("e2e_stereo", 2, "first-start")
    win.click(play_button(win))
    wait_until(lambda: "Blue Garden" in bar_song(win), "the bar to show the first song", 30)
    wait_until(lambda: progress_ms(win) >= 2500, "the bar's time to advance", 20)
    win.shoot("playing")
    # The media controls describe what the window shows.
    wait_until(lambda: world.playerctl("metadata", "title").stdout.strip() == "Blue Garden", "the media controls' title")
    assert world.playerctl("status").stdout.strip() == "Playing", world.playerctl("status").stdout

    # Near the song's end: the next song of the playlist follows by itself.
    win.click_at(win.find("[aria-label='Song progress']"), 0.93)
    wait_until(lambda: "Quiet Fields" in bar_song(win), "the next song at the end of the first", 20)
    wait_until(lambda: progress_ms(win) >= 1000, "the second song's time to advance", 20)
    win.shoot("next-song")

    def second_song_heard():
        last = [w for w in windows(recording.path, last_s=1.5) if w[1] > 0.02]
        return len(last) == 3 and all(not near(hz, 440, 0.1) for _, _, hz in last)

    wait_until(second_song_heard, "the second song at the sink", 20, interval=0.5)
    result = recording.stop()
    assert result["rate"] == 48000, result
    loud = [(t, hz) for t, rms, hz in windows(recording.path) if rms > 0.02]
    assert loud, f"nothing was heard at the sink: {result}"
    # The 22.05 kHz song is heard at its own pitch (rate conversion is right),
    # then the second song, which is not a 440 Hz tone.
    assert near(loud[0][1], 440) or near(loud[1][1], 440), f"first song heard at {loud[:3]}"
    assert not near(loud[-1][1], 440, 0.1), f"the last windows are still the first song: {loud[-3:]}"
    print(f"first song at {loud[1][1]:.1f} Hz, last window at {loud[-1][1]:.1f} Hz, "
          f"{len(loud) * 0.5:.1f} s heard")


SECOND_DEVICE = {"deviceId": "e2e-second-device", "deviceName": "Back office laptop"}


def queue_names(win):
    """The song names of the bar's queue popover, in order, and the playing row's number."""
    win.click(win.find(xpath="//button[@aria-label='Music Queue']"))
    rows = wait_until(lambda: win.script(
        "return [...document.querySelectorAll('[data-testid=queue-popover-row]')].map((row) => ["
        " row.querySelector('[data-testid=queue-drag-handle]').getAttribute('aria-label').replace(/^Move /, ''),"
        " row.getAttribute('data-playing') === 'true'])"), "the queue popover's rows")
    win.shoot("queue")
    close_selector(win)
    wait_until(lambda: not win.find_all(css="[data-testid=queue-popover-row]"), "the queue popover to close")
    return [name for name, _ in rows], [i for i, (_, playing) in enumerate(rows) if playing]


def heard(world, step, seconds=1.5):
    """`seconds` of the stereo sink, as `analyse` reports them."""
    recording = world.record("e2e_stereo", 2, step)
    wait_until(lambda: os.path.getsize(recording.path) > 48000 * 4 * seconds, f"{seconds:g} s of the sink", 10)
    return recording.stop()


def second_device(world):
    """Another device of the zone (the page's zone client in Node, same
    account): it sees the window's song and queue; its "next" moves the window
    on; when it takes the zone over the window prompts and goes quiet;
    "Listen on this device" in the window brings the zone back where the
    other device had got to."""
    win = signed_in_home(world)
    require_home_screen(win)
    device = world.second_device()
    device.call("join", apiUrl=world.service_url + "/api", zone="Lobby", email=DEMO["email"],
                password=DEMO["password"], **SECOND_DEVICE)
    open_playlist(win, "Test Tones")
    win.click(play_button(win))
    wait_until(lambda: "Blue Garden" in bar_song(win), "the bar to show the first song", 30)
    wait_until(lambda: progress_ms(win) >= 1000, "the first song to play", 20)

    # The device sees what the window plays: the song, the queue, who plays it.
    def sees(song):
        state = device.state()
        assert (state["song"] or {}).get("name") == song and state["playStatus"] == "PLAYING", state
        return state

    seen = wait_until(lambda: sees("Blue Garden"), "the second device to see the first song playing", 20)
    names, playing = queue_names(win)
    assert [item["name"] for item in seen["queue"]] == names, f"the device's queue {seen['queue']} is not the window's {names}"
    assert playing == [seen["playingQueueIndex"]], (playing, seen["playingQueueIndex"])
    active = [d for d in seen["devices"] if d["isActive"]]
    assert len(active) == 1 and active[0]["deviceId"] != SECOND_DEVICE["deviceId"], seen["devices"]
    assert not seen["isActive"] and seen["player"]["loads"] == 0, seen
    win.shoot("device-sees-song")

    # The device presses next: the window moves on, and the sink plays the next
    # song (Middle C, not the first song's A440).
    device.call("next")
    wait_until(lambda: "Quiet Fields" in bar_song(win), "the window to move on after the device's next", 20)
    wait_until(lambda: sees("Quiet Fields"), "the second device to see the next song", 20)
    wait_until(lambda: progress_ms(win) >= 500, "the next song's time to advance", 20)
    next_song = heard(world, "next-song")["channels"][0]
    assert next_song["loud_s"] >= 1.0 and near(next_song["hz"], 261.63, 0.1), f"the next song is not heard: {next_song}"
    win.shoot("next-from-device")
    # Once more, onto a song that can start anywhere (MP3).
    device.call("next")
    wait_until(lambda: "Blue Air" in bar_song(win), "the window to move on to the third song", 20)
    wait_until(lambda: progress_ms(win) >= 2000, "the third song to play 2 s", 20)
    # The bar's time runs on the zone's clock; the sink says how much was
    # really played (on a loaded machine the song can start late).
    third_song = heard(world, "third-song")["channels"][0]
    assert third_song["loud_s"] >= 1.0, f"the third song is not heard: {third_song}"
    assert not device.state()["player"]["loads"], "the second device played a song itself"

    # The device takes the zone over where the window was; the window prompts and goes quiet.
    device.call("takeOver")
    taken = wait_until(lambda: (s := device.state())["isActive"] and s["player"]["playing"] and s,
                       "the second device to play the zone", 20)
    assert (taken["song"] or {}).get("name") == "Blue Air", taken
    assert taken["player"]["loadedAtMs"] >= 1000, f"the second device started the song over: {taken}"
    prompt = "//*[@role='dialog'][contains(., 'Listen on this device')]"
    dialog = win.find(xpath=prompt, limit=20)
    wait_until(lambda: SECOND_DEVICE["deviceName"] in win.script("return arguments[0].innerText", {
        "element-6066-11e4-a52e-4f735466cecf": dialog}), "the prompt to name the playing device")
    wait_until(lambda: quiet_second(world, "e2e_stereo", 2), "the window's sink to go quiet", 15)
    win.shoot("inactive-prompt")

    # "Listen on this device": the window takes the zone back at the device's
    # position and is heard again.
    there = device.state()["player"]["positionMs"]
    win.click(win.find(xpath=f"{prompt}//button[normalize-space(.)='Listen on this device']"))
    wait_until(lambda: not win.find_all(xpath=prompt), "the prompt to close")
    back = wait_until(lambda: (s := device.state())["isActive"] is False and not s["player"]["playing"] and s,
                      "the second device to see it is no longer active", 20)
    active = [d for d in back["devices"] if d["isActive"]]
    assert len(active) == 1 and active[0]["deviceId"] != SECOND_DEVICE["deviceId"], back["devices"]
    wait_until(lambda: heard(world, "back")["channels"][0]["loud_s"] >= 1.0, "the window's sink to play again", 20)
    assert "Blue Air" in bar_song(win), bar_song(win)
    assert bar_button(win) == "Pause", bar_button(win)
    assert progress_ms(win) >= there, f"the window came back at {progress_ms(win)} ms, the device was at {there} ms"
    win.shoot("listening-again")


def play_on_channels(win, speaker, channels):
    """Through the speaker selector: the selected zone plays on `channels` (1-based) of `speaker`."""
    win.click(win.find("[data-testid=device-selector-trigger]"))
    win.find(xpath="//*[@data-testid='device-row']")
    listen_here = win.find_all(xpath="//*[@role='button'][contains(., 'Click here to listen on this device')]")
    if listen_here:  # nobody plays in the zone yet: this device becomes the active one
        win.click(listen_here[0])
        # Unless the zone made this device its active one meanwhile, a confirmation.
        yes = "//button[@aria-label='Yes']"
        speakers = "//button[contains(., 'Speakers')]"
        wait_until(lambda: win.find_all(xpath=yes) or win.find_all(xpath=speakers), "the confirmation or the speakers")
        for button in win.find_all(xpath=yes):
            win.click(button)
    open_channels(win, speaker, opened=True)
    for channel in channels:
        item = f"//*[@data-testid='channel-item'][@data-index='{channel - 1}']"
        win.click(win.find(xpath=f"{item}//button[normalize-space(.)='Play here']"))
        win.find(xpath=f"{item}//button[normalize-space(.)='Disconnect']")


def open_channels(win, speaker, opened=False):
    """The speaker selector's channels of `speaker`."""
    if not opened:
        win.click(win.find("[data-testid=device-selector-trigger]"))
    win.click_role("button", "Speakers")
    win.click(win.find(xpath=f"//*[@data-testid='speaker-row'][.//p[normalize-space(.)='{speaker}']]"
                             "//button[contains(., 'Channels')]"))


def close_selector(win):
    win.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}]})


def advanced_zones(world):
    """Advanced speakers mode: two zones on channels 1-2 and 3-4 of the
    8-channel sink, each heard only there; a channel's volume changes its level."""
    win = signed_in_home(world, pulse=((("e2e_stereo", 2), ("e2e_71", 8)), "e2e_stereo"))
    require_home_screen(win)
    win.click_role("button", "Account")
    win.click(win.find(xpath="//*[@role='menuitem' and normalize-space(.)='Settings']"))
    win.click_role("button", "Account")
    win.click(win.find(xpath="//*[@id='advanced-mode-label']"))
    win.click_role("button", "Confirm")
    win.shoot("advanced-mode")

    zones = (("Lobby", "Test Tones", (1, 2)), ("Spa", "Spa Waters", (3, 4)))
    for zone, playlist, channels in zones:
        if zone != "Lobby":
            win.click(win.find(xpath="//button[normalize-space(.)='Change zone']"))
            win.click(win.find(xpath=f"//button[.//span[normalize-space(.)='{zone}']]"))
            win.wait_text(f"Zone changed to {zone}")
        play_on_channels(win, "e2e_71", channels)
        win.shoot(f"{zone.lower()}-channels")
        close_selector(win)
        win.click_role("link", "Home")
        open_playlist(win, playlist)
        win.click(play_button(win))
        wait_until(lambda: progress_ms(win) >= 1000, f"the {zone} to play", 30)
    recording = world.record("e2e_71", 8, "two-zones")
    wait_until(lambda: os.path.getsize(recording.path) > 48000 * 16 * 2, "2 s of the 8-channel sink", 10)
    heard = recording.stop()["channels"]
    win.shoot("two-zones")
    print("channels:", [f"{c['rms']:.3f}@{c['hz']:.0f}Hz" for c in heard])
    assert all(c["loud_s"] >= 1.0 for c in heard[:4]), heard
    assert all(c["loud_s"] == 0 for c in heard[4:]), f"channels 5-8 are not silent: {heard}"
    assert near(heard[0]["hz"], 440) and near(heard[1]["hz"], 440), "the Lobby's tone is not on channels 1-2"
    assert not near(heard[2]["hz"], 440, 0.1), "the Lobby's tone is on channel 3"

    # Channel 1 turned down to a quarter: only its level drops.
    open_channels(win, "e2e_71")
    slider = win.find(xpath="//input[@aria-label='Channel 1 volume']")
    win.script("const input = arguments[0];"
               "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '0.25');"
               "input.dispatchEvent(new Event('input', {bubbles: true}));",
               {"element-6066-11e4-a52e-4f735466cecf": slider})
    win.shoot("channel-1-volume")
    close_selector(win)

    def turned_down():
        recording = world.record("e2e_71", 8, "channel-volume")
        wait_until(lambda: os.path.getsize(recording.path) > 48000 * 16, "1 s of the 8-channel sink", 10)
        after = recording.stop()["channels"]
        return after if after[0]["rms"] < 0.6 * after[1]["rms"] else None

    after = wait_until(turned_down, "channel 1 to be quieter than channel 2", 20)
    print("after turning channel 1 down:", [f"{c['rms']:.3f}" for c in after[:4]])
    assert near(after[1]["rms"], heard[1]["rms"], 0.25), "channel 2 changed with channel 1's volume"


TEST_TONES = ("song-011", "song-012", "song-023", "song-024")


def sink_loss(world):
    """The sink goes away mid-song: the zone pauses; when it returns, play
    resumes from the saved position at the same level."""
    win = signed_in_home(world)
    require_home_screen(win)
    open_playlist(win, "Test Tones")
    win.click(play_button(win))
    wait_until(lambda: progress_ms(win) >= 4000, "the first song to play 4 s", 30)
    before = world.record("e2e_stereo", 2, "before-loss")
    wait_until(lambda: os.path.getsize(before.path) > 48000 * 4 * 1.5, "1.5 s at the sink", 10)
    level = before.stop()["channels"][0]["rms"]
    assert level > 0.02, f"nothing at the sink before the loss ({level})"

    world.pactl("unload-module", str(world.sink_module("e2e_stereo")))
    wait_until(lambda: bar_button(win) == "Play", "the zone to pause when its sink went away", 20)
    saved = progress_ms(win)
    win.shoot("sink-lost")
    world.load_sink("e2e_stereo", 2)
    world.pactl("set-default-sink", "e2e_stereo")
    after = world.record("e2e_stereo", 2, "after-return")
    win.click(win.find(xpath="//*[@data-testid='player-controls']//button[@aria-label='Play']"))
    wait_until(lambda: bar_button(win) == "Pause", "the zone to play again", 20)
    wait_until(lambda: progress_ms(win) >= saved + 1500, "the time to go on from where it stopped", 20)
    # The bar's clock is the page's own, and may run ahead of a back end slow
    # to reopen the sink: wait for the sink itself to have played 1.5 s (its
    # monitor sends nothing while the sink is idle).
    wait_until(lambda: os.path.getsize(after.path) > 44 + 48000 * 4 * 1.5, "1.5 s played at the returned sink", 30)
    resumed = after.stop()
    assert progress_ms(win) < saved + 15000, f"the song started over or jumped: saved {saved}, now {progress_ms(win)}"
    back = resumed["channels"][0]["rms"]
    assert resumed["channels"][0]["loud_s"] >= 1.0, f"the returned sink stays silent: {resumed}"
    assert near(back, level, 0.25), f"the level changed across the loss: {level:.4f} before, {back:.4f} after"
    assert near(resumed["channels"][0]["hz"], 440), resumed
    win.shoot("sink-back")


def offline(world):
    """Download a playlist; with the service unreachable the page goes offline
    and plays the playlist from disk; when the service returns it goes online."""
    win = signed_in_home(world)
    require_home_screen(win)
    open_playlist(win, "Test Tones")
    win.click(win.find(xpath="//button[@aria-label='Download']"))
    win.find(xpath="//button[@aria-label='Remove download']", limit=90)
    win.shoot("downloaded")
    # The service can no longer be reached: its health check fails and its
    # song addresses fail, so anything heard comes from disk.
    world.control("POST", "health", {"ok": False})
    for song in TEST_TONES:
        world.control("POST", f"media/{song}", {"mode": "fail", "status": 503})
    win.wait_text("You are offline", 60)
    win.shoot("offline")
    win.click_role("link", "Downloaded")
    open_playlist(win, "Test Tones")
    recording = world.record("e2e_stereo", 2, "offline")
    win.click(play_button(win))
    wait_until(lambda: progress_ms(win) >= 2500, "the downloaded playlist to play offline", 30)
    heard = recording.stop()
    assert heard["channels"][0]["loud_s"] >= 1.0 and near(heard["channels"][0]["hz"], 440), heard
    win.shoot("offline-playing")
    world.control("POST", "health", {"ok": True})
    wait_until(lambda: not win.has_text("You are offline"), "the page to go back online", 40)
    win.shoot("online-again")


def kill_during_download(world):
    """SIGKILL in the middle of a download, then a restart: still signed in,
    the stores readable, and the unfinished download completes by itself."""
    win = signed_in_home(world)
    require_home_screen(win)
    open_playlist(win, "Test Tones")
    for song in TEST_TONES:
        world.control("POST", f"media/{song}", {"mode": "throttle", "bytesPerSecond": 40000})
    win.click(win.find(xpath="//button[@aria-label='Download']"))
    win.find(xpath="//button[@aria-label='Downloading']", limit=20)
    wait_until(lambda: _song_files(world), "the first bytes of the download on disk", 30)
    win.shoot("downloading")
    pid = win.program_pid()
    assert pid, "the program's process was not found"
    os.kill(pid, 9)
    win.close()
    for song in TEST_TONES:
        world.control("POST", f"media/{song}", {"mode": "normal"})
    for name in ("state-store.json", "downloaded_songs.json"):
        text = _read_named(world, name)
        if text is not None:
            json.loads(text)  # a torn write would not parse

    win = world.open_window("restarted")
    wait_until(lambda: win.path() not in ("/sign-in", "/index.html") and win.has_text("Account"),
               "the restarted program to open signed in", 30)
    win.shoot("restarted")
    # The download left unfinished is taken up again at start, by itself.
    win.click_role("link", "Home")
    open_playlist(win, "Test Tones")
    win.find(xpath="//button[@aria-label='Remove download']", limit=90)
    files = _song_files(world)
    assert len(files) == len(TEST_TONES), files
    held = json.loads(_read_named(world, "downloaded_songs.json"))
    assert held["playlists"]["playlist-tones"]["status"] == "downloaded", held["playlists"]["playlist-tones"]["status"]
    assert sorted(held["songs"]) == sorted(TEST_TONES), held["songs"]
    win.shoot("download-resumed")


def _song_files(world):
    found = []
    for folder, _, names in os.walk(world.work):
        if os.path.basename(folder) == "songs":
            found += [os.path.join(folder, n) for n in names if os.path.getsize(os.path.join(folder, n)) > 0]
    return found


def _read_named(world, name):
    for folder, _, names in os.walk(world.work):
        if name in names:
            with open(os.path.join(folder, name)) as f:
                return f.read()
    return None


SCENARIOS = {
    "advanced_zones": advanced_zones,
    "sink_loss": sink_loss,
    "offline": offline,
    "kill_during_download": kill_during_download,
    "first_start": first_start,
    "sign_in_out": sign_in_and_out,
    "no_keyring": sign_in_without_keyring,
    "search": search_answers,
    "link_handover": link_hands_over,
    "media_keys": media_keys,
    "second_device": second_device,
}

if __name__ == "__main__":
    sys.exit(main(SCENARIOS, sys.argv))
