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

// Every route the page calls, with its method, address and body.
const routes: Case[] = [
  ["auth.signIn", (c) => c.auth.signIn("a@b.c", "pw"), "POST", "/v1/auth/sign-in", { usernameOrEmail: "a@b.c", password: "pw" }],
  ["auth.getAuthDataFromAppCode", (c) => c.auth.getAuthDataFromAppCode("c o&de"), "GET", "/v1/auth/oauth2/finalise?app_code=c+o%26de"],
  ["songs.getOne", (c) => c.songs.getOne("s/1?x"), "GET", "/v1/song/s%2F1%3Fx"],
  [
    "songs.createAction",
    (c) => c.songs.createAction({ songId: "s1", userId: "u1", timestampInSeconds: 12, action: SongAction.SEEK, idempotencyKey: "k-1" }),
    "POST",
    "/v1/song/s1/action",
    { userId: "u1", timestampInSeconds: 12, action: 6 },
    { "Idempotency-Key": "k-1" },
  ],
  ["playlists.getOne", (c) => c.playlists.getOne("p1"), "GET", "/v1/playlist/p1"],
  ["playlists.getOne with audio", (c) => c.playlists.getOne("p1", true), "GET", "/v1/playlist/p1?withAudio=true"],
  ["playlists.getNewPlaylists", (c) => c.playlists.getNewPlaylists({ page: 1 }), "GET", "/v1/playlist?orderBy=createdAt&page=1"],
  ["playlists.getPopularPlaylists", (c) => c.playlists.getPopularPlaylists(), "GET", "/v1/playlist/popular-playlists"],
  ["playlists.search", (c) => c.playlists.search("calm & quiet"), "GET", "/v1/playlist/search?name=calm+%26+quiet"],
  ["categories.get", (c) => c.categories.get(), "GET", "/v1/category"],
  ["typesense.getApiKey", (c) => c.typesense.getApiKey("u 1"), "GET", "/v1/typesense/api-key/user/u%201"],
  ["users.getOne", (c) => c.users.getOne("u1"), "GET", "/v1/user/u1"],
  ["users.addFavoriteSong", (c) => c.users.addFavoriteSong("u1", "s1"), "POST", "/v1/user/u1/favorites/songs", { songId: "s1" }],
  ["users.removeFavoriteSong", (c) => c.users.removeFavoriteSong("u1", "s/1"), "DELETE", "/v1/user/u1/favorites/songs/s%2F1"],
  ["users.addFavoritePlaylist", (c) => c.users.addFavoritePlaylist("u1", "p1"), "POST", "/v1/user/u1/favorites/playlists", { playlistId: "p1" }],
  ["users.removeFavoritePlaylist", (c) => c.users.removeFavoritePlaylist("u1", "p1"), "DELETE", "/v1/user/u1/favorites/playlists/p1"],
  ["accounts.validateAccountInvite", (c) => c.accounts.validateAccountInvite("a1", "i1"), "GET", "/v1/account/a1/invites/i1/validate"],
  ["accounts.getZones", (c) => c.accounts.getZones("a1", { page: 2, pageSize: 5 }), "GET", "/v1/account/a1/zones?page=2&pageSize=5"],
  ["accounts.createZone", (c) => c.accounts.createZone("a1", { name: "Bar" }), "POST", "/v1/account/a1/zones", { name: "Bar" }],
  ["accounts.updateZone", (c) => c.accounts.updateZone("a1", "z1", { name: "Spa" }), "PATCH", "/v1/account/a1/zones/z1", { name: "Spa" }],
  ["accounts.deleteZone", (c) => c.accounts.deleteZone("a1", "z1"), "DELETE", "/v1/account/a1/zones/z1"],
  ["account deletion", (c) => c.http.post({ route: "/v1/account/delete" }), "POST", "/v1/account/delete"],
];

describe("Client services", () => {
  it.each(routes)("%s", async (_name, call, method, route, body, headers) => {
    const { client, fetchFn } = clientWith();
    await call(client);
    expect(fetchFn.calls).toHaveLength(1);
    const [sent] = fetchFn.calls;
    expect(`${sent.method} ${sent.url}`).toBe(`${method} ${BASE}${route}`);
    expect(sent.body).toEqual(body);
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
