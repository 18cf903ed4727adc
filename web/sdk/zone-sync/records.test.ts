// @vitest-environment node
import { describe, expect, it } from "vitest";
import { QueueItemType } from "./enums";
import { isMessageForDevice, webRootFromApiBase } from "./messages";
import { isSameQueueItem, randomDeviceName, type QueueItem } from "./records";

const song = (id: string, removeAfterPlayback?: boolean): QueueItem =>
  removeAfterPlayback === undefined ? { id, type: QueueItemType.SONG } : { id, type: QueueItemType.SONG, removeAfterPlayback };

describe("zone sync records", () => {
  it.each([
    [song("a"), song("a"), true],
    [song("a", true), song("a", true), true],
    [song("a"), song("a", false), false],
    [song("a"), song("b"), false],
  ])("isSameQueueItem(%o, %o) is %s", (a, b, expected) => {
    expect(isSameQueueItem(a, b)).toBe(expected);
  });

  it.each([
    [[], "d1", true],
    [["d1", "d2"], "d2", true],
    [["d2"], "d1", false],
  ])("a message for %o reaches %s: %s", (recipient, deviceId, expected) => {
    expect(isMessageForDevice({ recipient }, deviceId)).toBe(expected);
  });

  it.each([
    ["https://service.test/api", "https://service.test"],
    ["https://service.test/api/", "https://service.test"],
    ["http://127.0.0.1:4100/api", "http://127.0.0.1:4100"],
    ["https://service.test/music/api", "https://service.test/music"],
  ])("the zone endpoint root of %s is %s", (base, root) => {
    expect(webRootFromApiBase(base)).toBe(root);
  });

  it("draws device names from Player 0 to Player 999", () => {
    expect(randomDeviceName(() => 0)).toBe("Player 0");
    expect(randomDeviceName(() => 0.9999)).toBe("Player 999");
  });
});
