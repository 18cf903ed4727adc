// @vitest-environment node
// The web API, media host and control API of the local music service, driven
// through the page's own web-API client over loopback.
import { readFile } from "node:fs/promises";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { HTTPFetchError } from "../sdk/api/http-fetch-error";
import { Client } from "../sdk/client";
import { SongAction } from "../sdk/zone-sync/enums";
import { DEFAULT_MEDIA_DIR } from "./server.js";
import { control, DEMO, signedInClient, STAFF, startService, type DevService } from "./test-support";

let service: DevService;

beforeAll(async () => {
  service = await startService();
});
afterAll(async () => {
  await service?.close();
});

async function mediaBytes(songId: string): Promise<Buffer> {
  const { readdir } = await import("node:fs/promises");
  const name = (await readdir(DEFAULT_MEDIA_DIR)).find((f) => f.startsWith(`${songId}-`));
  return readFile(`${DEFAULT_MEDIA_DIR}/${name}`);
}

describe("sign-in and tokens", () => {
  it("signs in, lists the account's zones and reads the user", async () => {
    const client = await signedInClient(service);
    const { zones } = await client.accounts.getZones(DEMO.accountId);
    expect(zones.map((z) => z.name)).toEqual(["Lobby", "Spa", "Bar"]);
    const user = await client.users.getOne(DEMO.userId);
    expect(user).toMatchObject({ id: DEMO.userId, email: DEMO.email, accountId: DEMO.accountId });
    expect(user).not.toHaveProperty("password");
  });

  it("refuses a wrong password with 401", async () => {
    const client = new Client(service.apiUrl);
    const error = await client.auth.signIn(DEMO.email, "wrong").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(HTTPFetchError);
    expect((error as HTTPFetchError).status).toBe(401);
  });

  it("refreshes an expired access token once and rotates the refresh token", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const onRefresh = vi.fn();
    const client = new Client(service.apiUrl, undefined, undefined, { onRefresh });
    await client.auth.signIn(STAFF.email, STAFF.password);
    const before = client.auth.getTokenPair();

    await control(service, "POST", "expire-access-tokens", { userId: STAFF.userId });
    const categories = await client.categories.get();

    expect(categories.length).toBeGreaterThan(0);
    expect(onRefresh).toHaveBeenCalledTimes(1);
    const after = client.auth.getTokenPair();
    expect(after.accessToken).not.toBe(before.accessToken);
    // The used refresh token is spent.
    await expect(new Client(service.apiUrl).auth.refresh(before.refreshToken!)).rejects.toMatchObject({ status: 401 });
    vi.restoreAllMocks();
  });

  it("keeps users to their own records", async () => {
    const staff = await signedInClient(service, STAFF);
    await expect(staff.users.getFavoriteSongs(DEMO.userId)).rejects.toMatchObject({ status: 403 });
    await expect(staff.users.getOne(DEMO.userId)).rejects.toMatchObject({ status: 403 });
    expect((await fetch(`${service.apiUrl}/v1/category`)).status).toBe(401);
    const expired = await fetch(`${service.apiUrl}/v1/category`, { headers: { Authorization: "Bearer at_made_up" } });
    expect(expired.status).toBe(401);
  });

  it("finalises a provider sign-in from a single-use app code", async () => {
    const { appCode } = await control(service, "POST", "app-code", { userId: DEMO.userId });
    const client = new Client(service.apiUrl);
    const { auth } = await client.auth.getAuthDataFromAppCode(appCode);
    expect(auth).toMatchObject({ id: DEMO.userId, accountId: DEMO.accountId });
    await expect(client.auth.getAuthDataFromAppCode(appCode)).rejects.toMatchObject({ status: 400 });
  });
});

describe("catalogue", () => {
  it("answers a playlist with signed audio only when asked", async () => {
    const client = await signedInClient(service);
    const plain = await client.playlists.getOne("playlist-morning");
    const withAudio = await client.playlists.getOne("playlist-morning", true);

    expect(plain.song_playlists).toHaveLength(8);
    expect(plain.song_playlists[0].song.audio).toBeUndefined();
    const audio = withAudio.song_playlists[0].song.audio!;
    const address = new URL(audio.filePath);
    expect(address.origin).toBe(service.url);
    expect(Number(address.searchParams.get("Expires"))).toBeGreaterThan(Date.now() / 1000 + 3600);
    expect(address.searchParams.get("Signature")).toBeTruthy();
  });

  it("answers a category with its songs and playlists", async () => {
    const client = await signedInClient(service);
    const category = await client.categories.getOne("category-therapeutic");
    expect(category.playlists?.map((p) => p.id)).toEqual(["playlist-spa", "playlist-long"]);
    expect(category.songs?.map((s) => s.id)).toEqual(["song-009", "song-025"]);
    await expect(client.categories.getOne("missing")).rejects.toMatchObject({ status: 404 });
  });

  it("keeps favourites and records song actions once per idempotency key", async () => {
    const client = await signedInClient(service);
    await client.users.addFavoriteSong(DEMO.userId, "song-030");
    expect((await client.users.getFavoriteSongs(DEMO.userId)).map((s) => s.id)).toContain("song-030");
    await client.users.removeFavoriteSong(DEMO.userId, "song-030");
    expect((await client.users.getFavoriteSongs(DEMO.userId)).map((s) => s.id)).not.toContain("song-030");

    const action = { songId: "song-001", userId: DEMO.userId, timestampInSeconds: 3, action: SongAction.PAUSE, idempotencyKey: "key-1" };
    await client.songs.createAction(action);
    await client.songs.createAction(action);
    const reports = await control(service, "GET", "reports?type=song:action");
    expect(reports.filter((r: any) => r.idempotencyKey === "key-1")).toHaveLength(1);
  });

  it("creates, renames and deletes a zone", async () => {
    const client = await signedInClient(service);
    const zone = await client.accounts.createZone(DEMO.accountId, { name: "Terrace" });
    expect((await client.accounts.updateZone(DEMO.accountId, zone.id, { name: "Garden" })).name).toBe("Garden");
    await client.accounts.deleteZone(DEMO.accountId, zone.id);
    const { zones } = await client.accounts.getZones(DEMO.accountId);
    expect(zones.map((z) => z.id)).not.toContain(zone.id);
    await expect(client.accounts.createZone(DEMO.accountId, { name: " " })).rejects.toMatchObject({ status: 400 });
  });
});

describe("signed media", () => {
  async function signedUrl(songId: string): Promise<string> {
    const song = await (await signedInClient(service)).songs.getOne(songId);
    return song.audio!.filePath;
  }

  it("serves a byte range with 206 and the exact bytes", async () => {
    const url = await signedUrl("song-001");
    const file = await mediaBytes("song-001");
    const response = await fetch(url, { headers: { Range: "bytes=100-1123" } });

    expect(response.status).toBe(206);
    expect(response.headers.get("content-range")).toBe(`bytes 100-1123/${file.length}`);
    expect(response.headers.get("content-type")).toBe("audio/mpeg");
    expect(Buffer.from(await response.arrayBuffer()).equals(file.subarray(100, 1124))).toBe(true);

    const whole = await fetch(url);
    expect(whole.status).toBe(200);
    expect(Buffer.from(await whole.arrayBuffer()).equals(file)).toBe(true);
    expect((await fetch(url, { headers: { Range: `bytes=${file.length}-` } })).status).toBe(416);
  });

  it.each([
    ["a tampered signature", (u: URL) => u.searchParams.set("Signature", `${u.searchParams.get("Signature")!.slice(0, -2)}AA`)],
    ["a moved expiry", (u: URL) => u.searchParams.set("Expires", String(Number(u.searchParams.get("Expires")) + 60))],
    ["another song's path", (u: URL) => (u.pathname = "/media/song-013.mp3")],
    ["no signature", (u: URL) => u.searchParams.delete("Signature")],
  ])("refuses %s with 403", async (_name, tamper) => {
    const url = new URL(await signedUrl("song-001"));
    tamper(url);
    expect((await fetch(url)).status).toBe(403);
  });

  it("refuses an expired address with 403", async () => {
    const { url } = await control(service, "POST", "sign-media", { songId: "song-002", expiresInSeconds: -1 });
    const response = await fetch(url);
    expect(response.status).toBe(403);
    expect(await response.json()).toMatchObject({ message: "Request has expired" });
  });

  it("fails, throttles and stalls a song on request", async () => {
    const url = await signedUrl("song-003");
    const file = await mediaBytes("song-003");

    await control(service, "POST", "media/song-003", { mode: "fail", status: 503 });
    expect((await fetch(url)).status).toBe(503);

    await control(service, "POST", "media/song-003", { mode: "throttle", bytesPerSecond: 40 * 1024 * 1024 });
    expect(Buffer.from(await (await fetch(url)).arrayBuffer()).equals(file)).toBe(true);

    await control(service, "POST", "media/song-003", { mode: "stall", afterBytes: 4096 });
    const abort = new AbortController();
    const stalled = await fetch(url, { signal: abort.signal });
    expect(stalled.headers.get("content-length")).toBe(String(file.length));
    const reader = stalled.body!.getReader();
    let received = 0;
    while (received < 4096) received += (await reader.read()).value!.length;
    expect(received).toBe(4096);
    abort.abort();

    await control(service, "POST", "media/song-003", { mode: "normal" });
    expect((await fetch(url)).status).toBe(200);
  });
});

describe("health check and CORS", () => {
  it("fails the health check on request", async () => {
    const ping = () => fetch(`${service.apiUrl}/v1/health-check`, { method: "HEAD" });
    expect((await ping()).status).toBe(200);
    await control(service, "POST", "health", { ok: false });
    expect((await ping()).status).toBe(503);
    await control(service, "POST", "health", { ok: true });
    expect((await ping()).status).toBe(200);
  });

  it.each([
    ["http://127.0.0.1:5173", true],
    ["quorvalune://localhost", true],
    ["https://elsewhere.example", false],
  ])("answers a preflight from %s: allowed %s", async (origin, allowed) => {
    const response = await fetch(`${service.apiUrl}/v1/category`, {
      method: "OPTIONS",
      headers: { Origin: origin, "Access-Control-Request-Method": "GET", "Access-Control-Request-Headers": "authorization" },
    });
    expect(response.status).toBe(204);
    expect(response.headers.get("access-control-allow-origin")).toBe(allowed ? origin : null);
    if (allowed) expect(response.headers.get("access-control-allow-headers")).toContain("Authorization");
  });
});
