import { Monitor, SlidersHorizontal, Speaker } from "lucide-react";
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { useStore } from "zustand";
import { cn } from "../../lib/cn";
import { CaretIcon, CheckIcon, CloseIcon } from "../../lib/icons";
import { MODAL_IDS, useModal } from "../../lib/modal";
import { BaseButton, Popover } from "../../lib/ui";
import { DeviceSelectorProvider, useDeviceSelector } from "../../providers/device-selector-provider";
import { useActiveZoneDevice, useZoneDevices } from "../../providers/connected-zone-state";
import { useDeviceStore, type StoredDevice } from "../../stores/device-store";
import { useNetworkStore } from "../../stores/network-store";
import { useSettingsStore } from "../../stores/settings-store";
import { useSelectedConnection, useSelectedZoneId, useSpeakerBackend, useSpeakerData, type SpeakerView } from "../screen-sources";
import { MuteButton, VolumeSlider } from "../player/volume";
import { reportFailure } from "../report-failure";
import { ChannelItem } from "./channel-item";
import { deviceStatus, DeviceStatus, lastOnline, orderDevices, sortSpeakers } from "./device-logic";

export const useDeviceSelectorModal = () => useModal(MODAL_IDS.deviceSelector);


const STATUS_TEXT: Record<DeviceStatus, ReactNode> = {
  [DeviceStatus.CONNECTED]: <span className="text-xs font-semibold text-brand-success-primary">Connected</span>,
  [DeviceStatus.CONNECTED_OFFLINE]: null,
  [DeviceStatus.ONLINE]: null,
  [DeviceStatus.OFFLINE]: <span className="text-xs font-semibold text-brand-danger-primary">Offline</span>,
};

const STATUS_LOOK: Record<DeviceStatus, string> = {
  [DeviceStatus.CONNECTED]: "bg-brand-background-secondary",
  [DeviceStatus.CONNECTED_OFFLINE]: "bg-brand-background-secondary",
  [DeviceStatus.ONLINE]: "bg-brand-background-quaternary",
  [DeviceStatus.OFFLINE]: "bg-[#171b21]",
};

function ConfirmMessage({ onConfirm, onDeny }: { onConfirm(): void; onDeny(): void }) {
  return (
    <div role="alertdialog" className="absolute inset-0 z-10 flex items-center justify-between gap-3 rounded-md bg-brand-background-quintenary px-3">
      <button type="button" aria-label="No" className="cursor-pointer" onClick={onDeny}>
        <CloseIcon variant="fill" schema="red" className="size-7" />
      </button>
      <div className="text-center">
        <p className="font-semibold">Are you sure?</p>
        <p className="text-xs">This will stop the music on the other device</p>
      </div>
      <button type="button" aria-label="Yes" className="cursor-pointer" onClick={onConfirm}>
        <CheckIcon className="size-7 text-brand-success-primary" />
      </button>
    </div>
  );
}

function DeviceRow({ device, homeId }: { device: StoredDevice; homeId?: string }) {
  const connection = useSelectedConnection();
  const advancedMode = useStore(useSettingsStore, (state) => state.advancedMode);
  const isOnline = useNetworkStore((state) => state.isOnline);
  const { setOpenSpeakers } = useDeviceSelector();
  const [confirming, setConfirming] = useState(false);
  const status = deviceStatus(device, Date.now());
  const isHome = device.deviceId === homeId;
  const selectable = isHome && !device.isActive;
  const speakersButton = isHome && advancedMode && (status === DeviceStatus.CONNECTED || (!isOnline && device.isActive));
  let detail: ReactNode = null;
  if (selectable) detail = "Click here to listen on this device";
  else if (device.activeAt && !device.isActive) detail = lastOnline(device.activeAt);
  return (
    <li className="flex items-stretch gap-2" data-testid="device-row" data-status={status}>
      <div className="relative flex-1">
        <div
          role={selectable ? "button" : undefined}
          tabIndex={selectable ? 0 : undefined}
          onClick={selectable ? () => setConfirming(true) : undefined}
          onKeyDown={
            selectable
              ? (event) => {
                  if (event.key !== "Enter" && event.key !== " ") return;
                  event.preventDefault();
                  setConfirming(true);
                }
              : undefined
          }
          className={cn(
            "flex items-center gap-3 rounded-md p-3",
            STATUS_LOOK[status],
            selectable ? "cursor-pointer hover:brightness-125" : "cursor-default",
            confirming && "opacity-0",
          )}
        >
          <Monitor className="size-6 shrink-0" />
          <div className="min-w-0">
            {STATUS_TEXT[status]}
            <p className="truncate font-semibold">
              {device.name}
              {isHome ? " (This device)" : ""}
            </p>
            {detail && <p className="text-xs text-brand-text-secondary">{detail}</p>}
          </div>
        </div>
        {confirming && (
          <ConfirmMessage
            onDeny={() => setConfirming(false)}
            onConfirm={() => {
              setConfirming(false);
              connection?.device.active(device.deviceId);
            }}
          />
        )}
      </div>
      {speakersButton && (
        <BaseButton
          variant="icon"
          className="flex-col gap-1 bg-brand-background-quaternary px-3 text-xs hover:bg-brand-background-quaternary-hover"
          onClick={() => setOpenSpeakers(true)}
        >
          <Speaker className="size-5" />
          Speakers
        </BaseButton>
      )}
    </li>
  );
}

function DevicesLevel({ zoneId }: { zoneId: string }) {
  const devices = useZoneDevices(zoneId);
  const homeId = useDeviceStore((state) => state.deviceData[zoneId]?.home?.deviceId);
  const connection = useSelectedConnection();
  const ordered = useMemo(() => orderDevices(devices ?? [], homeId), [devices, homeId, connection]);
  return (
    <ul className="flex flex-col gap-2">
      {ordered.map((device) => (
        <DeviceRow key={device.deviceId} device={device} homeId={homeId} />
      ))}
    </ul>
  );
}

function ThisDeviceCard({ name }: { name: string }) {
  return (
    <div className="flex items-center gap-3 rounded-md bg-brand-background-secondary p-3">
      <Monitor className="size-6" />
      <span className="font-semibold">{`${name} (This device)`}</span>
    </div>
  );
}

function SpeakerRow({ speaker }: { speaker: SpeakerView }) {
  const backend = useSpeakerBackend();
  const { channels } = useSpeakerData();
  const { setOpenSpeakerId, setOpenChannels } = useDeviceSelector();
  const setVolume = (volume: number) =>
    backend.setSpeakerVolume(speaker, volume).catch((error) => reportFailure("Failed to set speaker volume", error));
  return (
    <li data-testid="speaker-row" className="flex flex-col gap-2 rounded-md bg-brand-background-quaternary p-3">
      <p className="break-words font-semibold">{speaker.device.device_name}</p>
      <div className="flex items-center gap-3">
        <MuteButton muted={!(speaker.volume > 0)} onChange={setVolume} />
        <VolumeSlider label={`${speaker.device.device_name} volume`} value={speaker.volume} onChange={setVolume} className="flex-1" />
        {channels[speaker.device.id] && (
          <BaseButton
            variant="icon"
            className="gap-1 text-sm hover:bg-brand-background-quaternary-hover"
            onClick={() => {
              setOpenSpeakerId(speaker.device.id);
              setOpenChannels(true);
            }}
          >
            <SlidersHorizontal className="size-4" />
            Channels
          </BaseButton>
        )}
      </div>
    </li>
  );
}

function SpeakersLevel({ activeName }: { activeName: string }) {
  const { speakers } = useSpeakerData();
  const sorted = useMemo(() => sortSpeakers(Object.values(speakers)), [speakers]);
  return (
    <div className="flex flex-col gap-3">
      <ThisDeviceCard name={activeName} />
      <p className="text-sm">You can play music from multiple zones on this device using speakers and their channels.</p>
      <p className="text-sm">If you adjust the speaker volume, all channels will also be adjusted accordingly</p>
      <ul className="flex flex-col gap-2">
        {sorted.map((speaker) => (
          <SpeakerRow key={speaker.device.id} speaker={speaker} />
        ))}
      </ul>
    </div>
  );
}

function ChannelsLevel({ activeName }: { activeName: string }) {
  const { openSpeakerId } = useDeviceSelector();
  const { speakers, channels } = useSpeakerData();
  const speaker = openSpeakerId ? speakers[openSpeakerId] : undefined;
  if (!speaker) return null;
  return (
    <div className="flex flex-col gap-3">
      <ThisDeviceCard name={activeName} />
      <div className="flex items-center gap-3 rounded-md bg-brand-background-quaternary p-3">
        <Speaker className="size-5" />
        <span className="font-semibold">{speaker.device.device_name}</span>
      </div>
      <ul className="flex flex-col gap-2">
        {(channels[speaker.device.id] ?? []).map((channel) => (
          <ChannelItem key={channel.index} speaker={speaker} channel={channel} />
        ))}
      </ul>
    </div>
  );
}

function Trigger({ zoneId }: { zoneId: string }) {
  const advancedMode = useStore(useSettingsStore, (state) => state.advancedMode);
  const active = useActiveZoneDevice(zoneId);
  const homeId = useDeviceStore((state) => state.deviceData[zoneId]?.home?.deviceId);
  const thisActive = !!active && active.device.deviceId === homeId;
  const shown = advancedMode || (!!active && !thisActive);
  if (!shown) return <span data-testid="device-selector-trigger" />;
  return (
    <Popover.Trigger asChild>
      <button type="button" data-testid="device-selector-trigger" className="flex min-w-0 cursor-pointer items-center gap-2 text-sm text-white">
        <Monitor className="size-4 shrink-0" />
        <span className="hidden shrink-0 sm:inline">Listening on</span>
        <span className="truncate font-semibold underline">
          {active?.device.name ?? ""}
          {thisActive ? " (This device)" : ""}
        </span>
      </button>
    </Popover.Trigger>
  );
}

function Selector() {
  const zoneId = useSelectedZoneId();
  const modal = useDeviceSelectorModal();
  const nav = useDeviceSelector();
  const { channels, speakers } = useSpeakerData();
  const devices = useZoneDevices(zoneId);
  const active = useActiveZoneDevice(zoneId);
  const advancedMode = useStore(useSettingsStore, (state) => state.advancedMode);
  const homeId = useDeviceStore((state) => state.deviceData[zoneId]?.home?.deviceId);
  const canOpen = advancedMode || (!!active && active.device.deviceId !== homeId);

  // A speaker that went away takes its channels level with it.
  useEffect(() => {
    if (nav.openSpeakers && nav.openSpeakerId && !(nav.openSpeakerId in channels)) {
      nav.setOpenChannels(false);
      nav.setOpenSpeakerId(undefined);
    }
    if (nav.openChannels && nav.openSpeakerId && !speakers[nav.openSpeakerId]) nav.setOpenChannels(false);
  }, [channels, speakers, nav.openSpeakers, nav.openChannels, nav.openSpeakerId]);

  // A popover that can no longer be shown (this device took over in simple
  // mode) is closed too, so that it does not come back by itself later.
  useEffect(() => {
    if (!canOpen && modal.isOpen) {
      modal.close();
      nav.resetStates();
    }
  }, [canOpen, modal, nav]);

  const setOpen = (open: boolean) => {
    if (open && canOpen) modal.open();
    else {
      modal.close();
      nav.resetStates();
    }
  };

  const title = !nav.openSpeakers ? "Devices" : !nav.openChannels ? "Speakers" : "Channels";
  const back = nav.openChannels ? () => nav.setOpenChannels(false) : nav.openSpeakers ? () => nav.setOpenSpeakers(false) : undefined;
  const activeName = active?.device.name ?? "";
  let body: ReactNode;
  if (!devices || devices.length === 0) body = <p>There are no Devices available for display</p>;
  else if (!nav.openSpeakers) body = <DevicesLevel zoneId={zoneId} />;
  else if (!active) body = null;
  else if (!nav.openChannels) body = <SpeakersLevel activeName={activeName} />;
  else body = <ChannelsLevel activeName={activeName} />;

  return (
    <Popover.Root open={modal.isOpen && canOpen} onOpenChange={setOpen}>
      <Trigger zoneId={zoneId} />
      <Popover.Content
        side="top"
        align="start"
        className="w-screen gap-4 rounded-none p-4 sm:w-[28rem]"
        data-testid="device-selector"
      >
        <Popover.Header.Root>
          <div className="flex items-center gap-2">
            {back && (
              <button type="button" aria-label="Back" className="cursor-pointer" onClick={back}>
                <CaretIcon variant="left" />
              </button>
            )}
            <Popover.Header.Title>{title}</Popover.Header.Title>
          </div>
          <Popover.CloseButton />
        </Popover.Header.Root>
        <div className="flex max-h-[24rem] flex-col overflow-y-auto sm:min-w-[26rem]">{body}</div>
      </Popover.Content>
    </Popover.Root>
  );
}

/** The speaker selector of the player bar's status row. */
export function DeviceSelector() {
  return (
    <DeviceSelectorProvider>
      <Selector />
    </DeviceSelectorProvider>
  );
}
