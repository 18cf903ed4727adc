// The zone's backup song against the real back end, started headless and
// reached through the page's host bridge: its songs come from a loopback
// server of this test that can fail them (503) or send them slowly. What is
// checked is what the user's disk and store of downloads hold. Skipped when
// the executable is not built.
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import type { Song } from "../../sdk";
import { readDownloadsKey } from "../services/downloads-file";
import { headlessBinary, startHeadlessHost, type HeadlessHost } from "../testing/headless-host";
import { createPlayer } from "./active-player";
import { useNetworkStore } from "./network-store";

const binary = headlessBinary();
const SONG_BYTES = 64 * 1024;
const SLOW_BYTES = 600 * 1024;

/** Polls `check` every 50 ms until it holds or `ms` pass. */
async function until(check: () => boolean, ms: number, what: string): Promise<void> {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

describe.skipIf(!binary)("the backup song against the headless back end", () => {
  let dir: string;
  let host: HeadlessHost;
  let media: Server;
  let base: string;
  const requested: string[] = [];

  const songsDir = () => join(dir, "data", "com.quorvalune", "songs");
  const files = () => (existsSync(songsDir()) ? readdirSync(songsDir()).filter((name) => name !== ".partial").sort() : []);
  const partial = () => (existsSync(join(songsDir(), ".partial")) ? readdirSync(join(songsDir(), ".partial")) : []);
  const heldByBackup = async () => {
    const songs = (await readDownloadsKey<Record<string, string[]>>("songs")) ?? {};
    return Object.keys(songs)
      .filter((id) => songs[id]?.includes("backup"))
      .sort();
  };
  /** A song served whole ("ok"), refused with 503 ("fail") or sent at about 60 KB/s ("slow"). */
  const song = (id: string, kind: "ok" | "fail" | "slow"): Song =>
    ({ id, name: id, durationInSeconds: 30, audio: { filePath: `${base}/${kind}/${id}.mp3` } }) as Song;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "qv-backup-"));
    const run = join(dir, "run");
    for (const sub of ["run", "home", "data", "config", "state", "cache"]) spawnSync("mkdir", ["-m", "700", "-p", join(dir, sub)]);
    media = createServer((request, response) => {
      const [, kind] = (request.url ?? "").split("/");
      requested.push(request.url ?? "");
      if (kind === "fail") {
        response.writeHead(503, { "Content-Length": "0" });
        response.end();
        return;
      }
      const size = kind === "slow" ? SLOW_BYTES : SONG_BYTES;
      response.writeHead(200, { "Content-Type": "audio/mpeg", "Content-Length": String(size) });
      if (kind !== "slow") {
        response.end(Buffer.alloc(size, 7));
        return;
      }
      let sent = 0;
      const timer = setInterval(() => {
        if (sent >= size || response.destroyed) {
          clearInterval(timer);
          response.end();
          return;
        }
        response.write(Buffer.alloc(6 * 1024, 9));
        sent += 6 * 1024;
      }, 100);
      response.on("close", () => clearInterval(timer));
    });
    await new Promise<void>((resolve) => media.listen(0, "127.0.0.1", resolve));
    base = `http://127.0.0.1:${(media.address() as AddressInfo).port}`;
    host = startHeadlessHost(binary!, {
      ...process.env,
      HOME: join(dir, "home"),
      XDG_RUNTIME_DIR: run,
      XDG_DATA_HOME: join(dir, "data"),
      XDG_CONFIG_HOME: join(dir, "config"),
      XDG_STATE_HOME: join(dir, "state"),
      XDG_CACHE_HOME: join(dir, "cache"),
      PULSE_SERVER: `unix:${join(run, "no-pulse")}`,
      DBUS_SESSION_BUS_ADDRESS: "disabled:",
    });
  }, 30_000);

  afterAll(async () => {
    await host?.close();
    media?.closeAllConnections();
    await new Promise((resolve) => media?.close(resolve));
    rmSync(dir, { recursive: true, force: true });
  });

  it("keeps the previous song playable when the new one fails, and a change mid-download leaves only the newest", async () => {
    vi.spyOn(console, "debug").mockImplementation(() => undefined);
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    useNetworkStore.setState({ isOnline: true });
    const records: Record<string, Song> = {
      b1: song("b1", "ok"),
      b2: song("b2", "fail"),
      b3: song("b3", "slow"),
      b4: song("b4", "ok"),
    };
    const player = createPlayer({ songCache: { getSongById: async (id) => records[id ?? ""] }, zoneId: "backup-zone" });
    try {
      await player.setBackupSong("b1");
      expect(player.getBackupSongId()).toBe("b1");
      expect(files()).toEqual(["b1.tirv"]);
      expect(await heldByBackup()).toEqual(["b1"]);

      // The new song's server answers 503: the previous one stays, file and all.
      await player.setBackupSong("b2");
      expect(requested).toContain("/fail/b2.mp3");
      expect(player.getBackupSongId()).toBe("b1");
      expect(files()).toEqual(["b1.tirv"]);
      expect(await heldByBackup()).toEqual(["b1"]);

      // A slow song is chosen, then another one while the first is on its way.
      const slow = player.setBackupSong("b3");
      await until(() => requested.includes("/slow/b3.mp3"), 15_000, "the slow song's request");
      await until(() => partial().length > 0, 15_000, "the slow song's first bytes");
      expect(player.getBackupSongId()).toBe("b1");
      const newest = player.setBackupSong("b4");
      await Promise.all([slow, newest]);
      expect(player.getBackupSongId()).toBe("b4");
      expect(await heldByBackup()).toEqual(["b4"]);
      expect(files()).toEqual(["b4.tirv"]);
      expect(partial()).toEqual([]);
    } catch (error) {
      throw new Error(`${(error as Error).message}\n${host.log().slice(-4000)}`);
    } finally {
      errors.mockRestore();
    }
  }, 60_000);
});
