import type { DragEndEvent } from "@dnd-kit/core";
import { arrayMove } from "@dnd-kit/sortable";
import { useEffect, useMemo } from "react";
import { useStore } from "zustand";
import type { QueueItem, Song } from "../../../sdk";
import type { ConnectedZoneContext } from "../../providers/connected-zone";
import { useQueueStore, type QueueData } from "../../stores/queue-store";
import { useGetSongs } from "../../use-cases/songs";
import { useSelectedConnection, useSelectedZoneId } from "../screen-sources";

export interface QueueItemWithSong extends QueueItem {
  song: Song;
  originalIndex: number;
}

/** The sortable id of a row: its place in the zone's queue, unique even when a song is queued twice. */
export const rowId = (row: Pick<QueueItemWithSong, "originalIndex">) => `queue-${row.originalIndex}`;

export function joinSongs(queue: readonly QueueItem[], songs: ReadonlyMap<string, Song>): QueueItemWithSong[] {
  const rows: QueueItemWithSong[] = [];
  queue.forEach((item, originalIndex) => {
    const song = songs.get(item.id);
    if (song) rows.push({ ...item, song, originalIndex });
  });
  return rows;
}

const sameItem = (a: QueueItem, b: QueueItem) =>
  a.id === b.id && a.type === b.type && !!a.removeAfterPlayback === !!b.removeAfterPlayback;

const bare = ({ id, type, removeAfterPlayback }: QueueItem): QueueItem =>
  removeAfterPlayback === undefined ? { id, type } : { id, type, removeAfterPlayback };

/**
 * The zone's queue after the shown rows were put in the order of `items`.
 * Items without a row (their song could not be fetched) keep their places:
 * the rows fill the places rows held before. Undefined when nothing changes.
 */
export function reorderedQueue(
  queue: readonly QueueItem[],
  playingQueueIndex: number,
  items: readonly QueueItemWithSong[],
): { queue: QueueItem[]; playingQueueIndex: number } | undefined {
  const slots = items.map((item) => item.originalIndex).sort((a, b) => a - b);
  const origin = queue.map((_, index) => index);
  items.forEach((item, k) => {
    origin[slots[k]] = item.originalIndex;
  });
  const next = origin.map((from) => bare(queue[from]));
  if (next.length === queue.length && next.every((item, i) => sameItem(item, queue[i]))) return undefined;
  const playing = origin.indexOf(playingQueueIndex);
  return { queue: next, playingQueueIndex: playing < 0 ? 0 : playing };
}

export function applyDrop(
  list: readonly QueueItemWithSong[],
  event: Pick<DragEndEvent, "active" | "over">,
): QueueItemWithSong[] | undefined {
  const { active, over } = event;
  if (!over || active.id === over.id) return undefined;
  const from = list.findIndex((row) => rowId(row) === active.id);
  const to = list.findIndex((row) => rowId(row) === over.id);
  if (from < 0 || to < 0) return undefined;
  return arrayMove([...list], from, to);
}

export function makeSetList(connection: ConnectedZoneContext | undefined, data: QueueData | undefined) {
  return (items: QueueItemWithSong[]) => {
    if (!data) return;
    const change = reorderedQueue(data.queueState.queue, data.playingQueueIndex, items);
    if (change) connection?.queue.updateQueue(change.queue, change.playingQueueIndex);
  };
}

/** The selected zone's queue joined with its songs, and the reordering that sends one queue update. */
export function useQueueSort() {
  const zoneId = useSelectedZoneId();
  const connection = useSelectedConnection();
  const data = useStore(useQueueStore, (state) => state.queueData[zoneId]);
  useEffect(() => {
    if (zoneId && !data) useQueueStore.getState().createQueueData(zoneId);
  }, [zoneId, data]);

  const queue = data?.queueState.queue ?? [];
  const entries = data?.playlist?.song_playlists ?? [];
  const fromPlaylist = entries.length === queue.length;
  const ids = useMemo(() => queue.map((item) => item.id), [queue]);
  const fetched = useGetSongs(ids, queue.length > 0 && !fromPlaylist);

  const queueItemsWithSongs = useMemo(() => {
    const songs = new Map<string, Song>();
    for (const song of fromPlaylist ? entries.map((entry) => entry.song) : fetched.data ?? []) {
      if (song) songs.set(song.id, song);
    }
    return joinSongs(queue, songs);
  }, [queue, entries, fromPlaylist, fetched.data]);

  const setList = makeSetList(connection, data);
  const handleDragEnd = (event: DragEndEvent) => {
    const next = applyDrop(queueItemsWithSongs, event);
    if (next) setList(next);
  };
  return { queueItemsWithSongs, setList, handleDragEnd, playingQueueIndex: data?.playingQueueIndex ?? 0, connection, hasContext: !!data?.context };
}

export function artistNames(song: Song): string {
  return (song.songArtists ?? []).map((entry) => entry.artist?.name).filter(Boolean).join(", ");
}

export function rowImage(song: Song, playlistImage: string | undefined): string | undefined {
  return playlistImage || song.image?.filePath || undefined;
}

