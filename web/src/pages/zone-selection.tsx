import { MapPin } from "lucide-react";
import { Link, useNavigate } from "react-router";
import { CaretIcon } from "../lib/icons";
import { useZoneStoreRecord } from "../molecules/screen-sources";
import { ZoneListState } from "../molecules/zones/zone-selector";
import { useGetCurrentUser } from "../use-cases/user";
import { useGetZones } from "../use-cases/zones";

export function ZonesList() {
  const { data: zones = [], isLoading } = useGetZones();
  const zoneStore = useZoneStoreRecord();
  const navigate = useNavigate();
  return (
    <div className="flex max-h-[400px] flex-col gap-2 overflow-y-auto rounded-2xl bg-brand-background-primary p-4">
      <ZoneListState loading={isLoading} empty={zones.length === 0}>
        {zones.map((zone) => (
          <button
            key={zone.id}
            type="button"
            data-testid="zone-selection-row"
            onClick={() => {
              zoneStore.changeZone(zone);
              navigate("/");
            }}
            className="flex h-14 w-full shrink-0 cursor-pointer items-center gap-3 rounded-pill bg-brand-background-quintenary px-5 text-left text-white hover:bg-brand-background-quintenary-hover"
          >
            <MapPin className="size-5 shrink-0" />
            <span className="flex-1 truncate">{zone.name}</span>
            <CaretIcon variant="right" />
          </button>
        ))}
      </ZoneListState>
    </div>
  );
}

/** "/zones/selection": the first screen after sign-in, without the frame. */
export function ZoneSelection() {
  const user = useGetCurrentUser().data;
  return (
    <div className="flex min-h-screen items-center justify-center bg-brand-background-quaternary p-4 text-white">
      <div className="flex w-full max-w-[32rem] flex-col gap-6">
        <h1 className="text-[2rem] font-semibold">{`Welcome ${user?.firstName ?? ""}!`}</h1>
        <p className="text-2xl">Choose the zone you'd like to play music in.</p>
        <ZonesList />
        <Link
          to="/zones"
          className="flex h-14 w-full items-center justify-between rounded-pill bg-brand-background-senary px-5 font-semibold text-white"
        >
          Manage your zones
          <CaretIcon variant="right" />
        </Link>
      </div>
    </div>
  );
}
