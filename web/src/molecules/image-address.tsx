// Pictures of web API records, shown through the page's picture cache.
import { imageAddress } from "../lib/image-address";
import { useCachedImage } from "../lib/image-cache";

export { imageAddress };

/** An <img> of a record's picture; nothing while the picture has no address yet. */
export function RecordImage({ filePath, alt, className }: { filePath: string | undefined; alt: string; className?: string }) {
  const src = useCachedImage(imageAddress(filePath));
  if (!src) return null;
  return <img src={src} alt={alt} className={className} />;
}
