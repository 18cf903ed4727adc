import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BackendEvents, BackendService, listenPlayerEvent, readPlayerEvent } from "./backend-service";
import { installFakeHost, type FakeHost } from "../testing";

let host: FakeHost;
beforeEach(() => {
  host = installFakeHost();
});
afterEach(() => {
  host.uninstall();
  vi.restoreAllMocks();
});

const last = () => host.calls.at(-1)!;

describe("BackendService", () => {
  const z = "zone-1";
  const s = "speaker-1";
  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ["getSpeakers", () => BackendService.getSpeakers(), "get_speakers", {}],
    ["getDefaultSpeaker", () => BackendService.getDefaultSpeaker(), "get_default_speaker", {}],
    ["clearZonePlayers", () => BackendService.clearZonePlayers(), "clear_zone_players", {}],
    ["initPlayer", () => BackendService.initPlayer(z, s, [0, 2], true), "init_player", { params: { zoneId: z, deviceId: s, channels: [0, 2], isAdvancedMode: true } }],
    ["enableChannel", () => BackendService.enableChannel(z, s, 1), "enable_channel", { params: { zoneId: z, deviceId: s, channel: 1 } }],
    ["disableChannel", () => BackendService.disableChannel(z, s, 1), "disable_channel", { params: { zoneId: z, deviceId: s, channel: 1 } }],
    ["play", () => BackendService.play(z, s), "play", { params: { zoneId: z, deviceId: s } }],
    ["seek", () => BackendService.seek(z, s, 1500.7), "seek", { params: { zoneId: z, deviceId: s, positionMs: 1500 } }],
    ["pause", () => BackendService.pause(z, s), "pause", { params: { zoneId: z, deviceId: s } }],
    ["stop", () => BackendService.stop(z, s), "stop", { params: { zoneId: z, deviceId: s } }],
    ["setChannelVolume", () => BackendService.setChannelVolume(z, s, 3, 0.5), "set_channel_volume", { params: { zoneId: z, channel: 3, deviceId: s, volume: 0.5 } }],
    ["setZoneVolume", () => BackendService.setZoneVolume(z, s, 0.25), "set_volume", { params: { zoneId: z, deviceId: s, volume: 0.25 } }],
    ["getVolume", () => BackendService.getVolume(z, s), "get_volume", { params: { zoneId: z, deviceId: s } }],
    ["downloadSongs", () => BackendService.downloadSongs([{ id: "a", signedUrl: "u", duration: 3 }], { id: "p" }), "download_songs", { params: { playlist: { id: "p" }, songs: [{ id: "a", signedUrl: "u", duration: 3 }] } }],
    ["deleteSongs", () => BackendService.deleteSongs([{ id: "a", signedUrl: "u" } as never], { id: "p" }, true), "delete_songs", { params: { playlist: { id: "p" }, songs: [{ id: "a" }], isPartialDeletion: true } }],
    ["setSentryUser", () => BackendService.setSentryUser({ id: "u", email: "e@x", accountId: "a", firstName: "F" } as never), "set_sentry_user", { params: { id: "u", email: "e@x", accountId: "a" } }],
    ["setNowPlayingMetadata", () => BackendService.setNowPlayingMetadata({ title: "T" }), "set_now_playing_metadata", { params: { metadata: { title: "T" } } }],
    ["setNowPlayingVolume", () => BackendService.setNowPlayingVolume(0.5), "set_now_playing_volume", { params: { volume: 0.5 } }],
    ["setNowPlayingPlaybackStatus", () => BackendService.setNowPlayingPlaybackStatus({ play_status: 2, position_ms: 10 }), "set_now_playing_playback_status", { params: { status: { play_status: 2, position_ms: 10 } } }],
  ])("%s sends its command with its argument object", async (_, call, cmd, args) => {
    await call();
    expect(last()).toEqual({ cmd, args });
  });

  it("load leaves out what it lacks and rounds whole numbers down", async () => {
    await BackendService.initPlayer(z, "default-quorvalune-output-device", [], false);
    await BackendService.load(z, "default-quorvalune-output-device", "song", undefined, undefined, 0, true);
    expect(last().args.params).toEqual({ zoneId: z, deviceId: "default-quorvalune-output-device", songId: "song", positionMs: 0, autoplay: true });
    await BackendService.load(z, s, "song", "https://x/s?sig=1", 183.9, 1500.7, false);
    expect(last().args.params).toMatchObject({ songSignedUrl: "https://x/s?sig=1", songDuration: 183, positionMs: 1500 });
  });

  it("passes rejections on; setChannelVolume also writes one console error", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    host.fail("set_channel_volume", "Failed to send command: channel closed");
    host.fail("play", "Failed to send command: channel closed");
    await expect(BackendService.setChannelVolume("z", "s", 0, 1)).rejects.toBe("Failed to send command: channel closed");
    await expect(BackendService.play("z", "s")).rejects.toBe("Failed to send command: channel closed");
    expect(error).toHaveBeenCalledTimes(1);
    expect(error.mock.calls[0]).toEqual(["BackendService: Failed to set channel volume:", "Failed to send command: channel closed"]);
  });
});

describe("player events from the back end", () => {
  const event = {
    playerId: "z",
    deviceId: "d",
    channelData: null,
    songId: "s",
    playRequestId: 5,
    eventType: "Playing",
    positionMs: 0,
    positionMeasuredAt: 1,
    playStatus: 2,
    songDuration: null,
  };

  it.each<[string, string, unknown]>([
    ["an unknown name", "REWOUND", { event }],
    ["no event record", "PLAYING", { zone_id: "z" }],
    ["a text position", "PLAYING", { event: { ...event, positionMs: "0" } }],
    ["a missing play request", "PLAYING", { event: { ...event, playRequestId: undefined } }],
    ["malformed channels", "CHANNEL_VOLUMES_CHANGED", { event: { ...event, channelData: [{ volume: 1 }] } }],
    ["an unknown kind", "PLAYING", { event: { ...event, eventType: "Rewound" } }],
  ])("refuses %s", (_, name, payload) => {
    expect(typeof readPlayerEvent(name, payload)).toBe("string");
  });

  it("drops a malformed event with one warning and passes good ones on", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const got: unknown[] = [];
    const stop = await listenPlayerEvent(BackendEvents.PLAYING, (e) => got.push(e));
    host.emit("PLAYING", { zone_id: "z", device_id: "d", event: { ...event, songId: 7 } });
    host.emit("PLAYING", { zone_id: "z", device_id: "d", event });
    stop();
    expect(got).toEqual([event]);
    expect(warn).toHaveBeenCalledTimes(1);
  });
});
