import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PING_TIMEOUT_MS, startNetworkStatus } from "./network-status";

describe("health check", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  function run(results: (number | "throw" | "hang")[]) {
    const flags: boolean[] = [];
    const requests: RequestInit[] = [];
    let call = 0;
    const fetchFn = vi.fn((_url: string, init: RequestInit) => {
      requests.push(init);
      const result = results[Math.min(call++, results.length - 1)];
      if (result === "throw") return Promise.reject(new TypeError("Failed to fetch"));
      if (result === "hang")
        return new Promise<Response>((_, reject) => init.signal?.addEventListener("abort", () => reject(new Error("aborted"))));
      return Promise.resolve(new Response(null, { status: result }));
    }) as unknown as typeof fetch;
    const stop = startNetworkStatus({ url: "http://svc/api/v1/health-check", intervalMs: 10_000, setIsOnline: (v) => flags.push(v), fetchFn });
    return { flags, requests, stop, fetchFn };
  }

  it("goes offline only at the third failure in a row and back online at the next success", async () => {
    const { flags, requests, stop } = run([200, 503, "throw", 404, 503, 204]);
    await vi.advanceTimersByTimeAsync(0);
    expect(flags).toEqual([true]);
    expect(requests[0]).toMatchObject({ method: "HEAD", headers: { "Cache-Control": "no-cache" } });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(flags).toEqual([true]); // two failures: still online
    await vi.advanceTimersByTimeAsync(10_000);
    expect(flags).toEqual([true, false]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(flags).toEqual([true, false, false]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(flags).toEqual([true, false, false, true]);
    stop();
  });

  it("counts a ping that does not answer within its time limit as failed, and pings never overlap", async () => {
    const { flags, fetchFn, stop } = run(["hang"]);
    await vi.advanceTimersByTimeAsync(PING_TIMEOUT_MS - 1);
    expect(fetchFn).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(fetchFn).toHaveBeenCalledTimes(4);
    expect(flags).toEqual([false]);
    stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fetchFn).toHaveBeenCalledTimes(4);
  });
});
