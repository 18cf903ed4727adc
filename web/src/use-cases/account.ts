import { queryOptions, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { HTTPFetchError, type Client } from "../../sdk";
import { useApiClient } from "./api-client-context";
import { ONE_OFF } from "./query-client";

export const ACCOUNT_KEYS = {
  currentAccount: ["GET_CURRENT_ACCOUNT"] as const,
  validateInvite: (accountId: string | undefined, inviteId: string | undefined) =>
    ["VALIDATE_INVITE", accountId, inviteId] as const,
};

const FINAL_INVITE_STATUSES = new Set([400, 403, 404]);

/** Retried up to 3 times, but never after an answer that will not change (400, 403, 404). */
export function retryInviteValidation(failureCount: number, error: unknown): boolean {
  if (error instanceof HTTPFetchError && FINAL_INVITE_STATUSES.has(error.status ?? 0)) return false;
  return failureCount < 3;
}

export function validateInviteQuery(client: Client, accountId: string | undefined, inviteId: string | undefined) {
  return queryOptions({
    queryKey: ACCOUNT_KEYS.validateInvite(accountId, inviteId),
    queryFn: () => client.accounts.validateAccountInvite(accountId!, inviteId!),
    enabled: !!accountId && !!inviteId,
    retry: retryInviteValidation,
  });
}

export function makeAccountCache(queryClient: QueryClient, client: Client) {
  return {
    KEYS: ACCOUNT_KEYS,
    getCurrentAccount: () => queryClient.getQueryData(ACCOUNT_KEYS.currentAccount),
    getValidateInviteQuery: (accountId: string, inviteId: string) => validateInviteQuery(client, accountId, inviteId),
    getValidateInvite: (accountId: string, inviteId: string) =>
      queryClient.getQueryData(ACCOUNT_KEYS.validateInvite(accountId, inviteId)) ??
      queryClient.fetchQuery({ ...validateInviteQuery(client, accountId, inviteId), ...ONE_OFF }),
    invalidate: () => queryClient.invalidateQueries({ queryKey: ACCOUNT_KEYS.currentAccount }),
  };
}

export function useAccountCache() {
  const { client } = useApiClient();
  return makeAccountCache(useQueryClient(), client);
}
