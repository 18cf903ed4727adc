// Each zone's queue as the page last knew it, with its modes and the playlist
// it was started from.
import { initialQueueState, RepeatMode, ShuffleMode, type Context, type Playlist, type QueueState } from "../../sdk";
import { createPersistedStore } from "./create-store";

export const QUEUE_STORE_KEY = "queue-store";

export interface QueueData {
  queueState: QueueState;
  shuffle: ShuffleMode;
  repeat: RepeatMode;
  playingQueueIndex: number;
  context?: Context;
  playlist?: Playlist;
}

export function initialQueueData(): QueueData {
  return { queueState: initialQueueState(), shuffle: ShuffleMode.OFF, repeat: RepeatMode.QUEUE, playingQueueIndex: 0 };
}

export interface QueueStoreState {
  queueData: Record<string, QueueData>;
  getQueueState(zoneId: string): QueueState | undefined;
  getQueueData(zoneId: string): QueueData | undefined;
  createQueueData(zoneId: string): void;
  setQueue(zoneId: string, queueState: QueueState): void;
  setQueueData(zoneId: string, partial: Partial<QueueData>): void;
}

/** What the zone connections use of the queue store. */
export type QueueManager = Pick<
  QueueStoreState,
  "getQueueState" | "getQueueData" | "createQueueData" | "setQueue" | "setQueueData"
>;

export function makeQueueStore() {
  return createPersistedStore<QueueStoreState>(
    (set, get) => {
      const update = (zoneId: string, partial: Partial<QueueData>) =>
        set((state) => ({
          queueData: { ...state.queueData, [zoneId]: { ...(state.queueData[zoneId] ?? initialQueueData()), ...partial } },
        }));
      return {
        queueData: {},
        getQueueState: (zoneId) => get().queueData[zoneId]?.queueState,
        getQueueData: (zoneId) => get().queueData[zoneId],
        createQueueData: (zoneId) => {
          if (!get().queueData[zoneId]) update(zoneId, {});
        },
        setQueue: (zoneId, queueState) => update(zoneId, { queueState }),
        setQueueData: (zoneId, partial) => update(zoneId, partial),
      };
    },
    { name: QUEUE_STORE_KEY },
  );
}

export const useQueueStore = makeQueueStore();
