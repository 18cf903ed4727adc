import { queryOptions, useQuery, useQueryClient, type QueryClient, type QueryKey } from "@tanstack/react-query";
import type { Client, User } from "../../sdk";
import { useApiClient } from "./api-client-context";

export const USER_KEYS = { currentUser: ["GET_CURRENT_USER"] as const };

export function currentUserQuery(client: Client, userId: string | undefined) {
  return queryOptions({
    queryKey: USER_KEYS.currentUser,
    queryFn: () => client.users.getOne(userId!),
    enabled: !!userId,
  });
}

export function useGetCurrentUser() {
  const { client, userId } = useApiClient();
  return useQuery(currentUserQuery(client, userId));
}

export function makeUserCache(queryClient: QueryClient) {
  return {
    KEYS: USER_KEYS,
    /** The cached current user, without fetching. */
    getCurrentUser: () => queryClient.getQueryData<User>(USER_KEYS.currentUser),
    invalidate: (keys: QueryKey = USER_KEYS.currentUser) => queryClient.invalidateQueries({ queryKey: keys }),
  };
}

export function useUserCache() {
  return makeUserCache(useQueryClient());
}
