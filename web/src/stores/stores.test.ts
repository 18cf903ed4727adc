import { act, renderHook, waitFor } from "@testing-library/react";
import { validate as isUuid, version as uuidVersion } from "uuid";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DeviceType, RepeatMode } from "../../sdk";
import { STATE_STORE_FILE } from "../services/host-store";
import { installFakeHost, type FakeHost } from "../testing";
import type { PersistedStore } from "./create-store";
import { getActiveDevice, makeDeviceStore, type StoredDevice } from "./device-store";
import { useStoresHydrated } from "./hydration";
import { makeQueueStore } from "./queue-store";
import { createZoneStore, DEFAULT_ZONE_ID_KEY, ZONE_STORE_KEY } from "./zone-store";
import { makeZoneListStore, ZONE_LIST_STORE_KEY } from "./zone-list-store";

let host: FakeHost;
const stateFile = () => host.file(STATE_STORE_FILE);

beforeEach(() => {
  host = installFakeHost();
});
afterEach(() => {
  host.uninstall();
  localStorage.clear();
  vi.restoreAllMocks();
});

async function hydrated<T extends PersistedStore<any>>(store: T): Promise<T> {
  await waitFor(() => expect(store.persist.hasHydrated()).toBe(true));
  return store;
}

const dev = (deviceId: string, version: number, isActive: boolean): StoredDevice => ({
  deviceId,
  version,
  isActive,
  name: deviceId,
  type: DeviceType.NATIVE,
});

describe("device store", () => {
  it("makes this program's device once per zone and gets the same one back after a restart", async () => {
    const store = await hydrated(makeDeviceStore());
    store.getState().createDeviceData("zone-1");
    const home = store.getState().getHomeDevice("zone-1")!;
    expect(home).toMatchObject({ version: 0, volume: 1, isActive: false, name: expect.stringMatching(/^Player \d{1,3}$/) });
    expect(isUuid(home.deviceId) && uuidVersion(home.deviceId)).toBe(4);
    store.getState().createDeviceData("zone-1");
    expect(store.getState().getHomeDevice("zone-1")).toEqual(home);

    await waitFor(() => expect(stateFile().get("device-store")).toBeDefined());
    const saved = stateFile().get("device-store") as { state: object; version: number };
    expect(saved.version).toBe(0);
    expect(Object.keys(saved.state)).toEqual(["deviceData"]);

    const restarted = await hydrated(makeDeviceStore());
    expect(restarted.getState().getHomeDevice("zone-1")).toEqual(home);
  });

  it.each([
    ["an unlisted device marks every listed device inactive", dev("x", 1, true), [false, false]],
    ["a listed device becomes the only active one, whatever its own flag", dev("b", 1, false), [false, true]],
  ])("setSelectedDevice: %s", async (_name, selected, flags) => {
    const store = await hydrated(makeDeviceStore());
    store.getState().setDevices("z", [dev("a", 1, true), dev("b", 1, false)]);
    store.getState().setSelectedDevice("z", selected);
    expect(store.getState().getDevices("z")!.map((d) => d.isActive)).toEqual(flags);
    expect(store.getState().getSelectedDevice("z")).toEqual(selected);
  });

  it("the active device is the active one with the highest version, the first listed on a tie", () => {
    expect(getActiveDevice([dev("a", 5, true), dev("b", 9, true), dev("c", 12, false)])?.device.deviceId).toBe("b");
    expect(getActiveDevice([dev("a", 5, true), dev("b", 5, true)])?.device.deviceId).toBe("a");
    expect(getActiveDevice([dev("a", 5, false)])).toBeUndefined();
  });

  it("isActiveDevice answers whether the zone's active device is this program's own", async () => {
    const store = await hydrated(makeDeviceStore());
    expect(store.getState().isActiveDevice("z")).toBe(false);
    store.getState().setHomeDevice("z", { deviceId: "me", name: "Till" });
    expect(store.getState().getHomeDevice("z")).toMatchObject({ deviceId: "me", name: "Till", volume: 1 });
    store.getState().setDevices("z", [dev("me", 3, true), dev("other", 2, true)]);
    expect(store.getState().isActiveDevice("z")).toBe(true);
    store.getState().setDevices("z", [dev("me", 3, true), dev("other", 4, true)]);
    expect(store.getState().isActiveDevice("z")).toBe(false);
  });
});

describe("hydration", () => {
  it("a saved value of another version is not taken, with the store library's error", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    stateFile().set("queue-store", { state: { queueData: { z: { repeat: RepeatMode.OFF } } }, version: 1 });
    const store = await hydrated(makeQueueStore());
    expect(store.getState().queueData).toEqual({});
    expect(error).toHaveBeenCalledWith("State loaded from storage couldn't be migrated since no migrate function was provided");
  });

  it("a saved value of version 0, or without one, replaces whole fields one level deep and writes nothing", async () => {
    stateFile().set("queue-store", { state: { queueData: { z: { repeat: RepeatMode.OFF } } } });
    const store = await hydrated(makeQueueStore());
    expect(store.getState().getQueueData("z")).toEqual({ repeat: RepeatMode.OFF });
    expect(typeof store.getState().setQueue).toBe("function");
    expect(host.calls.filter((c) => c.cmd === "plugin:store|set")).toEqual([]);
  });

  it("a file that is not JSON opens empty, asked to, and is not written until something changes", async () => {
    host.corrupt.add(STATE_STORE_FILE);
    const [devices, queues] = await Promise.all([hydrated(makeDeviceStore()), hydrated(makeQueueStore())]);
    expect(devices.getState().deviceData).toEqual({});
    expect(queues.getState().queueData).toEqual({});
    const loads = host.calls.filter((c) => c.cmd === "plugin:store|load");
    expect(loads).toEqual([{ cmd: "plugin:store|load", args: expect.objectContaining({ options: { autoSave: true, startEmptyIfUnparsable: true } }) }]);
    expect(host.calls.filter((c) => c.cmd === "plugin:store|set")).toEqual([]);

    queues.getState().createQueueData("z");
    await waitFor(() => expect(stateFile().get("queue-store")).toBeDefined());
  });

  it("a file the host cannot open leaves every store empty with one error", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    host.unreadable.add(STATE_STORE_FILE);
    const [devices, queues] = await Promise.all([hydrated(makeDeviceStore()), hydrated(makeQueueStore())]);
    expect(devices.getState().deviceData).toEqual({});
    expect(queues.getState().queueData).toEqual({});
    expect(error).toHaveBeenCalledTimes(1);
    expect(host.calls.filter((c) => c.cmd === "plugin:store|set")).toEqual([]);
  });

  it("a failed write is reported, not retried, and leaves the store's fields as changed", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const store = await hydrated(makeQueueStore());
    host.failWrites = "disk full";
    store.getState().setQueueData("z", { repeat: RepeatMode.SONG });
    await waitFor(() => expect(error).toHaveBeenCalledWith("Could not save queue-store", "disk full"));
    expect(store.getState().getQueueData("z")?.repeat).toBe(RepeatMode.SONG);
    expect(host.calls.filter((c) => c.cmd === "plugin:store|set")).toHaveLength(1);
  });

  it("the gate opens once every store has hydrated", async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const slow = makeZoneListStore({
      getItem: async () => {
        await gate;
        return null;
      },
      setItem: async () => undefined,
      removeItem: async () => undefined,
    });
    const fast = makeQueueStore();
    const { result } = renderHook(() => useStoresHydrated([fast, slow]));
    await waitFor(() => expect(fast.persist.hasHydrated()).toBe(true));
    expect(result.current).toBe(false);
    await act(async () => release());
    await waitFor(() => expect(result.current).toBe(true));
  });
});

describe("zone stores", () => {
  it("changeZone writes defaultZoneId and clear removes it; the zone store saves under its own key", async () => {
    const zones = createZoneStore();
    await hydrated(zones.state);
    expect(zones.state.getState()).toMatchObject({ selected: { id: "", name: "" } });
    zones.changeZone({ id: "zone-7", name: "Lobby" });
    expect(localStorage.getItem(DEFAULT_ZONE_ID_KEY)).toBe("zone-7");
    await waitFor(() => expect(stateFile().get(ZONE_STORE_KEY)).toMatchObject({ state: { selected: { id: "zone-7" } } }));
    zones.clear();
    expect(localStorage.getItem(DEFAULT_ZONE_ID_KEY)).toBeNull();
    expect(zones.state.getState().selected).toBeUndefined();
  });

  it("the zone list keeps its own key and takes its list from a file that shared the zone store's key", async () => {
    stateFile().set(ZONE_STORE_KEY, {
      state: { selected: { id: "z1", name: "Lobby" }, zones: [{ id: "z1", name: "Lobby" }] },
      version: 0,
    });
    const list = await hydrated(makeZoneListStore());
    expect(list.getState().zones).toEqual([{ id: "z1", name: "Lobby" }]);
    const zones = createZoneStore();
    await hydrated(zones.state);
    expect(zones.state.getState().selected).toEqual({ id: "z1", name: "Lobby" });

    list.getState().setZones([{ id: "z2", name: "Bar" }]);
    await waitFor(() => expect(stateFile().get(ZONE_LIST_STORE_KEY)).toBeDefined());
    expect((stateFile().get(ZONE_STORE_KEY) as any).state.selected.id).toBe("z1");
    expect(await hydrated(makeZoneListStore()).then((s) => s.getState().zones)).toEqual([{ id: "z2", name: "Bar" }]);
  });
});
