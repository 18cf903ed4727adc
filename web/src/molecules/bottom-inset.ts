// The bars fixed along the window's bottom edge (the player bar, the zone
// banner of narrow windows) publish their heights as custom properties on
// the document root, so the frame can keep its content clear of them.
import { useCallback, useRef } from "react";

export const PLAYER_BAR_HEIGHT = "--player-bar-height";
export const ZONE_BANNER_HEIGHT = "--zone-banner-height";

/**
 * A ref for the element whose rendered height becomes `property` on the
 * document root; the property is removed when the element goes away.
 */
export function useHeightProperty(property: string): (node: HTMLElement | null) => void {
  const observer = useRef<ResizeObserver | undefined>(undefined);
  return useCallback(
    (node: HTMLElement | null) => {
      observer.current?.disconnect();
      observer.current = undefined;
      const root = document.documentElement.style;
      if (!node) {
        root.removeProperty(property);
        return;
      }
      const write = () => root.setProperty(property, `${node.getBoundingClientRect().height}px`);
      write();
      if (typeof ResizeObserver === "undefined") return;
      observer.current = new ResizeObserver(write);
      observer.current.observe(node);
    },
    [property],
  );
}
