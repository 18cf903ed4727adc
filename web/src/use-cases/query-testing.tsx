import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import type { ReactNode } from "react";
import type { Client } from "../../sdk";
import { ApiClientProvider, type ApiClientContextValue } from "./api-client-context";
import { createQueryClient } from "./query-client";

/** A fresh query cache with retries off, as every test of a screen or hook starts from. */
export function testQueryClient(): QueryClient {
  const queryClient = createQueryClient();
  queryClient.setDefaultOptions({
    ...queryClient.getDefaultOptions(),
    queries: { ...queryClient.getDefaultOptions().queries, retry: false },
  });
  return queryClient;
}

export function queryWrapper(
  queryClient: QueryClient,
  client: Client,
  ids: Omit<ApiClientContextValue, "client"> = {},
) {
  return ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={queryClient}>
      <ApiClientProvider value={{ client, ...ids }}>{children}</ApiClientProvider>
    </QueryClientProvider>
  );
}
