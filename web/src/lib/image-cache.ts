// Copies of downloaded playlists' pictures in the web view's Cache Storage,
// so that they show while offline.
import { useEffect, useRef, useState } from "react";

export const IMAGE_CACHE_NAME = "quorvalune-images-v1";

export type CacheImageResult = "cached" | "fetched" | "failed";

/** Stores the picture at `url`; a failure to open or read the cache itself is thrown. */
export async function cacheImage(url: string, { forceUpdate = false }: { forceUpdate?: boolean } = {}): Promise<CacheImageResult> {
  const cache = await caches.open(IMAGE_CACHE_NAME);
  if (!forceUpdate && (await cache.match(url))) return "cached";
  let response: Response;
  try {
    response = await fetch(url, { cache: "no-store" });
  } catch {
    return "failed";
  }
  if (response.status < 200 || response.status > 299) return "failed";
  await cache.put(url, response.clone());
  return "fetched";
}

/** A new object URL for the stored picture, or undefined when none is stored. */
export async function getCachedImageUrl(url: string): Promise<string | undefined> {
  const cache = await caches.open(IMAGE_CACHE_NAME);
  const response = await cache.match(url);
  if (!response) return undefined;
  return URL.createObjectURL(await response.blob());
}

/**
 * The address a screen shows for a picture: the cached copy when there is
 * one, else the path itself. The object URL made for a shown copy is
 * released when the path changes or the screen goes away.
 */
export function useCachedImage(path?: string): string {
  const [src, setSrc] = useState("");
  const made = useRef<string | undefined>(undefined);
  useEffect(() => {
    if (!path) return;
    let live = true;
    getCachedImageUrl(path)
      .then((local) => local ?? path)
      .catch(() => path)
      .then((next) => {
        if (!live) {
          if (next !== path) URL.revokeObjectURL(next);
          return;
        }
        if (made.current) URL.revokeObjectURL(made.current);
        made.current = next !== path ? next : undefined;
        setSrc(next);
      });
    return () => {
      live = false;
    };
  }, [path]);
  useEffect(
    () => () => {
      if (made.current) URL.revokeObjectURL(made.current);
    },
    [],
  );
  return src;
}
