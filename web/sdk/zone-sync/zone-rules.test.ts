// @vitest-environment node
import { describe, expect, it } from "vitest";
import { DeviceType, PlayStatus, QueueItemType, RepeatMode } from "./enums";
import { initialDeviceState, initialZoneState, type DeviceState } from "./records";
import {
  adoptedSync,
  nextQueueItem,
  positionNow,
  previousQueueItem,
  playingIndexAfterUpdate,
  queueWithout,
  screenMessage,
  shuffledQueue,
  uniqueDeviceName,
  unshuffledQueue,
  type Envelope,
} from "./zone-rules";

const SELF = { deviceId: "self", zoneId: "zone-1", zoneVersion: 1_000 };
/** A message the device takes: from another device, for its zone and every device, newer than its zone state. */
const taken: Envelope = { type: "queue:next", deviceId: "other", zoneId: "zone-1", recipient: [], stateUpdateId: 1_001 };

describe("screening an incoming message", () => {
  // Each case differs from a message that would be taken in one field only,
  // so the test named is the one that drops it.
  it.each<[string, Envelope, string]>([
    ["from this device, even when addressed to it", { deviceId: "self", recipient: ["self"] }, "Ignoring message originating from self"],
    ["for another zone", { zoneId: "zone-2" }, "Ignoring message for different zone: "],
    ["without a zone", { zoneId: undefined }, "Ignoring message for different zone: "],
    ["for another device", { recipient: ["device-3"] }, "Ignoring message not intended for this device"],
    ["as old as the zone state", { stateUpdateId: 1_000 }, "Ignoring message with old stateUpdateId: "],
    ["older than the zone state", { stateUpdateId: 10 }, "Ignoring message with old stateUpdateId: "],
  ])("drops a message %s", (_name, change, log) => {
    const screening = screenMessage({ ...taken, ...change }, SELF);
    expect(screening.verdict).toBe("drop");
    expect(screening.verdict === "drop" && screening.log[0]).toBe(log);
  });

  it.each<[string, Envelope]>([
    ["one newer than the zone state", {}],
    ["for this device among others", { recipient: ["device-3", "self"] }],
    ["without a recipient list", { recipient: undefined }],
    ["without a stateUpdateId", { stateUpdateId: undefined }],
  ])("hears a message %s", (_name, change) => {
    expect(screenMessage({ ...taken, ...change }, SELF)).toEqual({ verdict: "heard" });
  });
});

const q = (...ids: string[]) => ids.map((id) => ({ id, type: QueueItemType.SONG }));

describe("stepping through the queue", () => {
  it.each<[string, RepeatMode, number, [string, number, boolean] | undefined, [string, number, boolean] | undefined]>([
    // name, repeat, from index, next, previous
    ["the middle, no repeat", RepeatMode.OFF, 1, ["c", 2, false], ["a", 0, false]],
    ["the end, no repeat", RepeatMode.OFF, 2, undefined, ["b", 1, false]],
    ["the start, no repeat", RepeatMode.OFF, 0, ["b", 1, false], ["a", 0, true]],
    ["the end, queue repeat", RepeatMode.QUEUE, 2, ["a", 0, false], ["b", 1, false]],
    ["the start, queue repeat", RepeatMode.QUEUE, 0, ["b", 1, false], ["c", 2, false]],
    ["the middle, song repeat", RepeatMode.SONG, 1, ["b", 1, true], ["b", 1, true]],
  ])("from %s", (_name, repeat, index, next, previous) => {
    const step = (s: ReturnType<typeof nextQueueItem>) => (s ? [s.item.id, s.index, s.repeated] : undefined);
    expect(step(nextQueueItem(q("a", "b", "c"), index, repeat))).toEqual(next);
    expect(step(previousQueueItem(q("a", "b", "c"), index, repeat))).toEqual(previous);
  });

  it("an empty queue has no next or previous item", () => {
    expect(nextQueueItem([], 0, RepeatMode.QUEUE)).toBeUndefined();
    expect(previousQueueItem([], 0, RepeatMode.QUEUE)).toBeUndefined();
  });

  it.each([
    [2, 5, 4],
    [5, 5, 5],
    [6, 5, 5],
    [0, 0, 0],
  ])("removing index %i while %i plays leaves %i playing", (index, playing, after) => {
    const { queue, playing: left } = queueWithout(q("a", "b", "c", "d", "e", "f", "g"), index, playing);
    expect(queue).toHaveLength(6);
    expect(left).toBe(after);
  });
});

describe("replacing and reordering the queue", () => {
  const ids = (queue: { id: string }[]) => queue.map((item) => item.id);
  it.each<[string, string | undefined, string[], number | undefined, number]>([
    ["the index given wins", "b", ["c", "b", "a"], 0, 0],
    ["the playing item is followed to its new place", "b", ["c", "a", "b"], undefined, 2],
    ["a removed playing item leaves no index", "b", ["c", "a"], undefined, -1],
    ["nothing playing leaves no index", undefined, ["c", "a"], undefined, -1],
  ])("%s", (_name, playing, queue, given, expected) => {
    expect(playingIndexAfterUpdate(playing ? q(playing)[0] : undefined, q(...queue), given)).toBe(expected);
  });

  it("shuffling keeps the playing item where it was and every item once, whatever the draws", () => {
    for (const draw of [0, 0.3, 0.7, 0.999]) {
      const queue = q("a", "b", "c", "d", "e");
      const { queue: shuffled, index } = shuffledQueue(queue, queue[2], () => draw);
      expect(index).toBe(2);
      expect(shuffled[2].id).toBe("c");
      expect(ids(shuffled).sort()).toEqual(["a", "b", "c", "d", "e"]);
    }
    // A draw of 0 always swaps with the first: a, b, c, d, e -> b, c, d, e, a; c is put back at 2.
    expect(ids(shuffledQueue(q("a", "b", "c", "d", "e"), q("c")[0], () => 0).queue)).toEqual(["b", "d", "c", "e", "a"]);
  });

  it("ordering back puts the context's songs first, the others after, the playing item where it was", () => {
    const { queue, index } = unshuffledQueue(q("x", "b", "a", "y", "c"), q("a")[0], new Set(["a", "b", "c"]));
    expect(index).toBe(2);
    expect(ids(queue)).toEqual(["b", "c", "a", "x", "y"]);
  });
});

describe("adopting a queue:sync", () => {
  it.each([
    [7, 3, 2],
    [-1, 3, 0],
    [4, 0, 0],
    [1, 3, 1],
  ])("playing index %i with %i items becomes %i; the rest is taken whole", (index, length, expected) => {
    const message = {
      zoneState: { ...initialZoneState(), version: 55, playingQueueIndex: index },
      queueState: { version: 54, queue: q(...["a", "b", "c"].slice(0, length)) },
      devices: [],
    };
    const adopted = adoptedSync(message);
    expect(adopted.zoneState).toEqual({ ...message.zoneState, playingQueueIndex: expected });
    expect(adopted.queueState).toEqual(message.queueState);
    expect(adopted.deviceState).toBeUndefined();
    expect(message.zoneState.playingQueueIndex).toBe(index);
  });
});

describe("position now", () => {
  const playing = { ...initialZoneState(), playStatus: PlayStatus.PLAYING, positionMs: 1_000, positionMeasuredAt: 50_000 };
  it.each([
    ["playing, measured 4 s ago", playing, 54_000, 5_000],
    ["playing, measured in the future beyond the position", { ...playing, positionMeasuredAt: 60_000 }, 54_000, 0],
    ["playing, never measured", { ...playing, positionMeasuredAt: 0 }, 54_000, 1_000],
    ["paused", { ...playing, playStatus: PlayStatus.PAUSED }, 54_000, 1_000],
  ])("%s", (_name, state, now, expected) => {
    expect(positionNow(state, now)).toBe(expected);
  });
});

describe("a unique device name", () => {
  const named = (deviceId: string, name: string): DeviceState => ({
    ...initialDeviceState({ deviceId, name, type: DeviceType.NATIVE }),
  });
  it.each<[string, string[], string | undefined]>([
    ["Player 12", ["Player 12"], "Player 12 (2)"],
    ["Player 12", ["Player 12", "Player 12 (4)"], "Player 12 (5)"],
    ["Player 12", ["Player 1"], undefined],
    ["Dana's PC (2)", ["Dana's PC (2)", "Dana's PC"], "Dana's PC (3)"],
  ])("%s among %j becomes %s", (name, others, expected) => {
    const devices = [named("self", name), ...others.map((other, i) => named(`other-${i}`, other))];
    expect(uniqueDeviceName(name, "self", devices)).toBe(expected);
  });

  it("its own entry in the list does not count", () => {
    expect(uniqueDeviceName("Till", "self", [named("self", "Till")])).toBeUndefined();
  });
});
