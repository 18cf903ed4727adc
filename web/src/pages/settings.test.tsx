import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetToasts, useToast } from "../lib/toast-state";
import { useStorageUsage } from "./settings";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => ((resolve = ok), (reject = fail)));
  return { promise, resolve, reject };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  resetToasts();
});

describe("storage usage", () => {
  it("shows the indicator only once a request has taken 500 ms", async () => {
    const answers = [deferred<string>(), deferred<string>()];
    let call = 0;
    const commands = { usage: () => answers[call++]!.promise, clear: vi.fn(), reloadDownloads: vi.fn() };
    const { result } = renderHook(() => useStorageUsage(commands));

    void act(() => void result.current.fetchUsage());
    await act(() => vi.advanceTimersByTimeAsync(499));
    await act(async () => answers[0]!.resolve("1.00 MB"));
    expect(result.current).toMatchObject({ usage: "1.00 MB", showIndicator: false });

    void act(() => void result.current.fetchUsage());
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(result.current.showIndicator).toBe(true);
    await act(async () => answers[1]!.resolve(""));
    expect(result.current).toMatchObject({ usage: "", showIndicator: false });
  });

  it("keeps the text and shows one error when the usage cannot be read", async () => {
    const commands = { usage: () => Promise.reject(new Error("gone")), clear: vi.fn(), reloadDownloads: vi.fn() };
    const { result } = renderHook(() => ({ storage: useStorageUsage(commands), toasts: useToast().toasts }));
    await act(() => result.current.storage.fetchUsage());
    expect(result.current.storage.usage).toBe("0 GB");
    expect(result.current.toasts.map((t) => t.title)).toEqual(["Could not retrieve memory usage."]);
  });

  it("after a failed clearing shows its error, reads no usage and still reloads the downloads", async () => {
    const usage = vi.fn(async () => "5 MB");
    const commands = { usage, clear: () => Promise.reject(new Error("locked")), reloadDownloads: vi.fn() };
    const { result } = renderHook(() => ({ storage: useStorageUsage(commands), toasts: useToast().toasts }));
    await act(() => result.current.storage.clear());
    expect(usage).not.toHaveBeenCalled();
    expect(commands.reloadDownloads).toHaveBeenCalledTimes(1);
    expect(result.current.toasts.map((t) => t.title)).toEqual(["Could not delete downloaded files."]);
  });
});
