import { Item, CreateForm } from "../molecules/zones/zone-items";
import { ZoneListState } from "../molecules/zones/zone-selector";
import { useGetZones } from "../use-cases/zones";

/** "/zones": the account's zones with rename, delete and create. */
export function ZonesPage() {
  const { data: zones = [], isLoading } = useGetZones();
  return (
    <div className="flex flex-col gap-6 bg-brand-background-primary p-4 pb-64 text-white md:px-16 md:pt-28">
      <h1 className="text-[4rem] font-semibold leading-tight">Zones</h1>
      <p>
        A zone is a specific space in your spa that you want to stream music in. This could be a Treatment Room,
        Reception or a space for Mobile Treatments. Name your zones to make them easily identifiable.
      </p>
      <ZoneListState loading={isLoading} empty={zones.length === 0}>
        <ul className="flex flex-col gap-6">
          {zones.map((zone) => (
            <li key={zone.id}>
              <Item zone={zone} canDelete={zones.length > 1} />
            </li>
          ))}
        </ul>
      </ZoneListState>
      <CreateForm />
    </div>
  );
}
