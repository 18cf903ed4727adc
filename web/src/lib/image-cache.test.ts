import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cacheImage, getCachedImageUrl, IMAGE_CACHE_NAME, useCachedImage } from "./image-cache";

describe("image cache", () => {
  let stored: Map<string, Response>;
  let opened: string[];
  let fetchFn: ReturnType<typeof vi.fn>;
  let made: string[];
  let revoked: string[];

  beforeEach(() => {
    stored = new Map();
    opened = [];
    made = [];
    revoked = [];
    vi.stubGlobal("caches", {
      open: async (name: string) => {
        opened.push(name);
        return {
          match: async (url: string) => stored.get(url)?.clone(),
          put: async (url: string, response: Response) => void stored.set(url, response),
        };
      },
    });
    fetchFn = vi.fn();
    vi.stubGlobal("fetch", fetchFn);
    let next = 0;
    URL.createObjectURL = vi.fn(() => {
      const url = `blob:local/${++next}`;
      made.push(url);
      return url;
    });
    URL.revokeObjectURL = vi.fn((url: string) => void revoked.push(url));
  });
  afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
  });

  const picture = (body: string, status = 200) => new Response(body, { status });

  it("fetches without the HTTP cache, answers cached without a request, and refetches when forced", async () => {
    fetchFn.mockResolvedValueOnce(picture("v1"));
    expect(await cacheImage("http://img/a.svg")).toBe("fetched");
    expect(fetchFn).toHaveBeenCalledWith("http://img/a.svg", { cache: "no-store" });
    expect(opened).toEqual([IMAGE_CACHE_NAME]);
    expect(await cacheImage("http://img/a.svg")).toBe("cached");
    expect(fetchFn).toHaveBeenCalledTimes(1);

    fetchFn.mockResolvedValueOnce(picture("v2"));
    expect(await cacheImage("http://img/a.svg", { forceUpdate: true })).toBe("fetched");
    expect(await stored.get("http://img/a.svg")!.clone().text()).toBe("v2");
  });

  it("keeps the earlier entry when a forced fetch answers 404 or fails", async () => {
    stored.set("http://img/a.svg", picture("old"));
    fetchFn.mockResolvedValueOnce(picture("gone", 404));
    expect(await cacheImage("http://img/a.svg", { forceUpdate: true })).toBe("failed");
    fetchFn.mockRejectedValueOnce(new TypeError("Failed to fetch"));
    expect(await cacheImage("http://img/a.svg", { forceUpdate: true })).toBe("failed");
    expect(await stored.get("http://img/a.svg")!.clone().text()).toBe("old");
  });

  it("answers a local address only for a stored picture", async () => {
    expect(await getCachedImageUrl("http://img/none.svg")).toBeUndefined();
    stored.set("http://img/a.svg", picture("bytes"));
    expect(await getCachedImageUrl("http://img/a.svg")).toBe("blob:local/1");
  });

  it("shows the empty address until the lookup ends, then the local copy or the path, and releases copies no longer shown", async () => {
    stored.set("http://img/a.svg", picture("a"));
    const { result, rerender, unmount } = renderHook(({ path }) => useCachedImage(path), {
      initialProps: { path: "http://img/a.svg" as string | undefined },
    });
    expect(result.current).toBe("");
    await waitFor(() => expect(result.current).toBe("blob:local/1"));

    rerender({ path: "http://img/b.svg" });
    await waitFor(() => expect(result.current).toBe("http://img/b.svg"));
    expect(revoked).toEqual(["blob:local/1"]);

    rerender({ path: undefined });
    await act(async () => {});
    expect(result.current).toBe("http://img/b.svg");

    rerender({ path: "http://img/a.svg" });
    await waitFor(() => expect(result.current).toBe("blob:local/2"));
    unmount();
    expect(revoked).toEqual(["blob:local/1", "blob:local/2"]);
  });
});
