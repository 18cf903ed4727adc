import { QueryClient } from "@tanstack/react-query";

export const MINUTE_MS = 60_000;
export const HOUR_MS = 60 * MINUTE_MS;
export const DAY_MS = 24 * HOUR_MS;

/**
 * The page's one query cache. Queries never refetch on focus, are fresh for 0
 * ms, stay 5 minutes after their last user and are retried 3 times (waiting
 * min(1,000 × 2^n, 30,000) ms, the library's default); mutations are not
 * retried. Fetches due while the web view says it is offline wait for it to
 * come back online.
 */
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        refetchOnWindowFocus: false,
        retry: 3,
        retryDelay: (failures) => Math.min(1_000 * 2 ** failures, 30_000),
        gcTime: 5 * MINUTE_MS,
        staleTime: 0,
        networkMode: "online",
      },
      mutations: { retry: false },
    },
  });
}

/** One-off fetches run once, without retries. */
export const ONE_OFF = { retry: false } as const;
