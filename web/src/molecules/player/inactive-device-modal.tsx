import * as Dialog from "@radix-ui/react-dialog";
import { useEffect, useRef, useState } from "react";
import { useLocation } from "react-router";
import { Button } from "../../lib/ui";
import { useActiveZoneDevice } from "../../providers/connected-zone-state";
import { useDeviceStore } from "../../stores/device-store";
import { useGetZones } from "../../use-cases/zones";
import { useSelectedConnection, useSelectedZone } from "../screen-sources";

/** "phone", "tablet" or "device", from the web view's user agent. */
export function deviceKind(userAgent: string): "phone" | "tablet" | "device" {
  if (/iPad|Tablet|Android(?!.*Mobile)/i.test(userAgent)) return "tablet";
  if (/Mobi|iPhone|Android/i.test(userAgent)) return "phone";
  return "device";
}

/** Tells the user that another device of the zone plays, and lets this one take over. */
export function InactiveDeviceModal() {
  const { pathname } = useLocation();
  const zone = useSelectedZone();
  const zoneId = zone?.id ?? "";
  const connection = useSelectedConnection();
  const active = useActiveZoneDevice(zoneId);
  const home = useDeviceStore((state) => state.deviceData[zoneId]?.home);
  const zones = useGetZones().data ?? [];
  const [open, setOpen] = useState(false);
  const shown = useRef(false);

  useEffect(() => {
    shown.current = false;
  }, [zoneId]);

  useEffect(() => {
    if (pathname === "/zones") setOpen(false);
  }, [pathname]);

  const activeId = active?.device.deviceId;
  useEffect(() => {
    if (!zoneId || shown.current || pathname === "/zones") return;
    if (!activeId) {
      setOpen(false);
      shown.current = false;
    } else if (activeId !== home?.deviceId) {
      setOpen(true);
      shown.current = true;
    } else {
      setOpen(false);
      shown.current = false;
    }
  }, [activeId, pathname, zoneId, home?.deviceId]);

  const listen = () => {
    if (home && connection) connection.device.active(home.deviceId);
    setOpen(false);
  };

  return (
    <Dialog.Root open={open} onOpenChange={setOpen}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-[1000] bg-black/70" />
        <Dialog.Content
          onOpenAutoFocus={(event) => event.preventDefault()}
          aria-describedby={undefined}
          className="fixed left-1/2 top-1/2 z-[1000] flex w-[90%] max-w-md -translate-x-1/2 -translate-y-1/2 flex-col items-center gap-6 rounded-lg bg-brand-background-primary p-8 text-center text-white shadow-lg"
        >
          <div className="flex flex-col items-center gap-1">
            <p className="text-sm text-brand-text-secondary">
              {zones.length > 1 ? `${zone?.name ?? ""} is streaming from` : "You are listening on"}
            </p>
            <Dialog.Title className="text-3xl font-semibold">{active?.device.name || "another device"}</Dialog.Title>
          </div>
          <div className="flex w-full flex-col gap-3">
            <Button onClick={() => setOpen(false)}>Continue</Button>
            <Button variant="outline" className="bg-transparent text-white hover:bg-white/10" onClick={listen}>
              {`Listen on this ${deviceKind(navigator.userAgent)}`}
            </Button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
