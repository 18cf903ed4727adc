import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PlayStatus, QueueItemType, type Song } from "../../../sdk";
import type { ConnectedZoneContext } from "../../providers/connected-zone";
import { useConnectionStore } from "../../providers/connection-store";
import { useQueueStore, initialQueueData } from "../../stores/queue-store";
import { createZoneStore } from "../../stores/zone-store";
import { ScreenSourcesProvider, type ScreenSources } from "../screen-sources";
import { SongRows } from "./catalogue";

vi.mock("../ellipsis-dropdown", () => ({ EllipsisDropdown: () => null }));

const ZONE = { id: "zone-1", name: "Lobby" };
const songs = [1, 2, 3, 4].map(
  (n) => ({ id: `s${n}`, name: `Song ${n}`, durationInSeconds: 60 * n, image: { filePath: "" } }) as Song,
);

function setUp({ status, currentIndex, restart }: { status: PlayStatus; currentIndex: number; restart: boolean }) {
  const connection = {
    player: { play: vi.fn(async () => {}), pause: vi.fn(async () => {}) },
  } as unknown as ConnectedZoneContext;
  useConnectionStore.getState().createConnectionData(ZONE.id, connection);
  useQueueStore.getState().setQueueData(ZONE.id, {
    ...initialQueueData(),
    queueState: { version: 1, queue: songs.map((s) => ({ id: s.id, type: QueueItemType.SONG })) },
    playingQueueIndex: currentIndex,
  });
  const sources = {
    zoneStore: createZoneStore({ zone: ZONE }),
    usePlayerState: () => ({ status }),
    useSpeakerData: () => ({ speakers: {}, channels: {} }),
    backend: {} as ScreenSources["backend"],
  } as ScreenSources;
  const start = vi.fn();
  render(
    <ScreenSourcesProvider value={sources}>
      <SongRows songs={songs} start={start} restartCurrentOnClick={restart} picture={() => null} />
    </ScreenSourcesProvider>,
  );
  const rows = within(screen.getByRole("list", { name: "Songs" })).getAllByRole("listitem");
  return { start, rows, player: connection.player as unknown as Record<"play" | "pause", ReturnType<typeof vi.fn>> };
}

beforeEach(() => {
  useConnectionStore.getState().clearConnections();
});
afterEach(() => {
  cleanup();
});

describe("song rows", () => {
  it("start the list from a clicked row, once, and show times in the short form", () => {
    const { start, rows } = setUp({ status: PlayStatus.PLAYING, currentIndex: 0, restart: false });
    fireEvent.click(rows[2]!);
    expect(start).toHaveBeenCalledTimes(1);
    expect(start).toHaveBeenCalledWith(2);
    expect(rows[2]!.textContent).toContain("3:00");
    expect(rows[1]!.textContent).toContain("2");
  });

  it.each([
    [false, 0],
    [true, 1],
  ])("a click on the current row (starts again: %s) starts %i times", (restart, times) => {
    const { start, rows } = setUp({ status: PlayStatus.PLAYING, currentIndex: 1, restart });
    fireEvent.click(rows[1]!);
    expect(start).toHaveBeenCalledTimes(times);
  });

  it.each([
    [PlayStatus.PLAYING, "Pause", "pause"],
    [PlayStatus.PAUSED, "Play", "play"],
  ] as const)("the current row's control while %s is %s and only calls %s", (status, label, call) => {
    const { start, rows, player } = setUp({ status, currentIndex: 1, restart: true });
    fireEvent.click(within(rows[1]!).getByRole("button", { name: label }));
    expect(player[call]).toHaveBeenCalledTimes(1);
    expect(player[call === "play" ? "pause" : "play"]).not.toHaveBeenCalled();
    expect(start).not.toHaveBeenCalled();
  });

  it("do nothing without a connection for the zone", () => {
    const { start, rows } = setUp({ status: PlayStatus.PLAYING, currentIndex: 0, restart: true });
    act(() => useConnectionStore.getState().clearConnections());
    fireEvent.click(rows[3]!);
    expect(start).not.toHaveBeenCalled();
  });
});

describe("song row icons", () => {
  it.each([
    [PlayStatus.LOADING, true],
    [PlayStatus.PLAYING, false],
    [PlayStatus.PAUSED, false],
  ])("with the zone's status %s, the waiting cursor is %s", (status, waiting) => {
    const { rows } = setUp({ status, currentIndex: 0, restart: false });
    const icon = rows[0]!.querySelector("[data-icon=play], [data-icon=pause]")!;
    expect(icon).not.toBeNull();
    expect(icon.classList.contains("cursor-wait")).toBe(waiting);
  });
});
