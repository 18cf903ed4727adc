import { queryOptions, useQuery, useQueryClient } from "@tanstack/react-query";
import type { Client } from "../../sdk";
import { useApiClient } from "./api-client-context";
import { HOUR_MS, ONE_OFF } from "./query-client";

const KEYS = {
  categories: ["categories"] as const,
  category: (categoryId: string | undefined) => ["GET_CATEGORY", categoryId] as const,
};

export function categoriesQuery(client: Client) {
  return queryOptions({ queryKey: KEYS.categories, queryFn: () => client.categories.get() });
}

export function getCategoryQuery({ client, categoryId }: { client: Client; categoryId: string | undefined }) {
  return queryOptions({
    queryKey: KEYS.category(categoryId),
    queryFn: () => client.categories.getOne(categoryId!),
    enabled: !!categoryId,
    staleTime: HOUR_MS,
  });
}

export function useCategories() {
  const { client } = useApiClient();
  return useQuery(categoriesQuery(client));
}

export function useGetCategory({ categoryId }: { categoryId: string | undefined }) {
  const { client } = useApiClient();
  return useQuery(getCategoryQuery({ client, categoryId }));
}

export function useLazyGetCategory() {
  const { client } = useApiClient();
  const queryClient = useQueryClient();
  return ({ categoryId }: { categoryId: string }) =>
    queryClient.fetchQuery({ ...getCategoryQuery({ client, categoryId }), ...ONE_OFF });
}
