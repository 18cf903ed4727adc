// Which panels of the speaker selector are open.
import { createContext, useContext, useMemo, useState, type ReactNode } from "react";

export interface DeviceSelectorState<Speaker = unknown> {
  openSpeakerId?: string;
  setOpenSpeakerId(id?: string): void;
  openSpeakers: boolean;
  setOpenSpeakers(open: boolean): void;
  openChannels: boolean;
  setOpenChannels(open: boolean): void;
  currentSpeaker?: Speaker;
  setCurrentSpeaker(speaker?: Speaker): void;
  resetStates(): void;
}

const DeviceSelectorContext = createContext<DeviceSelectorState | undefined>(undefined);

export function DeviceSelectorProvider({ children }: { children: ReactNode }) {
  const [openSpeakerId, setOpenSpeakerId] = useState<string>();
  const [openSpeakers, setOpenSpeakers] = useState(false);
  const [openChannels, setOpenChannels] = useState(false);
  const [currentSpeaker, setCurrentSpeaker] = useState<unknown>();
  const value = useMemo(
    () => ({
      openSpeakerId,
      setOpenSpeakerId,
      openSpeakers,
      setOpenSpeakers,
      openChannels,
      setOpenChannels,
      currentSpeaker,
      setCurrentSpeaker,
      resetStates: () => {
        setOpenSpeakers(false);
        setOpenChannels(false);
      },
    }),
    [openSpeakerId, openSpeakers, openChannels, currentSpeaker],
  );
  return <DeviceSelectorContext.Provider value={value}>{children}</DeviceSelectorContext.Provider>;
}

export function useDeviceSelector(): DeviceSelectorState {
  const value = useContext(DeviceSelectorContext);
  if (!value) throw new Error("You must use useDeviceSelector inside DeviceSelectorProvider");
  return value;
}
