// Pictures of web API records: a whole address as given, a relative path on
// the service's image host; shown through the page's picture cache.
import { getConfig } from "../lib/config";
import { useCachedImage } from "../lib/image-cache";

export function imageAddress(filePath: string | undefined): string | undefined {
  if (!filePath) return undefined;
  if (/^[a-z][a-z0-9+.-]*:/i.test(filePath) || filePath.startsWith("/")) return filePath;
  const host = getConfig().IMAGE_URL;
  return host ? `${host.replace(/\/+$/, "")}/${filePath.replace(/^\/+/, "")}` : filePath;
}

/** An <img> of a record's picture; nothing while the picture has no address yet. */
export function RecordImage({ filePath, alt, className }: { filePath: string | undefined; alt: string; className?: string }) {
  const src = useCachedImage(imageAddress(filePath));
  if (!src) return null;
  return <img src={src} alt={alt} className={className} />;
}
