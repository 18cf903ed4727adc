import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { modalManagerStore } from "../../lib/modal";
import { resetToasts } from "../../lib/toast-state";
import { ToasterProvider } from "../../lib/ui";
import type { StoredDevice } from "../../stores/device-store";
import { useSettingsStore } from "../../stores/settings-store";
import { useNetworkStore } from "../../stores/network-store";
import { createFixture, speaker, ZONES, type Fixture } from "../testing/screens-fixture";
import { installDomShims } from "../testing/dom";
import { DeviceSelector } from "./device-selector";
import { deviceStatus, lastOnline, orderDevices, sortSpeakers } from "./device-logic";

installDomShims();
let f: Fixture;
const ZONE = ZONES[0].id;
const dev = (deviceId: string, isActive: boolean, extra: Partial<StoredDevice> = {}): StoredDevice => ({ deviceId, name: deviceId, isActive, version: 1, ...extra });

beforeEach(() => {
  f = createFixture();
  resetToasts();
  modalManagerStore.setState({ modals: {} });
  useNetworkStore.setState({ isOnline: true });
});
afterEach(cleanup);

describe("speaker selector rules", () => {
  const now = 1_000_000;
  it.each([
    [true, now - 90_000, "connected"],
    [true, now - 90_001, "connected-offline"],
    [false, now - 90_000, "online"],
    [false, now - 90_001, "offline"],
    [false, undefined, "online"],
  ])("active %s, last stamp %s: %s", (isActive, stamp, status) => {
    expect(deviceStatus(dev("d", isActive, { lastCommunicationStateUpdateId: stamp }), now)).toBe(status);
  });

  it("orders this device first, then active ones; as received without this device", () => {
    const list = [dev("a", false), dev("b", true), dev("me", false), dev("c", true)];
    expect(orderDevices(list, "me").map((d) => d.deviceId)).toEqual(["me", "b", "c", "a"]);
    expect(orderDevices(list, "gone").map((d) => d.deviceId)).toEqual(["a", "b", "me", "c"]);
  });

  it("lists Default Speaker first, then the others in locale order", () => {
    const sorted = sortSpeakers([speaker("z", "Zeta", 2), speaker("d", "Default Speaker", 2), speaker("a", "alpha", 2)]);
    expect(sorted.map((s) => s.device.device_name)).toEqual(["Default Speaker", "alpha", "Zeta"]);
  });

  it("formats the last-online time", () => {
    expect(lastOnline(new Date(2026, 2, 5, 14, 7).getTime())).toBe("Last online at Mar 05, 02:07 PM");
  });
});

function renderSelector() {
  const Wrapper = f.wrapper;
  return render(
    <Wrapper>
      <MemoryRouter>
        <DeviceSelector />
        <ToasterProvider />
      </MemoryRouter>
    </Wrapper>,
  );
}

const open = () => fireEvent.click(screen.getByTestId("device-selector-trigger"));

describe("speaker selector", () => {
  it("simple mode with this device active: the trigger is empty and nothing opens", () => {
    f.setDevices([dev("me", true)], "me");
    renderSelector();
    expect(screen.getByTestId("device-selector-trigger").textContent).toBe("");
    expect(screen.queryByTestId("device-selector")).toBeNull();
  });

  it("simple mode, another device active: this device's row asks before it takes over", async () => {
    f.setDevices([dev("other", true, { name: "Bar PC" }), dev("me", false, { name: "Desk", activeAt: 1 })], "me");
    renderSelector();
    expect(screen.getByTestId("device-selector-trigger").textContent).toBe("Listening onBar PC");
    open();
    const rows = await screen.findAllByTestId("device-row");
    expect(rows.map((row) => row.textContent)).toEqual(["Desk (This device)Click here to listen on this device", "ConnectedBar PC"]);
    fireEvent.click(within(rows[0]).getByText("Desk (This device)"));
    fireEvent.click(screen.getByRole("button", { name: "No" }));
    expect(f.calls).toEqual([]);
    fireEvent.click(within(rows[0]).getByText("Desk (This device)"));
    fireEvent.click(screen.getByRole("button", { name: "Yes" }));
    expect(f.calls).toEqual([{ name: "activate", args: ["me"] }]);
  });

  it("once this device took over and the popover is no longer shown, it stays closed when advanced mode is switched on", async () => {
    useSettingsStore.setState({ advancedMode: false });
    f.setDevices([dev("other", true, { name: "Bar PC" }), dev("me", false, { name: "Desk", activeAt: 1 })], "me");
    renderSelector();
    open();
    await screen.findAllByTestId("device-row");
    await act(async () => {
      await f.setDevices([dev("other", false, { name: "Bar PC" }), dev("me", true, { name: "Desk" })], "me");
    });
    await waitFor(() => expect(screen.queryByTestId("device-selector")).toBeNull());
    await act(async () => useSettingsStore.setState({ advancedMode: true }));
    expect(screen.getByTestId("device-selector-trigger").textContent).toBe("Listening onDesk (This device)");
    expect(screen.queryByTestId("device-selector")).toBeNull();
    await act(async () => useSettingsStore.setState({ advancedMode: false }));
  });

  describe("advanced mode", () => {
    beforeEach(() => {
      useSettingsStore.setState({ advancedMode: true });
      f.setDevices([dev("me", true, { name: "Desk" })], "me");
      f.speakerStore.setState({
        speakers: { out: speaker("out", "Lounge Amp", 4, 0.5) },
        channels: {
          out: [
            { index: 0, volume: 1, enabled: false },
            { index: 1, volume: 0.3, enabled: true, zoneId: ZONES[1].id },
            { index: 2, volume: 1, enabled: false },
            { index: 3, volume: 1, enabled: false },
          ],
        },
      });
    });

    async function openChannels() {
      renderSelector();
      expect(screen.getByTestId("device-selector-trigger").textContent).toBe("Listening onDesk (This device)");
      open();
      fireEvent.click(await screen.findByRole("button", { name: "Speakers" }));
      fireEvent.click(await screen.findByRole("button", { name: "Channels" }));
      return screen.findAllByTestId("channel-item");
    }

    it("channel cards show their zone and action; Play here on channel 3 connects it to the selected zone", async () => {
      const cards = await openChannels();
      expect(within(cards[0]).getByText("None")).toBeTruthy();
      expect((within(cards[0]).getByRole("slider") as HTMLInputElement).disabled).toBe(true);
      expect(await within(cards[1]).findByText("Treatment Room")).toBeTruthy();
      expect(within(cards[1]).getByText("Disconnect")).toBeTruthy();
      fireEvent.click(within(cards[2]).getByText("Play here"));
      await waitFor(() => expect(within(screen.getAllByTestId("channel-item")[2]).getByText("Disconnect")).toBeTruthy());
      expect(f.calls).toEqual([{ name: "connectChannel", args: [ZONE, "out", [2], true] }]);
      expect(await within(screen.getAllByTestId("channel-item")[2]).findByText("Reception")).toBeTruthy();
      fireEvent.change(within(cards[0]).getByRole("slider"), { target: { value: "0.5" } });
      expect(f.calls.filter((c) => c.name === "setChannelVolume")).toEqual([]);
    });

    it("a refused channel action shows one error toast and the card keeps the store's state", async () => {
      f.failures.backend = true;
      const cards = await openChannels();
      fireEvent.click(within(cards[2]).getByText("Play here"));
      expect(await screen.findByText("Failed to play on the channel")).toBeTruthy();
      expect(document.querySelectorAll("li[data-variant=error]")).toHaveLength(1);
      expect(within(screen.getAllByTestId("channel-item")[2]).getByText("Play here")).toBeTruthy();
    });

    it("a speaker that goes away while its channels are shown takes the channels level with it", async () => {
      await openChannels();
      act(() => f.speakerStore.setState({ speakers: {}, channels: {} }));
      await waitFor(() => expect(screen.queryAllByTestId("channel-item")).toEqual([]));
      expect(screen.getByText("Speakers", { selector: "h2" })).toBeTruthy();
    });

    it("closing from the channels level reopens at the devices level", async () => {
      await openChannels();
      fireEvent.click(screen.getByRole("button", { name: "Close" }));
      await waitFor(() => expect(screen.queryByTestId("device-selector")).toBeNull());
      open();
      expect(await screen.findByText("Devices", { selector: "h2" })).toBeTruthy();
    });

    it("the speaker slider sets the speaker volume", async () => {
      renderSelector();
      open();
      fireEvent.click(await screen.findByRole("button", { name: "Speakers" }));
      fireEvent.change(await screen.findByRole("slider", { name: "Lounge Amp volume" }), { target: { value: "0.4" } });
      fireEvent.click(screen.getByTitle("Mute"));
      expect(f.calls).toEqual([
        { name: "setSpeakerVolume", args: ["out", 0.4] },
        { name: "setSpeakerVolume", args: ["out", 0] },
      ]);
    });
  });
});
