import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { HTTPFetchError, type Client, type Song, type Zone } from "../../sdk";
import { installFakeHost, type FakeHost } from "../testing";
import { queryWrapper, testQueryClient } from "./query-testing";
import { retryInviteValidation } from "./account";
import { useCategories } from "./categories";
import { useSearchResults } from "./playlists";
import { createQueryClient, DAY_MS, HOUR_MS } from "./query-client";
import { makeSongCache, songStaleTime } from "./songs";
import { useCreateZone, useDeleteZone, useGetZones, validateCreateZone, validateEditZone } from "./zones";

let host: FakeHost;
beforeEach(() => {
  host = installFakeHost();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  host.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const signedSong = (id: string, expiresAtMs?: number): Song =>
  ({
    id,
    name: id,
    durationInSeconds: 60,
    image: { filePath: "" },
    audio: { filePath: `https://media.test/${id}.mp3${expiresAtMs ? `?Expires=${Math.floor(expiresAtMs / 1000)}&Signature=x` : ""}` },
  }) as unknown as Song;

function fakeClient(overrides: Record<string, object> = {}): Client {
  return {
    songs: { getOne: vi.fn() },
    playlists: { search: vi.fn(async () => []) },
    categories: { get: vi.fn(async () => []) },
    accounts: { getZones: vi.fn(), createZone: vi.fn(), deleteZone: vi.fn() },
    users: {},
    ...overrides,
  } as unknown as Client;
}

describe("song freshness", () => {
  it.each([
    ["without Expires: 23 hours", undefined, 23 * HOUR_MS],
    ["expiring in 30 minutes: stale at once", 30 * 60_000, 0],
    ["expiring in 3 hours: 2 hours", 3 * HOUR_MS, 2 * HOUR_MS],
  ])("%s", (_name, expiresIn, staleTime) => {
    const fetchedAt = 1_800_000_000_000;
    const song = signedSong("s", expiresIn === undefined ? undefined : fetchedAt + expiresIn);
    expect(songStaleTime(song, fetchedAt)).toBe(staleTime);
  });

  it("the song cache reuses a fresh signed address and fetches again one within an hour of expiring", async () => {
    vi.useFakeTimers({ now: 1_800_000_000_000, toFake: ["Date"] });
    let expiresIn = 3 * HOUR_MS;
    const getOne = vi.fn(async (id: string) => signedSong(id, Date.now() + expiresIn));
    const cache = makeSongCache(createQueryClient(), fakeClient({ songs: { getOne } }));
    await cache.getSongById("a");
    await cache.getSongById("a");
    expect(getOne).toHaveBeenCalledTimes(1);
    vi.setSystemTime(Date.now() + 2 * HOUR_MS + 1);
    expiresIn = DAY_MS;
    await cache.getSongById("a");
    expect(getOne).toHaveBeenCalledTimes(2);
    expect(await cache.getSongById(undefined)).toBeUndefined();
  });

  it("a failed one-off fetch fails at once, without retries", async () => {
    const getOne = vi.fn(async () => {
      throw new HTTPFetchError("Request failed with status code 500 ", { status: 500 } as never);
    });
    const cache = makeSongCache(createQueryClient(), fakeClient({ songs: { getOne } }));
    await expect(cache.getSongById("a")).rejects.toThrow();
    expect(getOne).toHaveBeenCalledTimes(1);
  });
});

describe("queries", () => {
  it('searching for "categories" answers playlists and leaves the categories query alone', async () => {
    const client = fakeClient({ playlists: { search: vi.fn(async () => [{ id: "p1" }]) } });
    const queryClient = testQueryClient();
    const wrapper = queryWrapper(queryClient, client);
    const categories = renderHook(() => useCategories(), { wrapper });
    await waitFor(() => expect(categories.result.current.data).toEqual([]));
    const search = renderHook(() => useSearchResults("categories"), { wrapper });
    await waitFor(() => expect(search.result.current.data).toEqual([{ id: "p1" }]));
    expect(categories.result.current.data).toEqual([]);
    expect(client.categories.get).toHaveBeenCalledTimes(1);
  });

  it("invite validation gives up at once on 400, 403 and 404 and retries other failures up to 3 times", () => {
    const failure = (status: number) => new HTTPFetchError("failed", { status } as never);
    expect([400, 403, 404].map((s) => retryInviteValidation(0, failure(s)))).toEqual([false, false, false]);
    expect(retryInviteValidation(2, failure(500))).toBe(true);
    expect(retryInviteValidation(3, failure(500))).toBe(false);
  });
});

describe("zones", () => {
  const lobby: Zone = { id: "z1", name: "Lobby" };

  it("without an account id, answers nothing and asks nothing", async () => {
    const client = fakeClient();
    vi.useFakeTimers();
    try {
      const { result } = renderHook(() => useGetZones(), { wrapper: queryWrapper(testQueryClient(), client) });
      // Whatever the hook would start on its own within a minute, at once.
      await act(() => vi.advanceTimersByTimeAsync(60_000));
      expect(result.current.data).toBeUndefined();
      expect(result.current.fetchStatus).toBe("idle");
    } finally {
      vi.useRealTimers();
    }
    expect(client.accounts.getZones).not.toHaveBeenCalled();
  });

  it("stores each fetched list and answers the stored one when the service cannot be reached", async () => {
    const getZones = vi.fn(async () => ({ zones: [lobby] }));
    const client = fakeClient({ accounts: { getZones } });
    let stored: Zone[] = [];
    const zoneList = { getZones: () => stored, setZones: (zones: Zone[]) => (stored = zones) };
    const ids = { accountId: "acc", zoneList };
    const first = renderHook(() => useGetZones(), { wrapper: queryWrapper(testQueryClient(), client, ids) });
    await waitFor(() => expect(first.result.current.data).toEqual([lobby]));
    expect(stored).toEqual([lobby]);

    getZones.mockRejectedValue(new TypeError("Failed to fetch"));
    const offline = renderHook(() => useGetZones(), { wrapper: queryWrapper(testQueryClient(), client, ids) });
    await waitFor(() => expect(offline.result.current.data).toEqual([lobby]));
  });

  it("a created zone shows at once with a temporary id, then the service's list; a failed one leaves again", async () => {
    let serviceZones = [lobby];
    const getZones = vi.fn(async () => ({ zones: serviceZones }));
    const createZone = vi.fn(async (_acc: string, { name }: { name: string }) => {
      serviceZones = [...serviceZones, { id: "z2", name }];
      return serviceZones[1];
    });
    const client = fakeClient({ accounts: { getZones, createZone } });
    const queryClient = testQueryClient();
    const wrapper = queryWrapper(queryClient, client, { accountId: "acc" });
    const { result } = renderHook(() => ({ zones: useGetZones(), create: useCreateZone() }), { wrapper });
    await waitFor(() => expect(result.current.zones.data).toEqual([lobby]));

    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    createZone.mockImplementationOnce(async (_acc, { name }) => {
      await gate;
      serviceZones = [...serviceZones, { id: "z2", name }];
      return serviceZones[1];
    });
    let creating!: Promise<unknown>;
    act(() => {
      creating = result.current.create.execute({ name: "Terrace" });
    });
    await waitFor(() => expect(result.current.zones.data).toEqual([lobby, { name: "Terrace", id: expect.stringMatching(/^\d+$/) }]));
    release();
    await act(() => creating);
    await waitFor(() => expect(result.current.zones.data).toEqual([lobby, { id: "z2", name: "Terrace" }]));

    createZone.mockRejectedValueOnce(new Error("refused"));
    await act(() => result.current.create.execute({ name: "Cellar" }).catch(() => undefined));
    await waitFor(() => expect(result.current.zones.data).toEqual([lobby, { id: "z2", name: "Terrace" }]));
  });

  it("a zone whose name breaks the length rule can still be deleted; one without an id cannot", async () => {
    const deleteZone = vi.fn(async () => ({}));
    const client = fakeClient({ accounts: { getZones: vi.fn(async () => ({ zones: [] })), deleteZone } });
    const { result } = renderHook(() => useDeleteZone(), { wrapper: queryWrapper(testQueryClient(), client, { accountId: "acc" }) });
    await act(() => result.current.execute({ id: "z9", name: "Bar" }));
    expect(deleteZone).toHaveBeenCalledWith("acc", "z9");
    await expect(act(() => result.current.execute({ id: "", name: "Bar" }))).rejects.toThrow("ID is required");
    expect(deleteZone).toHaveBeenCalledTimes(1);
  });

  it.each([
    [{ name: "" }, "Name is required"],
    [{ name: "Bar" }, "Name must be at least 4 characters long"],
    [{ name: "x".repeat(101) }, "Name must be at most 100 characters long"],
    [{ name: "Terrace" }, undefined],
  ])("create rules for %o: %s", (input, message) => {
    expect(validateCreateZone(input)).toBe(message);
  });

  it("edit needs a zone id", () => {
    expect(validateEditZone({ name: "Terrace" })).toBe("Zone ID is required");
  });
});
