import * as PopoverPrimitive from "@radix-ui/react-popover";
import { MapPin, MonitorSmartphone, Volume2 } from "lucide-react";
import type { ReactNode } from "react";
import { Link } from "react-router";
import { PlayStatus, type Zone, type ZoneClientSnapshot } from "../../../sdk";
import { cn } from "../../lib/cn";
import { SpinnerIcon } from "../../lib/icons";
import { MODAL_IDS, useModal } from "../../lib/modal";
import { toast } from "../../lib/toast-state";
import { Popover } from "../../lib/ui";
import { useNetworkStore } from "../../stores/network-store";
import { useGetZone, useGetZones } from "../../use-cases/zones";
import { useHeightProperty, ZONE_BANNER_HEIGHT } from "../bottom-inset";
import { useZoneClientState, useZoneDevices } from "../../providers/connected-zone-state";
import { useSelectedConnection, useSelectedPlayerState, useZoneStoreRecord, useSelectedZone, useZoneStoreState } from "../screen-sources";

export const useZoneSelectorModal = () => useModal(MODAL_IDS.zoneSelector);

const selectPlayStatus = (state: ZoneClientSnapshot) => state.zoneState.playStatus;

function ZoneRow({ zone, selected }: { zone: Zone; selected: boolean }) {
  const zoneStore = useZoneStoreRecord();
  const modal = useZoneSelectorModal();
  const deviceCount = useZoneDevices(zone.id).length;
  const playing = useZoneClientState(useSelectedConnection()?.state, selectPlayStatus) === PlayStatus.PLAYING;
  return (
    <li>
      <button
        type="button"
        data-testid="zone-selector-row"
        onClick={() => {
          zoneStore.changeZone(zone);
          toast({ title: `Zone changed to ${zone.name}`, variant: "success" });
          modal.close();
        }}
        className={cn(
          "flex min-h-16 w-full cursor-pointer items-center justify-between gap-3 rounded-md p-4 text-left text-white",
          selected
            ? "bg-brand-background-secondary hover:bg-brand-background-secondary-hover"
            : "bg-brand-background-quaternary hover:bg-brand-background-quaternary-hover",
        )}
      >
        <span className="flex min-w-0 flex-col">
          <span className="flex items-center gap-2">
            <span className="truncate text-lg">{zone.name}</span>
            {selected && (
              <span className="flex items-center gap-1 text-sm" title="Devices">
                <MonitorSmartphone className="size-[18px]" />
                {deviceCount}
              </span>
            )}
          </span>
          {selected && <span className="text-xs">You're here!</span>}
        </span>
        {selected && playing && (
          <span className="flex items-center gap-1 text-sm">
            Playing
            <Volume2 className="size-[18px]" />
          </span>
        )}
      </button>
    </li>
  );
}

export function ZoneNotFoundMessage() {
  const isOnline = useNetworkStore((state) => state.isOnline);
  if (!isOnline) return null;
  return (
    <div className="flex flex-col gap-1">
      <p className="text-sm">Don't see your zone?</p>
      <Link to="/zones" className="font-semibold text-brand-success-primary hover:text-white">
        Add a new zone
      </Link>
    </div>
  );
}

export function ZoneListState({ loading, empty, children }: { loading: boolean; empty: boolean; children: ReactNode }) {
  if (loading && empty) {
    return (
      <div role="status" className="flex items-center gap-2">
        <SpinnerIcon className="size-5" />
        Loading
      </div>
    );
  }
  if (empty) return <p>There are no Zones available for display</p>;
  return <>{children}</>;
}

function Root({ children }: { children: ReactNode }) {
  const modal = useZoneSelectorModal();
  const selected = useSelectedZone();
  const { data: zones = [], isLoading } = useGetZones();
  return (
    <Popover.Root open={modal.isOpen} onOpenChange={(open) => (open ? modal.open() : modal.close())}>
      {children}
      <Popover.Content
        sideOffset={0}
        className="mb-8 w-screen gap-4 rounded-none p-4 sm:mb-5 sm:mr-4 sm:w-[28rem]"
        data-testid="zone-selector"
      >
        <Popover.Header.Root>
          <div className="flex items-center gap-2">
            <MapPin className="size-5" />
            <Popover.Header.Title>Zones</Popover.Header.Title>
          </div>
          <Popover.CloseButton />
        </Popover.Header.Root>
        <ZoneListState loading={isLoading} empty={zones.length === 0}>
          <ul className="flex max-h-[20rem] flex-col gap-2 overflow-y-auto">
            {zones.map((zone) => (
              <ZoneRow key={zone.id} zone={zone} selected={zone.id === selected?.id} />
            ))}
          </ul>
        </ZoneListState>
        <ZoneNotFoundMessage />
      </Popover.Content>
    </Popover.Root>
  );
}

function Trigger() {
  const selected = useSelectedZone();
  const modal = useZoneSelectorModal();
  return (
    <PopoverPrimitive.Anchor asChild>
      <button
        type="button"
        data-testid="zone-selector-trigger"
        onClick={() => modal.toggle()}
        className="flex shrink-0 cursor-pointer items-center gap-2 text-sm text-white"
      >
        <MapPin className="size-3 sm:size-[18px]" />
        <span className="font-semibold underline sm:no-underline">{selected?.name ?? ""}</span>
        <span className="hidden underline sm:inline">Change zone</span>
      </button>
    </PopoverPrimitive.Anchor>
  );
}

function Banner() {
  const modal = useZoneSelectorModal();
  const status = useSelectedPlayerState()?.status;
  const measure = useHeightProperty(ZONE_BANNER_HEIGHT);
  if (status !== PlayStatus.STOPPED) return null;
  return (
    <div
      ref={measure}
      data-testid="zone-banner"
      className="fixed inset-x-0 bottom-0 z-50 flex items-center justify-between border-t-[0.5px] border-brand-border-tertiary bg-brand-background-senary p-4 text-white sm:hidden"
    >
      <span className="text-sm font-semibold">You're here!</span>
      <button type="button" className="flex cursor-pointer items-center gap-2" onClick={() => modal.toggle()}>
        <MapPin className="size-[18px]" />
        <span className="text-lg font-semibold">Room</span>
        <span className="text-sm underline">Change zone</span>
      </button>
    </div>
  );
}

function SidebarTrigger() {
  const selectedId = useZoneStoreState((state) => state.selected?.id);
  const zone = useGetZone(selectedId).data;
  const isOnline = useNetworkStore((state) => state.isOnline);
  const modal = useZoneSelectorModal();
  if (!isOnline) return null;
  return (
    <div data-testid="zone-sidebar-trigger" className="hidden flex-col gap-1 text-white md:flex">
      <span className="text-xs">You're here!</span>
      <span className="flex items-center gap-2">
        <MapPin className="size-[18px] shrink-0" />
        <span className="max-w-[8rem] truncate text-lg font-semibold">{zone?.name ?? ""}</span>
      </span>
      <button type="button" className="cursor-pointer text-left text-sm underline" onClick={() => modal.open()}>
        Change zone
      </button>
    </div>
  );
}

export const ZoneSelector = { Root, Trigger, Banner, SidebarTrigger, useZoneSelectorModal };
