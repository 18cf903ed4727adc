// The account's zones: the list query with its stored fallback, the zone
// cache, and the create, edit and delete mutations with optimistic updates.
import { queryOptions, useMutation, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import type { Client, Zone } from "../../sdk";
import { useApiClient, type ZoneListFallback } from "./api-client-context";

export const ZONE_KEYS = { zones: (accountId: string | undefined) => ["GET_ZONES", accountId] as const };

// ---------------------------------------------------------------- input rules

export interface ZoneNameInput {
  name?: string;
}

function nameProblem(name: string | undefined): string | undefined {
  if (!name) return "Name is required";
  if (name.length < 4) return "Name must be at least 4 characters long";
  if (name.length > 100) return "Name must be at most 100 characters long";
  return undefined;
}

/** The first broken rule's message for a zone form, or nothing. */
export function validateCreateZone(input: ZoneNameInput): string | undefined {
  return nameProblem(input.name);
}

export function validateEditZone(input: ZoneNameInput & { zoneId?: string }): string | undefined {
  return nameProblem(input.name) ?? (input.zoneId ? undefined : "Zone ID is required");
}

/** A zone is deleted by its id; a name that breaks today's length rule does not keep it alive. */
export function validateDeleteZone(input: { id?: string; name?: string }): string | undefined {
  return input.id ? undefined : "ID is required";
}

// ---------------------------------------------------------------- the list

/** The account's zones; the last list fetched when the service cannot be reached. */
export async function fetchZones(
  client: Client,
  accountId: string | undefined,
  zoneList?: ZoneListFallback,
): Promise<Zone[]> {
  if (!accountId) return [];
  try {
    const answer = await client.accounts.getZones(accountId);
    if (!answer?.zones) return [];
    zoneList?.setZones(answer.zones);
    return answer.zones;
  } catch (error) {
    console.error("Could not fetch the zone list; showing the stored one", error);
    return zoneList?.getZones() ?? [];
  }
}

export function zonesQuery(client: Client, accountId: string | undefined, zoneList?: ZoneListFallback) {
  return queryOptions({
    queryKey: ZONE_KEYS.zones(accountId),
    queryFn: () => fetchZones(client, accountId, zoneList),
    enabled: !!accountId,
  });
}

export function useGetZones() {
  const { client, accountId, zoneList } = useApiClient();
  return useQuery(zonesQuery(client, accountId, zoneList));
}

export function useGetZone(zoneId: string | undefined) {
  const { client, accountId, zoneList } = useApiClient();
  return useQuery({
    ...zonesQuery(client, accountId, zoneList),
    select: (zones) => zones.find((zone) => zone.id === zoneId),
  });
}

export function makeZonesCache(queryClient: QueryClient, accountId: string | undefined) {
  const key = ZONE_KEYS.zones(accountId);
  const setZones = async (change: (zones: Zone[]) => Zone[]) => {
    await queryClient.cancelQueries({ queryKey: key });
    queryClient.setQueryData<Zone[]>(key, (zones) => change(zones ?? []));
  };
  return {
    KEYS: ZONE_KEYS,
    getZones: () => queryClient.getQueryData<Zone[]>(key),
    setZones,
    addZone: (zone: Zone) => setZones((zones) => [...zones, zone]),
    editZone: (zone: Zone) =>
      setZones((zones) => zones.map((z) => (z.id === zone.id ? { name: zone.name, id: zone.id } : z))),
    deleteZone: (zone: Pick<Zone, "id">) => setZones((zones) => zones.filter((z) => z.id !== zone.id)),
    invalidate: () => queryClient.invalidateQueries({ queryKey: key }),
  };
}

export function useZonesCache() {
  const { accountId } = useApiClient();
  return makeZonesCache(useQueryClient(), accountId);
}

// ---------------------------------------------------------------- mutations

function useZoneMutation<I, R>(
  request: (client: Client, accountId: string, input: I) => Promise<R>,
  optimistic: (cache: ReturnType<typeof makeZonesCache>, input: I) => Promise<void>,
) {
  const { client, accountId } = useApiClient();
  const queryClient = useQueryClient();
  const cache = makeZonesCache(queryClient, accountId);
  const mutation = useMutation({
    mutationFn: (input: I) => request(client, accountId ?? "", input),
    onMutate: async (input: I) => {
      const snapshot = cache.getZones();
      await optimistic(cache, input);
      return { snapshot };
    },
    onError: (_error, _input, context) => {
      queryClient.setQueryData(ZONE_KEYS.zones(accountId), context?.snapshot);
    },
    onSettled: () => cache.invalidate(),
  });
  return { execute: mutation.mutateAsync, status: mutation.status };
}

export function useCreateZone() {
  return useZoneMutation(
    (client, accountId, input: { name: string }) => client.accounts.createZone(accountId, { name: input.name }),
    (cache, input) => cache.addZone({ name: input.name, id: String(Date.now()) }),
  );
}

export function useEditZone() {
  return useZoneMutation(
    (client, accountId, input: { name: string; zoneId: string; userId?: string }) =>
      client.accounts.updateZone(accountId, input.zoneId, { name: input.name }),
    (cache, input) => cache.editZone({ id: input.zoneId, name: input.name }),
  );
}

export function useDeleteZone() {
  return useZoneMutation(
    async (client, accountId, zone: { id: string; name: string }) => {
      const problem = validateDeleteZone(zone);
      if (problem) throw new Error(problem);
      return client.accounts.deleteZone(accountId, zone.id);
    },
    (cache, zone) => cache.deleteZone(zone),
  );
}
