// The zone choice after sign-in: the account's zones; choosing one opens home.
import { useNavigate } from "react-router";
import { cn } from "../lib/cn";
import { Loading } from "../lib/ui";
import { useZoneContext } from "../molecules/zone-provider";
import { useGetZones } from "../use-cases/zones";

export function ZoneSelectionPage() {
  const { data: zones, isPending } = useGetZones();
  const zoneStore = useZoneContext();
  const selectedId = zoneStore.state((s) => s.selected?.id);
  const navigate = useNavigate();
  if (isPending) return <Loading />;
  return (
    <div className="flex min-h-screen flex-col items-center gap-8 bg-brand-background-primary px-6 py-16 text-white">
      <img src="/assets/quorvalune.svg" alt="Quorvalune logo" className="h-7" />
      <h1 className="text-2xl font-semibold">Select a zone</h1>
      <ul className="flex w-full max-w-md flex-col gap-3" aria-label="Zones">
        {(zones ?? []).map((zone) => (
          <li key={zone.id}>
            <button
              type="button"
              className={cn(
                "w-full cursor-pointer rounded-md p-4 text-left text-lg hover:bg-brand-background-quintenary-hover",
                zone.id === selectedId ? "bg-brand-background-secondary" : "bg-brand-background-quintenary",
              )}
              onClick={() => {
                zoneStore.changeZone(zone);
                navigate("/");
              }}
            >
              {zone.name}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
