// The page's readers of a zone's devices, over a real zone client.
import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { activeClient, device, DEVICE, incoming, OTHER, syncMessage } from "../../sdk/testing/zone-client";
import { MessageType } from "../../sdk";
import type { ConnectedZoneContext } from "./connected-zone";
import { useActiveZoneDevice, useIsZoneDeviceActive, useZoneDevices } from "./connected-zone-state";
import { useConnectionStore } from "./connection-store";

beforeEach(() => {
  vi.spyOn(console, "debug").mockImplementation(() => undefined);
});
afterEach(() => {
  useConnectionStore.getState().clearConnections();
  vi.restoreAllMocks();
});

it("another device plays the zone: it stays the active one while this device hears the zone, until this device takes over", async () => {
  const h = await activeClient();
  // The service hands the zone to the other device.
  await h.client.handleMessage(
    syncMessage(h.client, { active: false, devices: [device(OTHER, { isActive: true, name: "Dana's PC" }), device(DEVICE)] }),
  );
  useConnectionStore.getState().createConnectionData("zone-1", { zoneId: "zone-1", state: h.client } as unknown as ConnectedZoneContext);
  const { result } = renderHook(() => ({
    active: useActiveZoneDevice("zone-1"),
    thisActive: useIsZoneDeviceActive("zone-1"),
    names: useZoneDevices("zone-1").map((d) => d.name),
  }));
  expect(result.current.active?.device.name).toBe("Dana's PC");
  expect(result.current.names).toEqual(["Dana's PC", DEVICE]);

  // Hearing the other device records this device's own state anew; the other one still plays.
  await act(() => h.client.handleMessage(incoming(h.client, MessageType.NOTIFY)));
  expect(h.client.deviceState.lastCommunicationDeviceId).toBe(OTHER);
  expect(result.current.active?.device.deviceId).toBe(OTHER);
  expect(result.current.thisActive).toBe(false);

  // This device becomes active: the page knows at once, before the next device list.
  await act(() => h.client.handleMessage(incoming(h.client, MessageType.ACTIVATE, { recipient: [DEVICE] })));
  expect(result.current.active?.device.deviceId).toBe(DEVICE);
  expect(result.current.thisActive).toBe(true);
});
