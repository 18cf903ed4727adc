import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, type FakeHost } from "../testing";
import { DOWNLOADS_FILE } from "../services/downloads-file";
import { DEFAULT_DEVICE_ID, fakeDevice } from "../testing/fake-zone-players";
import { createPlayer, usePlayerStore } from "./active-player";
import { createBackendOperations, useAdvancedMode, type ModeSwitchConnection } from "./backend-provider";
import { newDevice, useDeviceStore } from "./device-store";
import { useSettingsStore } from "./settings-store";
import { applyChannelEvent, useConnectedSpeakerStore, type Channel } from "./speaker-store";

const SURROUND = "fake-speaker-surround";
let host: FakeHost;
const store = () => useConnectedSpeakerStore.getState();
const ops = createBackendOperations();
const handled = (cmd?: string) => host.handled.filter((c) => !cmd || c.cmd === cmd).map((c) => [c.cmd, c.args?.params]);

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
  vi.spyOn(console, "debug").mockImplementation(() => undefined);
  host = installFakeHost();
  useConnectedSpeakerStore.setState({ defaultSpeakerId: "", defaultSpeaker: undefined, speakers: {}, channels: {}, connectedSpeakers: {} });
  useSettingsStore.setState({ advancedMode: false });
  usePlayerStore.setState({ players: {} });
  useDeviceStore.setState({ deviceData: {} });
});
afterEach(() => {
  cleanup();
  host.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const ch = (index: number, fields: Partial<Channel> = {}): Channel => ({ index, volume: 1, enabled: false, ...fields });

describe("listing speakers", () => {
  it("keeps stored channels and volumes by position, adds new channels, drops unlisted speakers", async () => {
    host.players.devices = [fakeDevice(DEFAULT_DEVICE_ID, "Default Speaker", 2), fakeDevice(SURROUND, "Surround", 6)];
    useConnectedSpeakerStore.setState({
      speakers: {
        [SURROUND]: { device: fakeDevice(SURROUND, "Surround", 2), volume: 0.3 },
        gone: { device: fakeDevice("gone", "Gone", 2), volume: 1 },
      },
      channels: { [SURROUND]: [ch(0, { enabled: true, zoneId: "z", volume: 0.7 }), ch(1)], gone: [ch(0)] },
      connectedSpeakers: { z: [{ speakerId: "gone", initialised: true }] },
    });
    await store().loadSpeakers();
    const s = store();
    expect(s.channels[SURROUND]).toEqual([ch(0, { enabled: true, zoneId: "z", volume: 0.7 }), ch(1), ch(2), ch(3), ch(4), ch(5)]);
    expect(s.speakers[SURROUND].volume).toBe(0.3);
    expect(s.speakers[SURROUND].device.channels).toBe(6);
    expect(Object.keys(s.speakers).sort()).toEqual([DEFAULT_DEVICE_ID, SURROUND]);
    expect(s.channels.gone).toBeUndefined();
    expect(s.connectedSpeakers).toEqual({ z: [{ speakerId: "gone", initialised: true }] });
    expect(s.defaultSpeakerId).toBe(DEFAULT_DEVICE_ID);
    expect(s.defaultSpeaker).toEqual({
      device: { id: DEFAULT_DEVICE_ID, host_id: "WASAPI", device_name: "Default Speaker", channels: 2 },
      volume: 1,
    });
  });

  it("logs a failed listing and keeps the old lists", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    useConnectedSpeakerStore.setState({ channels: { x: [ch(0)] } });
    host.fail("get_speakers", "Failed to send command: channel closed");
    await store().loadSpeakers();
    expect(store().channels).toEqual({ x: [ch(0)] });
    expect(error.mock.calls[0][0]).toBe("Failed to load speakers:");
  });
});

describe("channel events", () => {
  it.each<[string, Channel[], { volume: number; enabled: boolean }[], Channel[]]>([
    ["another zone's channel stays", [ch(0, { enabled: true, zoneId: "A" })], [{ volume: 0.2, enabled: true }], [ch(0, { enabled: true, zoneId: "A" })]],
    ["a free channel the event enables joins the zone", [ch(0)], [{ volume: 0.2, enabled: true }], [ch(0, { enabled: true, zoneId: "B", volume: 0.2 })]],
    ["a free channel left disabled stays", [ch(0, { volume: 0.9 })], [{ volume: 0.2, enabled: false }], [ch(0, { volume: 0.9 })]],
    ["the zone's channel disabled is freed", [ch(0, { enabled: true, zoneId: "B" })], [{ volume: 0.6, enabled: false }], [ch(0, { volume: 0.6 })]],
    ["a channel without an entry stays", [ch(0), ch(1, { enabled: true, zoneId: "B" })], [{ volume: 1, enabled: false }], [ch(0), ch(1, { enabled: true, zoneId: "B" })]],
  ])("%s", (_, channels, data, expected) => {
    expect(applyChannelEvent(channels, "B", data)).toEqual(expected);
  });
});

describe("back-end operations", () => {
  beforeEach(async () => {
    await store().loadSpeakers();
    host.handled.length = 0;
  });

  it("attaching in advanced mode: nothing without channels; else init_player, each channel in turn, then the zone's player", async () => {
    useSettingsStore.setState({ advancedMode: true });
    const player = createPlayer({ songCache: { getSongById: async () => undefined }, zoneId: "z" });
    await player.init();
    usePlayerStore.getState().createPlayerData("z", player);
    const speaker = store().getSpeaker(SURROUND)!;
    await ops.connectChannel("z", speaker, [], true);
    expect(host.handled).toEqual([]);
    host.reverseUnawaited = true;
    const connecting = ops.connectChannel("z", speaker, [2, 0], true);
    await vi.runAllTimersAsync();
    await connecting;
    expect(handled().map(([cmd, p]) => [cmd, (p as any).channel ?? (p as any).channels])).toEqual([
      ["init_player", [2, 0]],
      ["enable_channel", 2],
      ["enable_channel", 0],
    ]);
    expect(store().getConnectedSpeakers("z")).toEqual([{ speakerId: SURROUND, initialised: true }]);
    expect(player.getSpeakerIds()).toEqual([SURROUND]);
    expect(store().getChannels(SURROUND)!.filter((c) => c.zoneId === "z").map((c) => c.index)).toEqual([0, 2]);
    player.clearListeners();
  });

  it("detaching a zone's last channel removes the speaker from the zone even when another zone plays on it", async () => {
    const player = createPlayer({ songCache: { getSongById: async () => undefined }, zoneId: "A" });
    usePlayerStore.getState().createPlayerData("A", player);
    await player.connectNewSpeaker(SURROUND);
    store().addConnectedSpeaker("A", SURROUND);
    store().setChannels(SURROUND, [ch(0, { enabled: true, zoneId: "A" }), ch(1, { enabled: true, zoneId: "B" })]);
    await ops.disconnectChannel("A", SURROUND, 0);
    expect(player.getSpeakerIds()).toEqual([]);
    expect(store().getConnectedSpeakers("A")).toEqual([]);
    expect(handled()).toEqual([["disable_channel", { zoneId: "A", deviceId: SURROUND, channel: 0 }]]);
  });

  it("a speaker volume goes to each enabled channel's zone and to every channel in the store", async () => {
    store().setChannels(SURROUND, [ch(0, { enabled: true, zoneId: "A" }), ch(1), ch(2), ch(3, { enabled: true, zoneId: "B" })]);
    await ops.setSpeakerVolume(store().getSpeaker(SURROUND)!, 0.4);
    expect(handled("set_channel_volume").map(([, p]) => [(p as any).zoneId, (p as any).channel])).toEqual([
      ["A", 0],
      ["B", 3],
    ]);
    expect(store().getChannels(SURROUND)!.map((c) => c.volume)).toEqual([0.4, 0.4, 0.4, 0.4]);
    expect(store().getSpeaker(SURROUND)!.volume).toBe(0.4);
  });

  it("a rejected command ends the operation at that step", async () => {
    host.fail("init_player", "Failed to send command: channel closed");
    await expect(ops.connectChannel("z", store().getSpeaker(DEFAULT_DEVICE_ID), [], false)).rejects.toMatch(/channel closed/);
    expect(store().getConnectedSpeakers("z")).toBeUndefined();
  });

  it("re-creates the zone players of attached speakers from their stored channels", async () => {
    useSettingsStore.setState({ advancedMode: true });
    useConnectedSpeakerStore.setState({
      connectedSpeakers: {
        A: [{ speakerId: SURROUND, initialised: false }, { speakerId: DEFAULT_DEVICE_ID, initialised: false }],
      },
    });
    store().setChannels(SURROUND, [ch(0), ch(1, { enabled: true, zoneId: "A" }), ch(2, { enabled: true, zoneId: "B" })]);
    await ops.initialise();
    expect(handled()).toEqual([["init_player", { zoneId: "A", deviceId: SURROUND, channels: [1], isAdvancedMode: true }]]);
    expect(store().getConnectedSpeaker("A", SURROUND)?.initialised).toBe(true);
  });

  it("reads the downloads file: song ids of a playlist, its status, and deletes songs no longer in it", async () => {
    const file = host.file(DOWNLOADS_FILE);
    file.set("songs", { a: ["p"], b: ["q", "p"], c: ["q"] });
    file.set("playlists", { p: { status: "downloaded" } });
    expect(await ops.getDownloadedSongIds("p")).toEqual(["a", "b"]);
    expect(await ops.getPlaylistDownloadState("p")).toBe("downloaded");
    expect(await ops.getPlaylistDownloadState("q")).toBe("not_downloaded");
    await ops.findAndDeleteExceedingPlaylistSongs(["a"], { id: "p" });
    expect(handled("delete_songs")).toEqual([
      ["delete_songs", { playlist: { id: "p" }, songs: [{ id: "b" }], isPartialDeletion: true }],
    ]);
  });
});

describe("speakers mode switch", () => {
  function connection(): ModeSwitchConnection & { log: string[] } {
    const log: string[] = [];
    return {
      log,
      setActivateOnConnect: (v) => log.push(`onConnect ${v}`),
      setActivateOnPlay: (v) => log.push(`onPlay ${v}`),
      clearPlayerSpeakers: () => void log.push("clearSpeakers"),
      player: { pause: async () => void log.push("pause") },
      disconnect: () => log.push("disconnect"),
      deactivate: () => log.push("deactivate"),
    };
  }

  beforeEach(async () => {
    await store().loadSpeakers();
    host.handled.length = 0;
    for (const zone of ["z1", "z2", "z3"]) {
      usePlayerStore.getState().createPlayerData(zone, createPlayer({ songCache: { getSongById: async () => undefined }, zoneId: zone }));
    }
  });

  it("simple mode leaves the default speaker's zone player in place, also when calls are taken in reverse", async () => {
    // An earlier run left a zone player behind.
    host.players.init("z1", DEFAULT_DEVICE_ID, [], false);
    host.reverseUnawaited = true;
    renderHook(() => useAdvancedMode({ selectedZoneId: "z1", connections: { z1: connection() } }));
    await act(() => vi.runAllTimersAsync());
    expect(handled().map(([cmd]) => cmd)).toEqual(["clear_zone_players", "init_player"]);
    expect(host.players.get("z1", DEFAULT_DEVICE_ID)).toBeDefined();
    expect(usePlayerStore.getState().getPlayer("z1")!.getSpeakerIds()).toEqual([DEFAULT_DEVICE_ID]);
  });

  it("from advanced to simple: other zones disconnect, the selected one deactivates, then the default speaker joins it", async () => {
    useSettingsStore.setState({ advancedMode: true });
    const connections = { z1: connection(), z2: connection(), z3: connection() };
    useDeviceStore.getState().setSelectedDevice("z2", { ...newDevice(), isActive: true });
    store().setChannels(SURROUND, [ch(0, { enabled: true, zoneId: "z1" })]);
    const { rerender } = renderHook(() => useAdvancedMode({ selectedZoneId: "z1", connections }));
    await act(() => vi.runAllTimersAsync());
    expect(connections.z1.log).toEqual(["onConnect true", "onPlay false", "clearSpeakers"]);
    // The first mode applied keeps last run's channels.
    expect(store().getChannel(SURROUND, 0)).toMatchObject({ enabled: true, zoneId: "z1" });
    connections.z1.log.length = 0;
    await act(async () => useSettingsStore.setState({ advancedMode: false }));
    rerender();
    await act(() => vi.runAllTimersAsync());
    expect(connections.z1.log).toEqual(["onConnect false", "onPlay true", "clearSpeakers", "deactivate"]);
    expect(connections.z2.log).toEqual(["onConnect false", "onPlay true", "pause", "clearSpeakers", "disconnect"]);
    expect(connections.z3.log).toEqual(["onConnect false", "onPlay true", "clearSpeakers", "disconnect"]);
    expect(store().getChannel(SURROUND, 0)).toEqual(ch(0));
    expect(handled().slice(-2)).toEqual([
      ["clear_zone_players", undefined],
      ["init_player", { zoneId: "z1", deviceId: DEFAULT_DEVICE_ID, channels: [], isAdvancedMode: false }],
    ]);
  });

  it("a stored enabled channel switches to advanced mode at start", async () => {
    store().setChannels(SURROUND, [ch(0, { enabled: true, zoneId: "z1" })]);
    renderHook(() => useAdvancedMode({ selectedZoneId: "z1", connections: {} }));
    await act(() => vi.runAllTimersAsync());
    expect(useSettingsStore.getState().advancedMode).toBe(true);
    expect(handled("init_player")).toEqual([]);
  });
});
