// The health check: a HEAD ping of the service every 10 s; three failures in
// a row switch the page offline, one success back online.
import { useEffect } from "react";
import { getConfig } from "../lib/config";
import { useNetworkStore } from "../stores/network-store";

export const PING_TIMEOUT_MS = 5_000;
export const OFFLINE_AFTER_FAILURES = 3;

export async function ping(url: string, fetchFn: typeof fetch = (input, init) => window.fetch(input, init)): Promise<boolean> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), PING_TIMEOUT_MS);
  try {
    const response = await fetchFn(url, { method: "HEAD", headers: { "Cache-Control": "no-cache" }, signal: abort.signal });
    return response.status >= 200 && response.status < 300;
  } catch (error) {
    console.error("Network status check failed:", error);
    return false;
  } finally {
    clearTimeout(timer);
  }
}

/**
 * The ping loop. Answers the function that stops it. Pings never overlap:
 * the next is due an interval after the previous one started, and a ping is
 * aborted after 5 s.
 */
export function startNetworkStatus({
  url,
  intervalMs,
  setIsOnline,
  fetchFn,
}: {
  url: string;
  intervalMs: number;
  setIsOnline(online: boolean): void;
  fetchFn?: typeof fetch;
}): () => void {
  let failures = 0;
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const round = async () => {
    const started = Date.now();
    const ok = await ping(url, fetchFn);
    if (stopped) return;
    if (ok) {
      failures = 0;
      setIsOnline(true);
    } else if (++failures >= OFFLINE_AFTER_FAILURES) {
      setIsOnline(false);
    }
    timer = setTimeout(round, Math.max(0, intervalMs - (Date.now() - started)));
  };
  void round();
  return () => {
    stopped = true;
    if (timer !== undefined) clearTimeout(timer);
  };
}

export function useNetworkStatus(): void {
  useEffect(() => {
    const config = getConfig();
    return startNetworkStatus({
      url: `${config.ENDPOINT}/v1/health-check`,
      intervalMs: config.HEALTH_CHECK_INTERVAL_MS,
      setIsOnline: (online) => {
        if (useNetworkStore.getState().isOnline !== online) useNetworkStore.getState().setIsOnline(online);
      },
    });
  }, []);
}
