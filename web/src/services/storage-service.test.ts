import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { initialZoneState } from "../../sdk";
import { installFakeHost, type FakeHost } from "../testing";
import { STATE_STORE_FILE } from "./host-store";
import { StorageService } from "./storage-service";

let host: FakeHost;
beforeEach(() => {
  host = installFakeHost();
});
afterEach(() => host.uninstall());

describe("zone state adapter", () => {
  it("keeps the zone's records under keys made from the zone id; storing none removes the key", async () => {
    const storage = new StorageService("zone-1");
    const zoneState = { ...initialZoneState(), version: 42 };
    await storage.storeZoneState(zoneState);
    expect(host.file(STATE_STORE_FILE).get("zone-1-zoneState")).toEqual(zoneState);
    expect(await storage.getZoneState()).toEqual(zoneState);
    await storage.storeZoneState(undefined);
    expect(host.file(STATE_STORE_FILE).has("zone-1-zoneState")).toBe(false);
    expect(await storage.getZoneState()).toBeUndefined();
  });

  it("tracks each device once, in the order first added, and forgets the last one with its state", async () => {
    const storage = new StorageService("z");
    await Promise.all([storage.addTrackedDevice("a"), storage.addTrackedDevice("b"), storage.addTrackedDevice("a")]);
    expect(host.file(STATE_STORE_FILE).get("z-trackedDevices")).toEqual(["a", "b"]);
    await storage.setTrackedDeviceState({ deviceId: "b", lastCommunicationTime: 5 });
    expect(host.file(STATE_STORE_FILE).get("z-trackedDevices-b")).toEqual({ deviceId: "b", lastCommunicationTime: 5 });
    // "a" has no stored state: left out.
    expect(await storage.getTrackedDevices()).toEqual([{ deviceId: "b", lastCommunicationTime: 5 }]);

    await Promise.all([storage.removeDeviceFromTrackedDevices("a"), storage.removeDeviceFromTrackedDevices("b")]);
    expect([...host.file(STATE_STORE_FILE).keys()]).toEqual([]);
  });
});
