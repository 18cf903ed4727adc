// @vitest-environment node
// Three devices of one zone against the local service: a few hundred random
// commands from all of them while their connections are dropped at random.
// Afterwards every device holds the same queue, index, status and volume, and
// every queue edit the active device accepted is in that queue. Prints how
// long the devices took to agree after the last drop.
import { afterAll, afterEach, beforeAll, expect, it, vi } from "vitest";
import { control, DEMO, signedInClient, STAFF, startService, type DevService } from "../../dev-service/test-support";
import { SimulatedMixer, SimulatedPlayer } from "../testing/simulated-player";
import { MemoryStorage } from "../testing/zone-fakes";
import type { ConnectedZoneClient } from "./connected-zone-client";
import { ContextType, DeviceType, PlayStatus, QueueItemType, RepeatMode, ShuffleMode } from "./enums";

const ZONE = "zone-spa";
const COMMANDS = 300;
const DROP_CHANCE = 0.08;
const NOTIFY_INTERVAL_MS = 250;

let service: DevService;
const clients: ConnectedZoneClient[] = [];

beforeAll(async () => {
  service = await startService();
});
afterEach(() => {
  for (const client of clients.splice(0)) client.disconnect();
});
afterAll(async () => {
  await service?.close();
  vi.restoreAllMocks();
});

/** A small seeded generator, so that a failing run can be repeated. */
function mulberry32(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

interface Device {
  name: string;
  client: ConnectedZoneClient;
  player: SimulatedPlayer;
  acks: number;
  /** When the device was told the service acknowledged its connection, for the report of a failed run. */
  trail: string[];
}

async function joinZone(deviceId: string, who = DEMO): Promise<Device> {
  const api = await signedInClient(service, who);
  const player = new SimulatedPlayer(ZONE);
  const mixer = new SimulatedMixer();
  const client = api.getConnectedZoneClient({
    baseUrl: service.url,
    zoneId: ZONE,
    deviceId,
    deviceName: deviceId,
    deviceType: DeviceType.NATIVE,
    userId: who.userId,
    mixer: () => mixer,
    player,
    storageAdapter: new MemoryStorage(),
    notifyInterval: NOTIFY_INTERVAL_MS,
    trackedDeviceInterval: 30_000,
    socketOptions: { reconnectionDelay: 20, reconnectionDelayMax: 100 },
  });
  clients.push(client);
  const device: Device = { name: deviceId, client, player, acks: 0, trail: [] };
  await client.connect({
    accessToken: api.auth.getTokenPair().accessToken!,
    onConnect: () => {
      device.acks += 1;
      device.trail.push(`ack at ${Date.now()}`);
    },
  });
  await vi.waitFor(() => expect(device.acks).toBeGreaterThan(0));
  return device;
}

async function settled(device: Device): Promise<void> {
  let pending;
  do {
    pending = device.player.pending;
    await pending;
  } while (pending !== device.player.pending);
}

const view = (client: ConnectedZoneClient) => ({
  queue: client.queueState.queue.map((item) => item.id),
  playingQueueIndex: client.zoneState.playingQueueIndex,
  playStatus: client.zoneState.playStatus,
  volume: client.zoneState.volume,
});

it("three devices agree on the zone after random commands and dropped connections, losing no queue edit", async () => {
  const debug: unknown[][] = [];
  vi.spyOn(console, "debug").mockImplementation((...args) => {
    debug.push([Date.now(), ...args]);
  });
  const errors: unknown[][] = [];
  vi.spyOn(console, "error").mockImplementation((...args) => {
    errors.push(args);
  });
  const seed = Number(process.env.QV_CHAOS_SEED) || Date.now() % 1_000_000;
  const random = mulberry32(seed);
  const pick = <T>(items: readonly T[]): T => items[Math.floor(random() * items.length)];

  const a = await joinZone("chaos-a", DEMO);
  const b = await joinZone("chaos-b", STAFF);
  const c = await joinZone("chaos-c", DEMO);
  const devices = [a, b, c];
  const api = await signedInClient(service, DEMO);
  const playlist = await api.playlists.getOne("playlist-spa");
  await a.client.init({
    context: { type: ContextType.PLAYLIST, id: playlist.id },
    queue: { version: a.client.now(), queue: playlist.song_playlists.map(({ song }) => ({ id: song.id, type: QueueItemType.SONG })) },
    autoplay: true,
    playingQueueIndex: 0,
    repeat: RepeatMode.QUEUE,
    shuffle: ShuffleMode.OFF,
  });
  await vi.waitFor(() => {
    for (const other of [b, c]) expect(other.client.devices.find((d) => d.deviceId === a.name)?.isActive).toBe(true);
  });

  const accepted: string[] = [];
  let drops = 0;
  let failed = 0;
  let lastDrop = Promise.resolve<unknown>(undefined);
  for (let step = 0; step < COMMANDS; step++) {
    if (random() < DROP_CHANCE) {
      drops += 1;
      lastDrop = control(service, "POST", "drop-sockets", { deviceId: pick(devices).name });
    }
    const device = random() < 0.5 ? a : pick([b, c]);
    const client = device.client;
    const roll = random();
    try {
      if (roll < 0.15 && client.isActive) {
        const edit = `edit-${step}`;
        const queue = [...client.queueState.queue, { id: edit, type: QueueItemType.SONG }];
        await client.updateQueue(queue, client.zoneState.playingQueueIndex);
        if (client.queueState.queue.some((item) => item.id === edit)) accepted.push(edit);
      } else if (roll < 0.3) await client.next();
      else if (roll < 0.4) await client.previous();
      else if (roll < 0.52) await client.pause();
      else if (roll < 0.64) await client.play();
      else if (roll < 0.74) await client.seek(Math.floor(random() * 120_000));
      else if (roll < 0.86) await client.setVolume(Math.round(random() * 100) / 100);
      else if (roll < 0.94) await client.repeat(pick([RepeatMode.OFF, RepeatMode.QUEUE, RepeatMode.SONG]));
      else await client.shuffle(pick([ShuffleMode.ON, ShuffleMode.OFF]));
    } catch {
      failed += 1; // an acknowledgement lost with its connection
    }
    if (random() < 0.3) await new Promise((resolve) => setTimeout(resolve, Math.floor(random() * 5)));
  }
  await lastDrop;

  // Quiet: everybody connected, the active device's player done, and one
  // last change that the others have not seen, held by the service.
  await vi.waitFor(() => expect(service.zoneSnapshot(ZONE).connectedDeviceIds).toHaveLength(3), { timeout: 10_000 });
  for (const device of devices) await settled(device);
  const volumes = new Set(devices.map((device) => device.client.zoneState.volume));
  await a.client.setVolume([0.11, 0.22, 0.33, 0.44].find((volume) => !volumes.has(volume))!);
  for (const other of [b, c]) expect(view(other.client)).not.toEqual(view(a.client));
  await vi.waitFor(() => expect(service.zoneSnapshot(ZONE).zoneState.version).toBe(a.client.zoneState.version), {
    timeout: 10_000,
    interval: 10,
  });

  // The last drop: every connection at once.
  drops += 1;
  const acksBefore = devices.map((d) => d.acks);
  const droppedAt = performance.now();
  await control(service, "POST", "drop-sockets", { zoneId: ZONE });
  await vi
    .waitFor(
      () => {
        expect(a.client.isActive).toBe(true);
        for (const other of [b, c]) expect(view(other.client)).toEqual(view(a.client));
      },
      { timeout: 10_000, interval: 5 },
    )
    .catch((error) => {
      const dump = devices.map((d) => ({
        name: d.name,
        active: d.client.isActive,
        acks: d.acks,
        heard: [d.client.deviceState.lastCommunicationDeviceId, d.client.deviceState.lastCommunicationStateUpdateId],
        trail: d.trail,
        zone: d.client.zoneState,
        devices: d.client.devices.map((x) => [x.deviceId, x.isActive, x.version]),
      }));
      console.log(errors.slice(-20).map((e) => e.map(String).join(" ")).join("\n"));
      console.log(
        debug
          .filter((d) => !String(d[1]).startsWith("Ignoring message for inactive device"))
          .slice(-40)
          .map((d) => d.map(String).join(" "))
          .join("\n"),
      );
      console.log(`seed ${seed}`, JSON.stringify(dump, null, 1), JSON.stringify(service.zoneSnapshot(ZONE).zoneState), service.zoneSnapshot(ZONE).connectedDeviceIds, JSON.stringify(acksBefore));
      throw error;
    });
  const convergedMs = Math.round(performance.now() - droppedAt);
  console.log(
    `zone chaos: ${COMMANDS} commands (${failed} lost with their connection), ${drops} drops, ${accepted.length} queue edits; ` +
      `the three devices agreed ${convergedMs} ms after the last drop (goal: under 2000 ms; seed ${seed})`,
  );

  const finalQueue = a.client.queueState.queue.map((item) => item.id);
  expect(accepted.filter((edit) => !finalQueue.includes(edit))).toEqual([]);
  expect([PlayStatus.PLAYING, PlayStatus.PAUSED, PlayStatus.STOPPED, PlayStatus.LOADING]).toContain(a.client.zoneState.playStatus);
  expect(convergedMs).toBeLessThan(10_000);
}, 120_000);
