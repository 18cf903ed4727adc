// @vitest-environment node
import { describe, expect, it } from "vitest";
import { SongAction } from "./zone-sync/enums";
import { Client } from "./client";
import { jsonResponse, scriptedFetch } from "./testing/scripted-fetch";

const BASE = "https://service.test/api";

function clientWith(answer: (url: string) => Response = () => jsonResponse(200, {})) {
  const fetchFn = scriptedFetch((call) => answer(call.url));
  const client = new Client(BASE, undefined, undefined, undefined, fetchFn);
  client.auth.setTokenPair("tok", "ref");
  return { client, fetchFn };
}

type Case = [string, (c: Client) => Promise<unknown>, string, string, unknown?, Record<string, string>?];

// Every route of the client as it goes on the wire: method, address with its
// query, JSON body and the headers of its own. Written out by hand, so that a
// changed route, query rule or enumeration value fails here.
const routes: Case[] = [
  // Auth
  ["auth.signIn", (c) => c.auth.signIn("a@b.c", "pw"), "POST", "/v1/auth/sign-in", { usernameOrEmail: "a@b.c", password: "pw" }],
  ["auth.refresh", (c) => c.auth.refresh("r-1"), "POST", "/v1/auth/refresh", { refreshToken: "r-1" }],
  ["auth.getAuthDataFromAppCode", (c) => c.auth.getAuthDataFromAppCode("c o&de"), "GET", "/v1/auth/oauth2/finalise?app_code=c+o%26de"],
  ["auth.signUp", (c) => c.auth.signUp({ email: "a@b.c", password: "pw", firstName: "A" }), "POST", "/v1/auth/sign-up", { email: "a@b.c", password: "pw", firstName: "A" }],
  [
    "auth.changePassword",
    (c) => c.auth.changePassword({ userId: "u1", currentPassword: "old", newPassword: "new" }),
    "POST",
    "/v1/auth/u1/change-password",
    { currentPassword: "old", newPassword: "new" },
  ],
  ["auth.sendForgotPasswordEmail", (c) => c.auth.sendForgotPasswordEmail("a@b.c"), "POST", "/v1/auth/forgot-password", { email: "a@b.c" }],
  ["auth.validateForgotPasswordToken", (c) => c.auth.validateForgotPasswordToken("u1", "t/1"), "GET", "/v1/auth/u1/forgot-password/t%2F1"],
  ["auth.completeForgotPassword", (c) => c.auth.completeForgotPassword("u1", "t1", "pw2"), "POST", "/v1/auth/u1/forgot-password/t1", { password: "pw2" }],
  // Songs
  ["songs.getOne", (c) => c.songs.getOne("s/1?x"), "GET", "/v1/song/s%2F1%3Fx"],
  [
    "songs.createAction",
    (c) => c.songs.createAction({ songId: "s1", userId: "u1", timestampInSeconds: 12, action: SongAction.SEEK, idempotencyKey: "k-1" }),
    "POST",
    "/v1/song/s1/action",
    { userId: "u1", timestampInSeconds: 12, action: 6 },
    { "Idempotency-Key": "k-1" },
  ],
  // Playlists
  ["playlists.get", (c) => c.playlists.get(), "GET", "/v1/playlist"],
  ["playlists.get with paging and user", (c) => c.playlists.get({ pageSize: 10, userId: "u1" }), "GET", "/v1/playlist?page=&pageSize=10&userId=u1"],
  ["playlists.getOne", (c) => c.playlists.getOne("p1"), "GET", "/v1/playlist/p1"],
  ["playlists.getOne with audio", (c) => c.playlists.getOne("p1", true), "GET", "/v1/playlist/p1?withAudio=true"],
  ["playlists.getNewPlaylists", (c) => c.playlists.getNewPlaylists({ page: 1, pageSize: 30 }), "GET", "/v1/playlist?orderBy=createdAt&page=1&pageSize=30"],
  ["playlists.getNewPlaylists with a page only", (c) => c.playlists.getNewPlaylists({ page: 2 }), "GET", "/v1/playlist?orderBy=createdAt&page=2&pageSize="],
  ["playlists.getPopularPlaylists", (c) => c.playlists.getPopularPlaylists(), "GET", "/v1/playlist/popular-playlists"],
  ["playlists.search", (c) => c.playlists.search("calm & quiet"), "GET", "/v1/playlist/search?name=calm+%26+quiet"],
  [
    "playlists.createAction",
    (c) => c.playlists.createAction({ playlistId: "p1", userId: "u1", action: 1, idempotencyKey: "k-2" }),
    "POST",
    "/v1/playlist/p1/action",
    { userId: "u1", action: 1 },
    { "Idempotency-Key": "k-2" },
  ],
  // Categories (getOne has its own test: three requests at once)
  ["categories.get", (c) => c.categories.get(), "GET", "/v1/category"],
  [
    "categories.createAction",
    (c) => c.categories.createAction({ categoryId: "c1", userId: "u1", action: 2, idempotencyKey: "k-3" }),
    "POST",
    "/v1/category/c1/action",
    { userId: "u1", action: 2 },
    { "Idempotency-Key": "k-3" },
  ],
  // Banners and search key
  ["banners.get", (c) => c.banners.get({ page: "home", type: "carousel" }), "GET", "/v1/banner/home?type=carousel"],
  ["banners.get without type", (c) => c.banners.get({ page: "home" }), "GET", "/v1/banner/home"],
  ["typesense.getApiKey", (c) => c.typesense.getApiKey("u 1"), "GET", "/v1/typesense/api-key/user/u%201"],
  // Users
  ["users.getOne", (c) => c.users.getOne("u1"), "GET", "/v1/user/u1"],
  ["users.updateUser", (c) => c.users.updateUser("u1", { firstName: "B" }), "PATCH", "/v1/user/u1", { firstName: "B" }],
  ["users.getPreferences", (c) => c.users.getPreferences("u1"), "GET", "/v1/user/u1/preferences"],
  ["users.updatePreferences", (c) => c.users.updatePreferences({ userId: "u1", theme: "dark" }), "POST", "/v1/user/u1/preferences", { theme: "dark" }],
  ["users.submitOnboardingEvent", (c) => c.users.submitOnboardingEvent("u1", { step: 1 }), "POST", "/v1/user/u1/onboarding/events", { step: 1 }],
  ["users.getFavoriteSongs", (c) => c.users.getFavoriteSongs("u1"), "GET", "/v1/user/u1/favorites/songs"],
  ["users.addFavoriteSong", (c) => c.users.addFavoriteSong("u1", "s1"), "POST", "/v1/user/u1/favorites/songs", { songId: "s1" }],
  ["users.removeFavoriteSong", (c) => c.users.removeFavoriteSong("u1", "s/1"), "DELETE", "/v1/user/u1/favorites/songs/s%2F1"],
  ["users.getFavoritePlaylists", (c) => c.users.getFavoritePlaylists("u1"), "GET", "/v1/user/u1/favorites/playlists"],
  ["users.addFavoritePlaylist", (c) => c.users.addFavoritePlaylist("u1", "p1"), "POST", "/v1/user/u1/favorites/playlists", { playlistId: "p1" }],
  ["users.removeFavoritePlaylist", (c) => c.users.removeFavoritePlaylist("u1", "p1"), "DELETE", "/v1/user/u1/favorites/playlists/p1"],
  ["users.assignNewAccount", (c) => c.users.assignNewAccount("u1"), "POST", "/v1/user/assign-new-account", { userId: "u1" }],
  // Accounts
  ["accounts.getOne", (c) => c.accounts.getOne("a1"), "GET", "/v1/account/a1"],
  ["accounts.getInvites", (c) => c.accounts.getInvites("a1", { page: 1, status: "PENDING" }), "GET", "/v1/account/a1/invites?page=1&pageSize=&status=PENDING"],
  ["accounts.createAccountInvite", (c) => c.accounts.createAccountInvite("a1", { email: "x@y.z", userType: 1 }), "POST", "/v1/account/a1/invites", { email: "x@y.z", userType: 1 }],
  [
    "accounts.completeAccountInvite",
    (c) => c.accounts.completeAccountInvite("a1", "i1", { password: "pw" }),
    "POST",
    "/v1/auth/invites/a1/i1/complete",
    { password: "pw" },
  ],
  ["accounts.validateAccountInvite", (c) => c.accounts.validateAccountInvite("a1", "i1"), "GET", "/v1/account/a1/invites/i1/validate"],
  ["accounts.deleteAccountInvite", (c) => c.accounts.deleteAccountInvite("a1", "i1"), "DELETE", "/v1/account/a1/invites/i1"],
  ["accounts.getUsers", (c) => c.accounts.getUsers("a1"), "GET", "/v1/account/a1/users"],
  ["accounts.updateUserType", (c) => c.accounts.updateUserType("a1", "u2", 2), "PATCH", "/v1/account/a1/users/u2", { userType: 2 }],
  ["accounts.removeUser", (c) => c.accounts.removeUser("a1", "u2"), "DELETE", "/v1/account/a1/users/u2"],
  ["accounts.getZones", (c) => c.accounts.getZones("a1", { page: 2, pageSize: 5 }), "GET", "/v1/account/a1/zones?page=2&pageSize=5"],
  ["accounts.getZoneById", (c) => c.accounts.getZoneById("a1", "z1"), "GET", "/v1/account/a1/zones/z1"],
  ["accounts.createZone", (c) => c.accounts.createZone("a1", { name: "Bar" }), "POST", "/v1/account/a1/zones", { name: "Bar" }],
  ["accounts.updateZone", (c) => c.accounts.updateZone("a1", "z1", { name: "Spa" }), "PATCH", "/v1/account/a1/zones/z1", { name: "Spa" }],
  ["accounts.deleteZone", (c) => c.accounts.deleteZone("a1", "z1"), "DELETE", "/v1/account/a1/zones/z1"],
  ["account deletion", (c) => c.http.post({ route: "/v1/account/delete" }), "POST", "/v1/account/delete"],
];

describe("Client services", () => {
  it.each(routes)("%s", async (_name, call, method, route, body, headers) => {
    const { client, fetchFn } = clientWith((url) => jsonResponse(200, url.includes("/favorites/") ? [] : {}));
    await call(client);
    expect(fetchFn.calls).toHaveLength(1);
    const [sent] = fetchFn.calls;
    expect(`${sent.method} ${sent.url}`).toBe(`${method} ${BASE}${route}`);
    if (body === undefined) expect(sent.rawBody).toBeUndefined();
    else expect(sent.rawBody).toBe(JSON.stringify(body));
    expect(sent.headers.Authorization).toBe("Bearer tok");
    if (headers) expect(sent.headers).toMatchObject(headers);
  });

  it("signIn stores the answered token pair", async () => {
    const { client } = clientWith(() => jsonResponse(200, { accessToken: "a2", refreshToken: "r2", id: "u" }));
    await client.auth.signIn("a@b.c", "pw");
    expect(client.auth.getTokenPair()).toEqual({ accessToken: "a2", refreshToken: "r2" });
  });

  it("category getOne joins the lists whose answers are exactly 200", async () => {
    const { client, fetchFn } = clientWith((url) => {
      if (url.includes("/v1/category/")) return jsonResponse(200, { id: "c1", name: "Calm", songs: ["stale"] });
      if (url.includes("/v1/song?")) return jsonResponse(204, null);
      return jsonResponse(200, [{ id: "p1" }]);
    });
    const category = await client.categories.getOne("c1");

    expect(category).toEqual({ id: "c1", name: "Calm", playlists: [{ id: "p1" }] });
    expect(fetchFn.calls.map((c) => c.url).sort()).toEqual([
      `${BASE}/v1/category/c1`,
      `${BASE}/v1/playlist?categoryId=c1`,
      `${BASE}/v1/song?categoryId=c1`,
    ]);
  });

  it("category getOne fails when any of its three requests fails", async () => {
    const { client } = clientWith((url) =>
      url.includes("/v1/playlist?") ? jsonResponse(500, {}, "Server Error") : jsonResponse(200, []),
    );
    await expect(client.categories.getOne("c1")).rejects.toMatchObject({ status: 500 });
  });

  it("favourite lists keep the records in order and drop empty entries", async () => {
    const { client } = clientWith((url) =>
      url.endsWith("/songs")
        ? jsonResponse(200, [{ song: { id: "s1" } }, { song: null }, {}, { song: { id: "s2" } }])
        : jsonResponse(200, [{ playlist: { id: "p1" } }, { other: 1 }]),
    );
    expect((await client.users.getFavoriteSongs("u1")).map((s) => s.id)).toEqual(["s1", "s2"]);
    expect((await client.users.getFavoritePlaylists("u1")).map((p) => p.id)).toEqual(["p1"]);
  });

  it("updatePreferences answers ok whatever the service sent", async () => {
    const { client, fetchFn } = clientWith(() => jsonResponse(200, { weird: true }));
    await expect(client.users.updatePreferences({ userId: "u1", theme: "dark" })).resolves.toEqual({ ok: true, data: {} });
    expect(fetchFn.calls[0].body).toEqual({ theme: "dark" });
  });
});
