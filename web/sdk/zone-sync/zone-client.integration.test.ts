// @vitest-environment node
// Two zone clients against the local music service over loopback: playback
// shared between devices, a remote "next", a hand-over of the zone, the
// listening reports with their idempotency keys, and reconnection after the
// service refused an expired token.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { connectZone, control, DEMO, nextEvent, signedInClient, STAFF, startService, type DevService } from "../../dev-service/test-support";
import type { Client } from "../client";
import { SimulatedMixer, SimulatedPlayer } from "../testing/simulated-player";
import { MemoryStorage } from "../testing/zone-fakes";
import type { ConnectedZoneClient } from "./connected-zone-client";
import { ContextType, DeviceType, MessageType, PlayStatus, RepeatMode, ShuffleMode, SongAction } from "./enums";
import { QueueItemType } from "./enums";

let service: DevService;
const open: ConnectedZoneClient[] = [];

beforeAll(async () => {
  service = await startService();
});
beforeEach(() => {
  vi.spyOn(console, "debug").mockImplementation(() => undefined);
});
afterEach(() => {
  for (const client of open.splice(0)) client.disconnect();
  vi.restoreAllMocks();
});
afterAll(async () => {
  await service?.close();
});

interface Device {
  client: ConnectedZoneClient;
  player: SimulatedPlayer;
  mixer: SimulatedMixer;
  api: Client;
  acks: number;
}

async function joinZone(zoneId: string, deviceId: string, who = DEMO): Promise<Device> {
  const api = await signedInClient(service, who);
  const player = new SimulatedPlayer(zoneId);
  const mixer = new SimulatedMixer();
  const client = api.getConnectedZoneClient({
    baseUrl: service.url,
    zoneId,
    deviceId,
    deviceName: deviceId,
    deviceType: DeviceType.NATIVE,
    userId: who.userId,
    mixer: () => mixer,
    player,
    storageAdapter: new MemoryStorage(),
    trackedDeviceInterval: 30_000,
    socketOptions: { reconnectionDelay: 50, reconnectionDelayMax: 200 },
  });
  player.isActive = () => client.isActive;
  open.push(client);
  const device: Device = { client, player, mixer, api, acks: 0 };
  await client.connect({
    accessToken: api.auth.getTokenPair().accessToken!,
    onConnect: () => {
      device.acks += 1;
    },
  });
  await vi.waitFor(() => expect(device.acks).toBeGreaterThan(0));
  return device;
}

/** Waits until the player has no event left to report and its client has handled them. */
async function settled(device: Device): Promise<void> {
  let pending;
  do {
    pending = device.player.pending;
    await pending;
  } while (pending !== device.player.pending);
}

const waitFor = (check: () => void, timeout = 5_000) => vi.waitFor(check, { timeout, interval: 10 });

async function reports(type: string, zoneId: string): Promise<any[]> {
  return control(service, "GET", `reports?type=${encodeURIComponent(type)}&zoneId=${zoneId}`);
}

describe("two devices of one zone", () => {
  it("A plays and B hears it; B's next moves A on; B takes the zone over at A's position", async () => {
    const ZONE = "zone-lobby";
    const a = await joinZone(ZONE, "device-a", DEMO);
    const b = await joinZone(ZONE, "device-b", STAFF);
    const playlist = await a.api.playlists.getOne("playlist-morning");
    const queue = playlist.song_playlists.map(({ song }) => ({ id: song.id, type: QueueItemType.SONG }));
    const createAction = vi.spyOn(a.api.songs, "createAction");
    const heardByB = new Set<string | undefined>();
    b.client.setDeviceStateCallback((state) => heardByB.add(state.lastCommunicationDeviceId));

    // A starts the playlist: no device is active, so A activates itself and plays.
    await a.client.init({
      context: { type: ContextType.PLAYLIST, id: playlist.id },
      queue: { version: a.client.now(), queue },
      autoplay: true,
      playingQueueIndex: 0,
      repeat: RepeatMode.QUEUE,
      shuffle: ShuffleMode.OFF,
    });
    await waitFor(() => expect(a.client.zoneState.playStatus).toBe(PlayStatus.PLAYING));
    expect(a.client.isActive).toBe(true);
    expect(a.player.loads.map((l) => l.songId)).toEqual([queue[0].id]);

    // B hears A: its device list shows A active and A's notifies reach it.
    await waitFor(() => {
      expect(b.client.devices.find((d) => d.deviceId === "device-a")?.isActive).toBe(true);
      expect(heardByB).toContain("device-a");
    });
    await waitFor(() =>
      expect(service.zoneSnapshot(ZONE).zoneState).toMatchObject({ playStatus: PlayStatus.PLAYING, playingQueueIndex: 0 }),
    );
    // B shows what the zone plays, silently.
    await waitFor(() => expect(b.client.zoneState).toMatchObject({ playStatus: PlayStatus.PLAYING, context: { id: playlist.id } }));
    expect(b.client.queueState.queue).toEqual(queue);
    expect(b.player.playing).toBe(false);

    // A pauses and plays again within one play request: the PLAY action keeps its key.
    await a.client.pause();
    await waitFor(() => expect(a.client.zoneState.playStatus).toBe(PlayStatus.PAUSED));
    await a.client.play();
    await waitFor(() => expect(a.client.zoneState.playStatus).toBe(PlayStatus.PLAYING));

    // B presses next: B is not active, so A moves on. (A message stamped no
    // later than A's last change is old news to A; a person's press comes
    // after the change they saw, so B waits until its clock has passed it.)
    await settled(a);
    await waitFor(() => expect(b.client.now()).toBeGreaterThan(a.client.zoneState.version));
    await b.client.next();
    await waitFor(() => expect(a.client.zoneState).toMatchObject({ playingQueueIndex: 1, playStatus: PlayStatus.PLAYING }));
    expect(a.player.loads.map((l) => l.songId)).toEqual([queue[0].id, queue[1].id]);
    expect(b.player.loads).toEqual([]);
    await waitFor(() => expect(b.client.zoneState.playingQueueIndex).toBe(1));

    // Let song 2 play a while, then B takes the zone over.
    await new Promise((resolve) => setTimeout(resolve, 600));
    await waitFor(() => expect(service.zoneSnapshot(ZONE).zoneState.playingQueueIndex).toBe(1));
    await b.client.activate("device-b");
    await waitFor(() => expect(b.client.isActive).toBe(true));
    await waitFor(() => expect(a.client.isActive).toBe(false));
    expect(a.player.stopped).toBe(true);
    const resumed = b.player.loads.at(-1)!;
    expect(resumed.songId).toBe(queue[1].id);
    expect(resumed.autoplay).toBe(true);
    // B starts where A was when B loaded (A stopped a moment later).
    const aPosition = resumed.at - a.player.loads[1].at;
    expect(Math.abs(resumed.positionMs - aPosition)).toBeLessThan(250);
    await waitFor(() => expect(b.client.zoneState.playStatus).toBe(PlayStatus.PLAYING));

    // Each device reports each of its song starts once; the playlist play once.
    await waitFor(async () => expect(await reports(MessageType.SONG_STARTED, ZONE)).toHaveLength(3));
    const starts = await reports(MessageType.SONG_STARTED, ZONE);
    expect(starts.map((r) => [r.deviceId, r.message.songStart.songId])).toEqual([
      ["device-a", queue[0].id],
      ["device-a", queue[1].id],
      ["device-b", queue[1].id],
    ]);
    expect(starts.map((r) => r.message.songStart.playlistId)).toEqual([playlist.id, playlist.id, playlist.id]);
    expect(await reports(MessageType.PLAYLIST_PLAYED, ZONE)).toEqual([
      expect.objectContaining({ deviceId: "device-a", message: expect.objectContaining({ playlistId: playlist.id }) }),
    ]);

    // Song actions: two PLAYs of one play request carry one key, which the service records once.
    // A's plays: song 1, song 1 again after the pause, song 2.
    const plays = createAction.mock.calls.map(([args]) => args).filter((args) => args.action === SongAction.PLAY);
    expect(plays.map((p) => p.songId)).toEqual([queue[0].id, queue[0].id, queue[1].id]);
    expect(plays[1].idempotencyKey).toBe(plays[0].idempotencyKey);
    expect(plays[2].idempotencyKey).not.toBe(plays[0].idempotencyKey);
    await waitFor(async () => expect(await reports("song:action", "")).not.toEqual([]));
    const recorded = await reports("song:action", "");
    const keys = recorded.filter((r) => r.userId === DEMO.userId).map((r) => r.idempotencyKey);
    expect(new Set(keys).size).toBe(keys.length);
    expect(keys.filter((key) => key === plays[0].idempotencyKey)).toHaveLength(1);
  });

  it("a device that took a queue edit stamped by a clock a minute ahead still has its own next edit taken by the service", async () => {
    const api = await signedInClient(service, DEMO);
    const zone = await api.accounts.createZone(DEMO.accountId, { name: "Clock Room" });
    const playlist = await api.playlists.getOne("playlist-morning");
    const queue = playlist.song_playlists.map(({ song }) => ({ id: song.id, type: QueueItemType.SONG }));

    // This device plays the zone.
    const b = await joinZone(zone.id, "device-behind", DEMO);
    await b.client.init({
      context: { type: ContextType.PLAYLIST, id: playlist.id },
      queue: { version: b.client.now(), queue },
      autoplay: true,
      playingQueueIndex: 0,
      repeat: RepeatMode.QUEUE,
      shuffle: ShuffleMode.OFF,
    });
    await waitFor(() => expect(b.client.isActive).toBe(true));

    // Another device, whose clock runs a minute ahead, edits the queue.
    const ahead = Date.now() + 60_000;
    const other = connectZone(service, { zoneId: zone.id, deviceId: "device-ahead", accessToken: api.auth.getTokenPair().accessToken! });
    await nextEvent(other, MessageType.ACK);
    const reversed = [...queue].reverse();
    await other.emitWithAck(MessageType.UPDATE_QUEUE, {
      type: MessageType.UPDATE_QUEUE,
      protocolVersion: "0.0.1",
      zoneId: zone.id,
      deviceId: "device-ahead",
      recipient: [],
      stateUpdateId: ahead,
      queueState: { version: ahead, queue: reversed },
      newPlayingQueueIndex: 0,
    });
    await waitFor(() => expect(service.zoneSnapshot(zone.id).queueState.version).toBe(ahead));

    // This device's own edit, made now by its clock, is newer than the one it took.
    const edited = reversed.slice(1);
    await b.client.updateQueue(edited, 0);
    expect(b.client.queueState.version).toBeGreaterThan(ahead);
    await waitFor(() => expect(service.zoneSnapshot(zone.id).queueState.queue).toEqual(edited));
    other.disconnect();
  });

  it("comes back after the service ends the connection, after a restart and after one refusal of an expired token", async () => {
    const ZONE = "zone-bar";
    const a = await joinZone(ZONE, "device-returning", DEMO);
    const ups: boolean[] = [];
    a.client.setConnectionCallback((up) => ups.push(up));
    const connectedToService = () => service.zoneSnapshot(ZONE).connectedDeviceIds.includes("device-returning");

    // The service ends the connection itself ("io server disconnect").
    let acks = a.acks;
    await control(service, "POST", "disconnect-sockets", { deviceId: "device-returning" });
    await waitFor(() => expect(a.acks).toBeGreaterThan(acks));
    expect(ups).toEqual([false, true]);
    expect(a.client.isConnectionUp).toBe(true);
    expect(connectedToService()).toBe(true);

    // The service restarts; an activation asked meanwhile waits and is answered after the return.
    acks = a.acks;
    const restarted = service.restart(300);
    await waitFor(() => expect(a.client.isConnectionUp).toBe(false));
    const activating = a.client.activate("device-returning");
    await restarted;
    await waitFor(() => expect(a.acks).toBeGreaterThan(acks));
    await activating;

    // An activation that went out and is not acknowledged when the connection ends fails with it.
    await control(service, "POST", "hold-acks", { deviceId: "device-returning" });
    const unanswered = a.client.activate("device-returning");
    const failed = expect(unanswered).rejects.toThrow("socket has been disconnected");
    await control(service, "POST", "disconnect-sockets", { deviceId: "device-returning" });
    await failed;
    await control(service, "POST", "hold-acks", { deviceId: "device-returning", hold: false });
    acks = a.acks;
    await waitFor(() => expect(a.acks).toBeGreaterThan(acks));

    // The service ends the connection and refuses the expired token once.
    const before = a.api.auth.getTokenPair().accessToken;
    await control(service, "POST", "expire-access-tokens", { userId: DEMO.userId });
    acks = a.acks;
    await control(service, "POST", "disconnect-sockets", { deviceId: "device-returning" });
    await waitFor(() => expect(a.acks).toBeGreaterThan(acks));
    expect(a.api.auth.getTokenPair().accessToken).not.toBe(before);
    expect(a.client.isConnectionUp).toBe(true);
    expect(connectedToService()).toBe(true);
  });

  it("a connection refused for an expired token refreshes the tokens and connects again", async () => {
    const a = await joinZone("zone-bar", "device-expiring", DEMO);
    const before = a.api.auth.getTokenPair().accessToken;
    await control(service, "POST", "expire-access-tokens", { userId: DEMO.userId });
    const acks = a.acks;
    await control(service, "POST", "drop-sockets", { deviceId: "device-expiring" });
    await waitFor(() => expect(a.acks).toBeGreaterThan(acks));
    expect(a.api.auth.getTokenPair().accessToken).not.toBe(before);
  });
});
