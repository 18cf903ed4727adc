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
from harness import DEMO, Skip, main, wait_until  # noqa: E402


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
    """`playerctl` reaches the window's page through the media controls."""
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


SCENARIOS = {
    "sign_in_out": sign_in_and_out,
    "link_handover": link_hands_over,
    "media_keys": media_keys,
}

if __name__ == "__main__":
    sys.exit(main(SCENARIOS, sys.argv))
