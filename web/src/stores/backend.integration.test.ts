// The page's bridges against the real back end, started headless (no
// window), playing a song of the local music service on a PulseAudio null
// sink of a private server. Skipped, with the reason, when the executable is
// not built, PulseAudio is not installed, or the back end lists no speaker
// (a build whose orchestrator does not play yet).
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { PlayerEventType, type PlayerSyncEvent, type Song } from "../../sdk";
import { startService, type DevService } from "../../dev-service/test-support";
import { BackendService } from "../services/backend-service";
import { headlessBinary, startHeadlessHost, type HeadlessHost } from "../testing/headless-host";
import { createPlayer, usePlayerStore } from "./active-player";
import { newDevice, useDeviceStore } from "./device-store";
import { useNetworkStore } from "./network-store";

const binary = headlessBinary();
const hasPulse = spawnSync("pulseaudio", ["--version"]).status === 0;

/** Polls `check` every 50 ms until it holds or `ms` pass. */
async function until(check: () => boolean, ms: number, what: string): Promise<void> {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

describe.skipIf(!binary || !hasPulse)("bridges against the headless back end", () => {
  let dir: string;
  let pulse: ChildProcess;
  let env: NodeJS.ProcessEnv;
  let service: DevService;
  let host: HeadlessHost;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "qv-bridge-"));
    const run = join(dir, "run");
    for (const sub of ["run", "home", "data", "config", "state", "cache"]) spawnSync("mkdir", ["-m", "700", "-p", join(dir, sub)]);
    const socket = join(run, "native");
    env = {
      ...process.env,
      HOME: join(dir, "home"),
      XDG_RUNTIME_DIR: run,
      XDG_DATA_HOME: join(dir, "data"),
      XDG_CONFIG_HOME: join(dir, "config"),
      XDG_STATE_HOME: join(dir, "state"),
      XDG_CACHE_HOME: join(dir, "cache"),
      PULSE_SERVER: `unix:${socket}`,
      DBUS_SESSION_BUS_ADDRESS: "disabled:",
    };
    pulse = spawn(
      "pulseaudio",
      [
        "-n",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--log-target=stderr",
        "-L",
        `module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
        "-L",
        "module-null-sink sink_name=bridge_stereo channels=2 rate=48000",
        "-L",
        "module-always-sink",
      ],
      { env, stdio: "ignore" },
    );
    await until(() => spawnSync("pactl", ["info"], { env }).status === 0, 10_000, "PulseAudio");
    spawnSync("pactl", ["set-default-sink", "bridge_stereo"], { env });
    service = await startService();
    host = startHeadlessHost(binary!, env);
  }, 30_000);

  afterAll(async () => {
    await host?.close();
    await service?.close();
    pulse?.kill("SIGTERM");
    rmSync(dir, { recursive: true, force: true });
  });

  it("plays a song of the local service on the null sink and reports PLAYING and TIME_UPDATE", async (context) => {
    const debug = vi.spyOn(console, "debug").mockImplementation(() => undefined);
    const speakers = await BackendService.getSpeakers();
    if (speakers.length === 0) {
      context.skip("the back end lists no speaker: its orchestrator does not play yet");
      return;
    }
    const speaker = await BackendService.getDefaultSpeaker();
    const zoneId = "bridge-zone";
    const song: Song = {
      id: "song-001",
      name: "Morning Water",
      durationInSeconds: 8,
      image: { filePath: "images/song-001.svg" },
      audio: { filePath: service.signMediaUrl("song-001") },
    };
    useNetworkStore.setState({ isOnline: true });
    useDeviceStore.getState().setSelectedDevice(zoneId, { ...newDevice(), isActive: true });
    const player = createPlayer({ songCache: { getSongById: async () => song }, zoneId });
    await player.init();
    usePlayerStore.getState().createPlayerData(zoneId, player);
    const events: PlayerSyncEvent[] = [];
    player.addEventListener({ onPlayerEvent: async (e) => void events.push(e) });

    // The sink's monitor, recorded while the song plays.
    const recorder = spawn("parec", ["-d", "bridge_stereo.monitor", "--raw", "--format=s16le", "--channels=2", "--rate=48000"], { env });
    let loudest = 0;
    recorder.stdout!.on("data", (chunk: Buffer) => {
      for (let i = 0; i + 1 < chunk.length; i += 2) loudest = Math.max(loudest, Math.abs(chunk.readInt16LE(i)));
    });

    await BackendService.clearZonePlayers();
    await BackendService.initPlayer(zoneId, speaker.device.id, [], false);
    await player.connectNewSpeaker(speaker.device.id);
    await player.load(song.id, 0, true);

    try {
      // The first report comes at the start; wait for 2 s of audio really played.
      await until(() => events.some((e) => e.type === PlayerEventType.TIME_UPDATE && (e.positionMs ?? 0) >= 2000), 15_000, "TIME_UPDATE at 2 s");
    } catch (error) {
      throw new Error(`${(error as Error).message}; events: ${JSON.stringify(host.events.map((e) => e.event))}\n${host.log().slice(-3000)}`);
    }
    const types = events.map((e) => e.type);
    expect(types.indexOf(PlayerEventType.PLAYING)).toBeGreaterThan(types.indexOf(PlayerEventType.LOADING));
    const update = events.find((e) => e.type === PlayerEventType.TIME_UPDATE && (e.positionMs ?? 0) >= 2000)!;
    expect(update).toMatchObject({ songId: song.id, duration: 8000 });
    expect(update.positionMs).toBeLessThan(8000);
    expect(usePlayerStore.getState().getPlayerState(zoneId)?.status).toBe(2);
    expect(await player.pause()).toBeGreaterThanOrEqual(2000);
    recorder.kill("SIGTERM");
    // The seeded song is a chord at a fair level: far above silence.
    expect(loudest).toBeGreaterThan(1000);
    player.clearListeners();
    debug.mockRestore();
  }, 40_000);
});
