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

  it("answers the playlist lists, search, actions, search key, favourite playlists and one zone", async () => {
    const client = await signedInClient(service);
    const ids = (list: { id: string }[]) => list.map((p) => p.id);
    expect(await client.playlists.get({ page: 1, pageSize: 2 })).toHaveLength(2);
    expect(await client.playlists.get({ pageSize: 2 })).toHaveLength(2);
    expect(ids(await client.playlists.get({ page: 2, pageSize: 2 }))).not.toEqual(ids(await client.playlists.get({ page: 1, pageSize: 2 })));
    const newest = await client.playlists.getNewPlaylists({ page: 1, pageSize: 30 });
    expect(newest.map((p) => p.createdAt)).toEqual([...newest.map((p) => p.createdAt as string)].sort().reverse());
    expect(ids(await client.playlists.getPopularPlaylists({ page: 1 })).length).toBeGreaterThan(2);
    expect(ids(await client.playlists.search("spa"))).toContain("playlist-spa");

    const action = { userId: DEMO.userId, action: 1, idempotencyKey: "key-playlist" };
    await client.playlists.createAction({ playlistId: "playlist-spa", ...action });
    await client.categories.createAction({ categoryId: "category-therapeutic", ...action });
    const recorded = await control(service, "GET", "reports");
    expect(recorded.filter((r: any) => r.idempotencyKey === "key-playlist").map((r: any) => r.type).sort()).toEqual([
      "category:action",
      "playlist:action",
    ]);

    expect((await client.typesense.getApiKey(DEMO.userId)).apiKey).toMatch(/^[0-9a-f]{32}$/);
    await client.users.addFavoritePlaylist(DEMO.userId, "playlist-long");
    expect(ids(await client.users.getFavoritePlaylists(DEMO.userId))).toContain("playlist-long");
    await client.users.removeFavoritePlaylist(DEMO.userId, "playlist-long");
    expect(ids(await client.users.getFavoritePlaylists(DEMO.userId))).not.toContain("playlist-long");
    expect(await client.accounts.getZoneById(DEMO.accountId, "zone-bar")).toMatchObject({ id: "zone-bar", name: "Bar" });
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

describe("pictures", () => {
  it("answers picture paths that the image host serves", async () => {
    const client = await signedInClient(service);
    const playlist = await client.playlists.getOne("playlist-morning");
    const [category] = await client.categories.get();
    const [banner] = (await client.banners.get({ page: "home" })) as { image: { filePath: string } }[];
    const paths = [
      playlist.image.filePath,
      playlist.bannerImage.filePath,
      playlist.song_playlists[0].song.image.filePath,
      category.image.filePath,
      banner.image.filePath,
    ];
    for (const path of paths) {
      expect(path).toMatch(/^images\/[\w-]+\.svg$/);
      const picture = await fetch(`${service.imageUrl}/${path}`);
      expect(picture.status).toBe(200);
      expect(picture.headers.get("content-type")).toBe("image/svg+xml");
    }
  });
});

describe("provider sign-in", () => {
  const linkOf = (html: string) => new URL(/href="([^"]+)"/.exec(html)![1].replaceAll("&#38;", "&"));

  it.each(["google", "apple", "microsoft"])("links back from %s with an app code that signs in", async (provider) => {
    const page = await fetch(`${service.apiUrl}/v1/auth/oauth2/${provider}?type=signin&target=linux`);
    expect(page.status).toBe(200);
    const link = linkOf(await page.text());
    expect(link.protocol).toBe("quorvalune:");
    const { auth } = await new Client(service.apiUrl).auth.getAuthDataFromAppCode(link.searchParams.get("app_code")!);
    expect(auth.id).toBe(DEMO.userId);
  });

  it("refuses a provider the sign-in screen does not offer", async () => {
    expect((await fetch(`${service.apiUrl}/v1/auth/oauth2/facebook?type=signin`)).status).toBe(404);
  });

  it("links back with the error message when a test makes the provider fail", async () => {
    const message = `Access denied <b>"by user"</b> & co`;
    await control(service, "POST", "oauth", { errorMessage: message });
    try {
      const html = await (await fetch(`${service.apiUrl}/v1/auth/oauth2/apple?type=signin`)).text();
      expect(html).not.toContain("<b>");
      const link = linkOf(html);
      expect(link.searchParams.get("errorMessage")).toBe(message);
      expect(link.searchParams.has("app_code")).toBe(false);
    } finally {
      await control(service, "POST", "oauth", { errorMessage: null });
    }
  });
});

describe("a deleted account", () => {
  it("answers its other users' requests with 403 and the no-account message", async () => {
    const own = await startService();
    try {
      const staff = await signedInClient(own, STAFF);
      const demo = await signedInClient(own);
      await demo.http.post({ route: "/v1/account/delete" });

      for (const call of [() => staff.playlists.getOne("playlist-spa"), () => staff.categories.getOne("category-therapeutic")]) {
        const error = (await call().catch((e: unknown) => e)) as HTTPFetchError;
        expect(error).toBeInstanceOf(HTTPFetchError);
        expect(error.status).toBe(403);
        expect(error.response?.data).toMatchObject({ message: "This user does not have an account." });
      }
      // No refresh was tried: the tokens are still good for the user routes.
      expect((await staff.users.getOne(STAFF.userId)).id).toBe(STAFF.userId);
      await expect(staff.auth.signIn(STAFF.email, STAFF.password)).rejects.toMatchObject({ status: 401 });
      // Nobody joins it any more.
      const joiner = new Client(own.apiUrl);
      await expect(joiner.accounts.validateAccountInvite(DEMO.accountId, "invite-1")).rejects.toMatchObject({ status: 404 });
      await expect(
        joiner.accounts.completeAccountInvite(DEMO.accountId, "invite-1", { password: "joiner-password" }),
      ).rejects.toMatchObject({ status: 404 });
    } finally {
      await own.close();
    }
  });
});

describe("every route of the web-API client", () => {
  const authShape = { accessToken: expect.any(String), refreshToken: expect.any(String), id: expect.any(String) };
  const userShape = { id: expect.any(String), email: expect.any(String), firstName: expect.any(String), lastName: expect.any(String) };
  let own: DevService;
  beforeAll(async () => {
    own = await startService();
  });
  afterAll(async () => {
    await own?.close();
  });

  it("signs up a user without an account, who then gets one", async () => {
    const client = new Client(own.apiUrl);
    const auth = await client.auth.signUp({ email: "new@quorvalune.test", password: "long enough", firstName: "Nia", lastName: "New" });
    expect(auth).toMatchObject({ ...authShape, accountId: null, userType: null });
    await expect(client.playlists.getOne("playlist-spa")).rejects.toMatchObject({ status: 403 });
    expect(await client.users.getOne(auth.id)).toMatchObject({ ...userShape, accountId: null });

    const user = (await client.users.assignNewAccount(auth.id)) as { accountId: string; userType: number };
    expect(user).toMatchObject({ ...userShape, userType: 4, accountId: expect.stringMatching(/^account-/) });
    expect((await client.playlists.getOne("playlist-spa")).id).toBe("playlist-spa");
    expect(await client.accounts.getOne(user.accountId)).toMatchObject({ id: user.accountId, ownerId: auth.id });
    await expect(client.users.assignNewAccount(auth.id)).rejects.toMatchObject({ status: 400 });

    const again = new Client(own.apiUrl);
    await expect(again.auth.signUp({ email: "NEW@quorvalune.test", password: "long enough" })).rejects.toMatchObject({ status: 409 });
    await expect(again.auth.signUp({ email: "short@quorvalune.test", password: "short" })).rejects.toMatchObject({ status: 400 });
  });

  it("changes and resets a password", async () => {
    await new Client(own.apiUrl).auth.signUp({ email: "pw@quorvalune.test", password: "first-password" });
    const client = new Client(own.apiUrl);
    const { id } = await client.auth.signIn("pw@quorvalune.test", "first-password");

    const change = (currentPassword: string) =>
      client.auth.changePassword({ userId: id, currentPassword, newPassword: "second-password" });
    await expect(change("wrong-password")).rejects.toMatchObject({ status: 400 });
    expect(await change("first-password")).toEqual({ ok: true });
    await client.auth.signIn("pw@quorvalune.test", "second-password");

    expect(await client.auth.sendForgotPasswordEmail("nobody@quorvalune.test")).toEqual({ ok: true });
    expect(await client.auth.sendForgotPasswordEmail("pw@quorvalune.test")).toEqual({ ok: true });
    const [{ token }] = await control(own, "GET", "reports?type=email:password-reset");
    expect(await client.auth.validateForgotPasswordToken(id, token)).toEqual({ valid: true });
    await expect(client.auth.validateForgotPasswordToken(DEMO.userId, token)).rejects.toMatchObject({ status: 400 });
    expect(await client.auth.completeForgotPassword(id, token, "third-password")).toEqual({ ok: true });
    await expect(client.auth.completeForgotPassword(id, token, "fourth-password")).rejects.toMatchObject({ status: 400 });
    await client.auth.signIn("pw@quorvalune.test", "third-password");
  });

  it("answers banners, user updates, preferences and onboarding events", async () => {
    const client = await signedInClient(own, STAFF);
    const banners = (await client.banners.get({ page: "home" })) as { id: string; type: string }[];
    expect(banners.map((b) => b.type)).toEqual(["carousel", "promo"]);
    expect(await client.banners.get({ page: "home", type: "promo" })).toHaveLength(1);
    expect(await client.banners.get({ page: "elsewhere" })).toEqual([]);

    expect(await client.users.updateUser(STAFF.userId, { firstName: "Samira", firstHear: 8 })).toMatchObject({
      ...userShape,
      firstName: "Samira",
      firstHear: 8,
    });
    await expect(client.users.updateUser(STAFF.userId, { userType: 4 })).rejects.toMatchObject({ status: 400 });
    await expect(client.users.updateUser(DEMO.userId, { firstName: "X" })).rejects.toMatchObject({ status: 403 });

    expect(await client.users.getPreferences(STAFF.userId)).toEqual({});
    expect(await client.users.updatePreferences({ userId: STAFF.userId, theme: "dark" })).toEqual({ ok: true, data: {} });
    expect(await client.users.getPreferences(STAFF.userId)).toEqual({ theme: "dark" });

    expect(await client.users.submitOnboardingEvent(STAFF.userId, { step: "welcome" })).toEqual({ ok: true });
    const [event] = await control(own, "GET", "reports?type=onboarding:event");
    expect(event).toMatchObject({ userId: STAFF.userId, body: { step: "welcome" } });
  });

  it("manages the account's users and invites", async () => {
    const owner = await signedInClient(own);
    const staff = await signedInClient(own, STAFF);
    const { users, total } = (await owner.accounts.getUsers(DEMO.accountId, { page: 1, pageSize: 1 })) as any;
    expect(users).toHaveLength(1);
    expect(users[0]).toMatchObject(userShape);
    expect(users[0]).not.toHaveProperty("password");
    expect(total).toBeGreaterThanOrEqual(2);

    await expect(staff.accounts.createAccountInvite(DEMO.accountId, { email: "x@quorvalune.test" })).rejects.toMatchObject({ status: 403 });
    const invite = (await owner.accounts.createAccountInvite(DEMO.accountId, { email: "joiner@quorvalune.test", userType: 1 })) as any;
    expect(invite).toMatchObject({ accountId: DEMO.accountId, email: "joiner@quorvalune.test", status: "PENDING" });
    const pending = (await owner.accounts.getInvites(DEMO.accountId, { status: "PENDING" })) as any;
    expect(pending.invites.map((i: any) => i.id)).toContain(invite.id);
    expect(await owner.accounts.validateAccountInvite(DEMO.accountId, invite.id)).toMatchObject({ id: invite.id });

    const joiner = new Client(own.apiUrl);
    const auth = (await joiner.accounts.completeAccountInvite(DEMO.accountId, invite.id, {
      firstName: "Jo",
      lastName: "Iner",
      password: "joiner-password",
    })) as any;
    expect(auth).toMatchObject({ ...authShape, accountId: DEMO.accountId, userType: 1 });
    await expect(joiner.accounts.validateAccountInvite(DEMO.accountId, invite.id)).rejects.toMatchObject({ status: 400 });

    expect(await owner.accounts.updateUserType(DEMO.accountId, auth.id, 2)).toMatchObject({ id: auth.id, userType: 2 });
    await expect(owner.accounts.updateUserType(DEMO.accountId, auth.id, 4)).rejects.toMatchObject({ status: 400 });
    await expect(owner.accounts.removeUser(DEMO.accountId, DEMO.userId)).rejects.toMatchObject({ status: 403 });
    await owner.accounts.removeUser(DEMO.accountId, auth.id);
    const signedIn = new Client(own.apiUrl);
    await signedIn.auth.signIn("joiner@quorvalune.test", "joiner-password");
    await expect(signedIn.playlists.getOne("playlist-spa")).rejects.toMatchObject({
      status: 403,
      response: { data: { message: "This user does not have an account." } },
    });

    const other = (await owner.accounts.createAccountInvite(DEMO.accountId, { email: "later@quorvalune.test" })) as any;
    await owner.accounts.deleteAccountInvite(DEMO.accountId, other.id);
    await expect(owner.accounts.validateAccountInvite(DEMO.accountId, other.id)).rejects.toMatchObject({ status: 404 });
  });
});
