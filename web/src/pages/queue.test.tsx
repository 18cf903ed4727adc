import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PlayStatus, QueueItemType, type QueueItem } from "../../sdk";
import { QueueDetail } from "./queue-detail";
import { createFixture, makePlaylist, makeSong, ZONES, type Fixture } from "../molecules/testing/screens-fixture";
import { installDomShims } from "../molecules/testing/dom";
import { applyDrop, makeSetList, reorderedQueue, rowId, type QueueItemWithSong } from "../molecules/queue/use-queue-sort";
import { useQueueStore } from "../stores/queue-store";

installDomShims();
let f: Fixture;
const ZONE = ZONES[0].id;
beforeEach(() => {
  f = createFixture();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const item = (id: string): QueueItem => ({ id, type: QueueItemType.SONG });
const row = (id: string, originalIndex: number): QueueItemWithSong => ({ ...item(id), originalIndex, song: makeSong(0) });
const ids = (queue: QueueItem[] | undefined) => queue?.map((q) => q.id);

describe("reordering", () => {
  const queue = ["a", "b", "c", "d"].map(item);

  it("sends nothing for the same order", () => {
    expect(reorderedQueue(queue, 1, queue.map((q, i) => row(q.id, i)))).toBeUndefined();
  });

  it.each([
    ["the playing item moved down keeps playing", ["b", "a", "c", "d"], 0, ["b", "a", "c", "d"], 1],
    ["a row dragged to the top", ["c", "a", "b", "d"], 1, ["c", "a", "b", "d"], 2],
  ])("%s", (_name, order, playing, expected, expectedPlaying) => {
    const rows = order.map((id) => row(id, queue.findIndex((q) => q.id === id)));
    const change = reorderedQueue(queue, playing, rows)!;
    expect(ids(change.queue)).toEqual(expected);
    expect(change.playingQueueIndex).toBe(expectedPlaying);
  });

  it("items whose songs failed to load keep their places and are never dropped", () => {
    // b and d have no row; the rows a, c are swapped.
    const change = reorderedQueue(queue, 3, [row("c", 2), row("a", 0)])!;
    expect(ids(change.queue)).toEqual(["c", "b", "a", "d"]);
    expect(change.playingQueueIndex).toBe(3);
  });

  it("keeps a backup song's flag and drops the row fields", () => {
    const withBackup = [item("a"), { ...item("z"), removeAfterPlayback: true }];
    const change = reorderedQueue(withBackup, 0, [{ ...row("z", 1), removeAfterPlayback: true }, row("a", 0)])!;
    expect(change.queue).toEqual([{ id: "z", type: QueueItemType.SONG, removeAfterPlayback: true }, item("a")]);
  });

  it("a drop over nothing or over itself changes nothing; the same song twice moves the dragged one", () => {
    const list = [row("a", 0), row("b", 1), row("a", 2)];
    expect(applyDrop(list, { active: { id: rowId(list[1]) }, over: null } as never)).toBeUndefined();
    expect(applyDrop(list, { active: { id: rowId(list[1]) }, over: { id: rowId(list[1]) } } as never)).toBeUndefined();
    const moved = applyDrop(list, { active: { id: rowId(list[2]) }, over: { id: rowId(list[0]) } } as never)!;
    expect(moved.map((r) => r.originalIndex)).toEqual([2, 0, 1]);
  });

  it("three reorders within a second reach the zone as one update, the last, while each shows at once", () => {
    vi.useFakeTimers();
    f.setQueue(["song-1", "song-2", "song-3"]);
    for (const order of [[1, 0, 2], [2, 1, 0], [0, 2, 1]]) {
      const data = useQueueStore.getState().queueData[ZONE];
      const rows = data.queueState.queue.map((q, i) => row(q.id, i));
      makeSetList(f.connection, data)(order.map((i) => rows[i]));
    }
    expect(ids(useQueueStore.getState().queueData[ZONE].queueState.queue)).toEqual(["song-3", "song-2", "song-1"]);
    vi.advanceTimersByTime(999);
    expect(f.calls.filter((c) => c.name === "zone:updateQueue")).toEqual([]);
    vi.advanceTimersByTime(1);
    return Promise.resolve().then(() => {
      const sent = f.calls.filter((c) => c.name === "zone:updateQueue");
      expect(sent).toHaveLength(1);
      expect(ids(sent[0].args[0] as QueueItem[])).toEqual(["song-3", "song-2", "song-1"]);
    });
  });
});

function renderPage() {
  const Wrapper = f.wrapper;
  return render(
    <Wrapper>
      <MemoryRouter>
        <QueueDetail />
      </MemoryRouter>
    </Wrapper>,
  );
}

describe("queue page", () => {
  it("an empty queue shows its line without heading or columns", () => {
    renderPage();
    expect(screen.getByText("There are no songs in your queue yet")).toBeTruthy();
    expect(screen.queryByText("Up Next")).toBeNull();
  });

  it("rows skip a song that cannot be fetched but keep their queue places for play, mark and removal", async () => {
    f.songs.delete("song-1");
    f.setQueue(["song-1", "song-2", "song-3"], 1);
    renderPage();
    const rows = await screen.findAllByTestId("queue-row");
    expect(rows.map((r) => r.textContent?.slice(0, 1))).toEqual(["1", "2"]);
    expect(rows.map((r) => r.dataset.playing)).toEqual(["true", "false"]);
    expect(within(rows[0]).getByText("3:02")).toBeTruthy();
    fireEvent.click(within(rows[1]).getByText("Artist 3"));
    fireEvent.click(within(rows[1]).getByRole("button", { name: "Remove from queue" }));
    fireEvent.click(within(rows[1]).getByRole("button", { name: "Play" }));
    expect(f.calls).toEqual([
      { name: "initSong", args: [2] },
      { name: "removeSongFromQueue", args: [2] },
      { name: "initSong", args: [2] },
    ]);
    expect((within(rows[0]).getByRole("button", { name: "Remove from queue" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("the playing row's action pauses while playing, without restarting the song", async () => {
    f.setQueue(["song-1", "song-2"], 0, makePlaylist([makeSong(1), makeSong(2)]));
    f.playerStates.getState().set(ZONE, { status: PlayStatus.PLAYING });
    renderPage();
    const rows = await screen.findAllByTestId("queue-row");
    fireEvent.click(within(rows[0]).getByRole("button", { name: "Pause" }));
    expect(f.calls).toEqual([{ name: "pause", args: [] }]);
    act(() => f.playerStates.getState().set(ZONE, { status: PlayStatus.PAUSED }));
    fireEvent.click(within(rows[0]).getByRole("button", { name: "Play" }));
    await waitFor(() => expect(f.calls.map((c) => c.name)).toEqual(["pause", "play"]));
  });
});
