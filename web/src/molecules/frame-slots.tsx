// The parts of the frame that the player and zone screens provide. Each is
// empty until its screen fills it in.
import type { ReactNode } from "react";

const Pass = ({ children }: { children?: ReactNode }) => <>{children}</>;
const Nothing = () => null;

export const frameSlots = {
  /** The back-end provider around the connected-zone composition. */
  BackendProvider: Pass,
  /** The zone selector's root. */
  ZoneSelectorRoot: Pass,
  /** The zone selector's trigger in the expanded desktop sidebar. */
  ZoneSidebarTrigger: Nothing,
  /** The zone banner at the bottom on narrow windows. */
  ZoneBanner: Nothing,
  PlayerBar: Nothing,
  InactiveDeviceModal: Nothing,
};
