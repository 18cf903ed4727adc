// A second device of a zone for the end-to-end suite: the page's own zone
// client, run in Node with a simulated player, signed in against the music
// service and driven by JSON lines.
//
// stdin, one command a line:   {"id": 1, "cmd": "join", "apiUrl": ..., "zone": "Lobby", "email": ..., "password": ...,
//                                "deviceId": ..., "deviceName": ...}
//                              {"id": 2, "cmd": "state"} | {"cmd": "next"} | {"cmd": "takeOver"} | {"cmd": "quit"}
// stdout, one answer a line:   {"id": 1, "ok": true, ...} or {"id": 1, "ok": false, "error": "..."}
// "state" answers what this device sees of the zone: the playing song and
// the queue (ids and names), the play status ("PLAYING", ...), the devices and which is
// active, and whether this device's own player plays.
import { createInterface } from "node:readline";
import { Client } from "../../sdk/client";
import { SimulatedMixer, SimulatedPlayer } from "../../sdk/testing/simulated-player";
import { MemoryStorage } from "../../sdk/testing/zone-fakes";
import type { ConnectedZoneClient } from "../../sdk/zone-sync/connected-zone-client";
import { ContextType, DeviceType, PlayStatus } from "../../sdk/zone-sync/enums";

interface Command {
  id?: number;
  cmd: string;
  [field: string]: unknown;
}

interface Joined {
  api: Client;
  client: ConnectedZoneClient;
  player: SimulatedPlayer;
  connects: number;
}

// stdout carries the answers only; the client's own logging goes to stderr.
for (const level of ["log", "info", "debug", "warn"] as const) console[level] = console.error;

let joined: Joined | undefined;
/** Song names by id, from the playlists the zone played. */
const names = new Map<string, string>();
const playlistsSeen = new Set<string>();

function answer(value: object): void {
  process.stdout.write(`${JSON.stringify(value)}\n`);
}

function text(command: Command, key: string): string {
  const value = command[key];
  if (typeof value !== "string" || !value) throw new Error(`"${key}" is missing`);
  return value;
}

function webRoot(apiUrl: string): string {
  return apiUrl.replace(/\/api\/?$/, "");
}

async function join(command: Command): Promise<object> {
  if (joined) throw new Error("already joined");
  const apiUrl = text(command, "apiUrl");
  const api = new Client(apiUrl);
  const auth = await api.auth.signIn(text(command, "email"), text(command, "password"));
  if (!auth.accountId) throw new Error("the account has no zones");
  const zones = (await api.accounts.getZones(auth.accountId)).zones;
  const zone = zones.find((z) => z.name === command.zone);
  if (!zone) throw new Error(`no zone named ${String(command.zone)} among ${zones.map((z) => z.name).join(", ")}`);
  const player = new SimulatedPlayer(zone.id);
  const mixer = new SimulatedMixer();
  const client = api.getConnectedZoneClient({
    baseUrl: webRoot(apiUrl),
    zoneId: zone.id,
    deviceId: text(command, "deviceId"),
    deviceName: text(command, "deviceName"),
    deviceType: DeviceType.NATIVE,
    userId: auth.id,
    mixer: () => mixer,
    player,
    storageAdapter: new MemoryStorage(),
    // A device that joins a zone someone plays in does not take it.
    activateOnConnect: false,
    activateOnPlay: false,
  });
  // Like the page's player: silent while another device plays the zone.
  player.isActive = () => client.isActive;
  const state: Joined = { api, client, player, connects: 0 };
  await client.connect({
    accessToken: api.auth.getTokenPair().accessToken!,
    onConnect: () => {
      state.connects += 1;
    },
  });
  joined = state;
  return { zoneId: zone.id };
}

function current(): Joined {
  if (!joined) throw new Error("not joined to a zone yet");
  return joined;
}

async function learnNames({ api, client }: Joined): Promise<void> {
  const context = client.zoneState.context;
  if (context?.type !== ContextType.PLAYLIST || playlistsSeen.has(context.id)) return;
  const playlist = await api.playlists.getOne(context.id);
  for (const { song } of playlist.song_playlists ?? []) names.set(song.id, song.name);
  playlistsSeen.add(context.id);
}

async function state(): Promise<object> {
  const device = current();
  const { client, player } = device;
  await learnNames(device);
  const zone = client.zoneState;
  const queue = client.queueState.queue.map((item) => ({ id: item.id, name: names.get(item.id) }));
  return {
    connected: device.connects > 0,
    playStatus: Object.entries(PlayStatus).find(([, value]) => value === zone.playStatus)?.[0] ?? zone.playStatus,
    playingQueueIndex: zone.playingQueueIndex,
    positionMs: Math.round(client.positionNow()),
    context: zone.context ?? null,
    song: queue[zone.playingQueueIndex] ?? null,
    queue,
    isActive: client.isActive,
    devices: client.devices.map((d) => ({ deviceId: d.deviceId, name: d.name, isActive: d.isActive })),
    player: {
      songId: player.songId ?? null,
      playing: player.playing,
      positionMs: Math.round(player.positionMs()),
      loads: player.loads.length,
      loadedAtMs: player.loads.at(-1)?.positionMs ?? null,
    },
  };
}

async function run(command: Command): Promise<object> {
  switch (command.cmd) {
    case "join":
      return join(command);
    case "state":
      return state();
    case "next":
      await current().client.next();
      return {};
    case "takeOver": {
      // As the page's "Listen on this device" does: the zone makes this device its active one.
      const { client } = current();
      await client.activate(client.deviceId);
      return {};
    }
    case "quit":
      joined?.client.disconnect();
      answer({ id: command.id, ok: true });
      process.exit(0);
    default:
      throw new Error(`unknown command ${command.cmd}`);
  }
}

// One command at a time, in order: the harness waits for each answer.
let queue = Promise.resolve();
createInterface({ input: process.stdin }).on("line", (line) => {
  if (!line.trim()) return;
  queue = queue.then(async () => {
    let command: Command;
    try {
      command = JSON.parse(line);
    } catch {
      answer({ ok: false, error: `not JSON: ${line}` });
      return;
    }
    try {
      answer({ id: command.id, ok: true, ...(await run(command)) });
    } catch (error) {
      answer({ id: command.id, ok: false, error: error instanceof Error ? error.message : String(error) });
    }
  });
}).on("close", () => {
  joined?.client.disconnect();
  process.exit(0);
});
