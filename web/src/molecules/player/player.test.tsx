import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { Profiler } from "react";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ContextType, PlayStatus, ShuffleMode } from "../../../sdk";
import { resetToasts } from "../../lib/toast-state";
import { ToasterProvider } from "../../lib/ui";
import { useSettingsStore } from "../../stores/settings-store";
import { createFixture, ZONES, type Fixture } from "../testing/screens-fixture";
import { installDomShims } from "../testing/dom";
import { ZoneSelector } from "../zones/zone-selector";
import { InactiveDeviceModal } from "./inactive-device-modal";
import { PlayResumeButton } from "./play-resume-button";
import { PlayerBar } from "./player-bar";
import { fillMotion, fillRatio, shownPosition, timeAt } from "./progress";

installDomShims();
let f: Fixture;
const ZONE = ZONES[0].id;
const names = () => f.calls.map((c) => c.name);
const dev = (deviceId: string, isActive: boolean, version = 1, name = deviceId) => ({ deviceId, name, isActive, version });

beforeEach(() => {
  f = createFixture();
  resetToasts();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function renderBar(path = "/", onRender?: () => void) {
  const Wrapper = f.wrapper;
  return render(
    <Wrapper>
      <MemoryRouter initialEntries={[path]}>
        <ZoneSelector.Root>
          <Profiler id="player-bar" onRender={() => onRender?.()}>
            <PlayerBar />
          </Profiler>
        </ZoneSelector.Root>
        <InactiveDeviceModal />
        <ToasterProvider />
      </MemoryRouter>
    </Wrapper>,
  );
}

describe("progress arithmetic", () => {
  it.each([
    ["playing advances with the clock", PlayStatus.PLAYING, 1_000, 10_000, 12_500, 200, 3_500],
    ["playing is held at the duration", PlayStatus.PLAYING, 199_000, 0, 5_000, 200, 200_000],
    ["playing is never negative", PlayStatus.PLAYING, 0, 5_000, 1_000, 200, 0],
    ["paused stays where it was measured", PlayStatus.PAUSED, 42_000, 0, 99_000, 200, 42_000],
    ["no duration shows nothing", PlayStatus.PAUSED, 42_000, 0, 0, 0, 0],
  ])("%s", (_name, status, positionMs, measuredAt, now, duration, expected) => {
    expect(shownPosition({ status, positionMs, positionMeasuredAt: measuredAt, durationInSeconds: duration, now })).toBe(expected);
  });

  it.each([
    ["a long song moves a pixel per step", 0, 400_000, 1_000, { from: 0, remainingMs: 400_000, steps: 1_000 }],
    ["a short song moves at most four steps a second", 0, 45_000, 1_280, { from: 0, remainingMs: 45_000, steps: 180 }],
    ["from half way, over the half left", 200_000, 400_000, 1_000, { from: 0.5, remainingMs: 200_000, steps: 500 }],
    ["at the end, one step of nothing", 200_000, 200_000, 1_000, { from: 1, remainingMs: 0, steps: 1 }],
    ["an unmeasured track still steps", 0, 10_000, 0, { from: 0, remainingMs: 10_000, steps: 1 }],
  ])("fill motion: %s", (_name, positionMs, durationMs, trackPx, expected) => {
    expect(fillMotion(positionMs, durationMs, trackPx)).toEqual(expected);
  });

  it("keeps the previous position while the zone state has none", () => {
    expect(shownPosition({ status: PlayStatus.PLAYING, positionMs: undefined, positionMeasuredAt: 1, durationInSeconds: 9, now: 2 })).toBeUndefined();
  });

  it("fills by ratio, NaN duration counting as one second and NaN position as 0", () => {
    expect(fillRatio(50_000, 200_000)).toBe(0.25);
    expect(fillRatio(500, NaN)).toBe(0.5);
    expect(fillRatio(NaN, 1_000)).toBe(0);
    expect(fillRatio(10, 0)).toBe(0);
  });

  it.each([
    [50, 0],
    [300, 100],
    [500, 200],
    [900, 200],
  ])("pointer at x=%d over a bar at 100..500 of a 200 s song is %d s", (x, seconds) => {
    expect(timeAt(x, 100, 400, 200)).toBe(seconds);
  });
});

describe("player bar", () => {
  beforeEach(() => {
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({ left: 100, width: 400, top: 0, height: 12, right: 500, bottom: 12, x: 100, y: 0, toJSON: () => ({}) });
  });

  it("hides the controls for an empty queue unless another device plays the zone", async () => {
    f.setDevices([dev("this-device", true)], "this-device");
    renderBar();
    expect(screen.queryByTestId("player-controls")).toBeNull();
    expect(screen.getByTestId("progress-bar")).toBeTruthy();
    act(() => f.setDevices([dev("this-device", false), dev("other", true, 3, "Bar PC")], "this-device"));
    expect(screen.getByTestId("player-controls")).toBeTruthy();
  });

  it("renders nothing on the zone selection page", () => {
    f.setQueue(["song-1"]);
    const { container } = renderBar("/zones/selection");
    expect(container.querySelector("[data-testid=player-bar]")).toBeNull();
  });

  it("shuffle shows its mode and sends the other one; mute sends 0 and unmute 1", async () => {
    f.setQueue(["song-1", "song-2"]);
    renderBar();
    const shuffle = screen.getByTitle("Shuffle Queue");
    expect(shuffle.className).toContain("opacity-30");
    fireEvent.click(shuffle);
    await waitFor(() => expect(screen.getByTitle("Unshuffle Queue").className).not.toContain("opacity-30"));
    fireEvent.click(screen.getByTitle("Unshuffle Queue"));
    expect(f.calls.filter((c) => c.name === "shuffle").map((c) => c.args[0])).toEqual([ShuffleMode.ON, ShuffleMode.OFF]);

    act(() => f.playerStates.getState().set(ZONE, { volume: 0.01 }));
    fireEvent.click(screen.getByTitle("Mute"));
    fireEvent.click(await screen.findByTitle("Unmute"));
    expect(f.calls.filter((c) => c.name === "setVolume").map((c) => c.args[0])).toEqual([0, 1]);
  });

  it("a drag seeks once, on release, to the time under the release point, even outside the bar", () => {
    f.setQueue(["song-1"]);
    f.playerStates.getState().set(ZONE, { durationInSeconds: 200 });
    renderBar();
    const bar = screen.getByTestId("progress-bar");
    fireEvent.mouseDown(bar, { clientX: 300 });
    fireEvent.mouseMove(window, { clientX: 400 });
    expect(names()).not.toContain("seek");
    expect(screen.getByTestId("progress-fill").style.transform).toBe("scaleX(0.75)");
    fireEvent.mouseUp(window, { clientX: 20 });
    fireEvent.mouseDown(bar, { clientX: 300 });
    fireEvent.mouseUp(document.body, { clientX: 9_999 });
    fireEvent.mouseDown(bar, { clientX: 300 });
    fireEvent.touchEnd(window, { changedTouches: [] });
    expect(f.calls.filter((c) => c.name === "seek").map((c) => c.args[0])).toEqual([0, 200_000]);
  });

  it("the progress slider takes the keyboard focus; arrows seek 5 s back and forth from the shown position within the song, Home to the start", () => {
    f.setQueue(["song-1"]);
    f.playerStates.getState().set(ZONE, { durationInSeconds: 200, status: PlayStatus.PAUSED });
    f.zoneState.positionMs = 198_000;
    f.zoneState.positionMeasuredAt = Date.now();
    renderBar();
    const bar = screen.getByRole("slider", { name: "Song progress" });
    bar.focus();
    expect(document.activeElement).toBe(bar);
    expect(bar.getAttribute("aria-valuetext")).toBe("3:18 of 3:20");
    for (const key of ["ArrowRight", "ArrowLeft", "ArrowDown", "ArrowUp", "Home", "a"]) fireEvent.keyDown(bar, { key });
    expect(f.calls.filter((c) => c.name === "seek").map((c) => c.args[0])).toEqual([200_000, 195_000, 190_000, 195_000, 0]);
  });

  it("the fill stands at the position of each state change; while playing one stepped animation carries it to the end, once a second the spoken value follows, and nothing renders", () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    vi.setSystemTime(1_000_000);
    const animations: { keyframes: Keyframe[]; options: KeyframeAnimationOptions; cancelled: boolean }[] = [];
    const animate = vi.fn(function (keyframes: Keyframe[], options: KeyframeAnimationOptions) {
      const record = { keyframes, options, cancelled: false };
      animations.push(record);
      return { cancel: () => void (record.cancelled = true) } as unknown as Animation;
    });
    const original = HTMLElement.prototype.animate;
    HTMLElement.prototype.animate = animate as unknown as typeof HTMLElement.prototype.animate;
    try {
      f.zoneState.positionMs = 20_000;
      f.zoneState.positionMeasuredAt = 1_000_000;
      f.setQueue(["song-1"]);
      f.playerStates.getState().set(ZONE, { durationInSeconds: 100, status: PlayStatus.PLAYING, playRequestId: 1 });
      let renders = 0;
      renderBar("/", () => void renders++);
      const fill = () => screen.getByTestId("progress-fill").style.transform;
      const slider = screen.getByRole("slider", { name: "Song progress" });
      expect(fill()).toBe("scaleX(0.2)");
      expect(animations).toHaveLength(1);
      expect(animations[0].keyframes).toEqual([{ transform: "scaleX(0.2)" }, { transform: "scaleX(1)" }]);
      expect(animations[0].options).toMatchObject({ duration: 80_000, fill: "forwards", id: "song-progress" });
      expect(animations[0].options.easing).toMatch(/^steps\(\d+, end\)$/);

      const rendersBefore = renders;
      act(() => vi.advanceTimersByTime(10_000));
      expect(renders).toBe(rendersBefore);
      expect(animations).toHaveLength(1);
      expect(slider.getAttribute("aria-valuenow")).toBe("30000");
      expect(slider.getAttribute("aria-valuetext")).toBe("0:30 of 1:40");

      // Paused where the zone says: the animation ends and the fill stands there.
      f.zoneState.positionMs = 31_000;
      f.zoneState.positionMeasuredAt = Date.now();
      act(() => f.playerStates.getState().set(ZONE, { status: PlayStatus.PAUSED }));
      expect(animations[0].cancelled).toBe(true);
      expect(fill()).toBe("scaleX(0.31)");
      act(() => vi.advanceTimersByTime(10_000));
      expect(fill()).toBe("scaleX(0.31)");
      expect(animations).toHaveLength(1);
      expect(slider.getAttribute("aria-valuenow")).toBe("31000");
    } finally {
      HTMLElement.prototype.animate = original;
    }
  });
});

describe("play/resume button", () => {
  function renderButton(props: Parameters<typeof PlayResumeButton>[0] = {}) {
    const Wrapper = f.wrapper;
    return render(
      <Wrapper>
        <PlayResumeButton {...props} />
        <ToasterProvider />
      </Wrapper>,
    );
  }

  it("toggles play and pause in the zone's own context, once per click", () => {
    renderButton();
    const button = screen.getByRole("button", { name: "Play" });
    fireEvent.click(button);
    fireEvent.click(button);
    act(() => f.playerStates.getState().set(ZONE, { status: PlayStatus.PLAYING }));
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    expect(names()).toEqual(["play", "play", "pause"]);
  });

  it("shows play for another playlist while the zone plays, and starts that playlist", async () => {
    f.setQueue(["song-1"]);
    f.playerStates.getState().set(ZONE, { status: PlayStatus.PLAYING });
    renderButton({ context: { type: ContextType.PLAYLIST, id: "playlist-other" } });
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    await waitFor(() => expect(f.calls).toContainEqual({ name: "initPlaylist", args: ["playlist-other"] }));
  });

  it("in advanced mode with no channel for the zone, shows the toast and plays nothing", async () => {
    useSettingsStore.setState({ advancedMode: true });
    f.setDevices([dev("this-device", true)], "this-device");
    renderButton();
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    expect(await screen.findByText("No channels connected")).toBeTruthy();
    expect(screen.getByText("Please connect to a channel before playing music.")).toBeTruthy();
    expect(names()).toEqual([]);
    act(() => f.speakerStore.setState({ channels: { spk: [{ index: 0, volume: 1, enabled: true, zoneId: ZONE }] } }));
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    expect(names()).toEqual(["play"]);
  });
});

describe("inactive-device prompt", () => {
  it("names the playing device once per zone selection, and the listen button takes over", async () => {
    f.setQueue(["song-1"]);
    f.setDevices([dev("this-device", false), dev("other", true, 3, "Bar PC")], "this-device");
    renderBar();
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText("Bar PC")).toBeTruthy();
    expect(await within(dialog).findByText("Reception is streaming from")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    act(() => f.setDevices([dev("this-device", false), dev("other", true, 4, "Bar PC")], "this-device"));
    expect(screen.queryByRole("button", { name: "Continue" })).toBeNull();

    act(() => f.sources.zoneStore.changeZone(ZONES[1]));
    act(() => f.sources.zoneStore.changeZone(ZONES[0]));
    fireEvent.click(await screen.findByRole("button", { name: "Listen on this device" }));
    expect(f.calls).toContainEqual({ name: "activate", args: ["this-device"] });
  });

  it("names no device as another device, and never shows on /zones", async () => {
    f.setDevices([dev("this-device", false), dev("other", true, 3, "")], "this-device");
    // A second of the page's own work at once, on each path: the same second shows the prompt on "/".
    vi.useFakeTimers();
    renderBar("/zones");
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(screen.queryByText("another device")).toBeNull();
    cleanup();
    renderBar("/");
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(screen.getByText("another device")).toBeTruthy();
  });
});
