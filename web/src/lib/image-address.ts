// The address of a web API record's picture: a whole address as given, a
// relative path on the service's image host.
import { getConfig } from "./config";

export function imageAddress(filePath: string | undefined | null): string | undefined {
  if (!filePath) return undefined;
  if (/^[a-z][a-z0-9+.-]*:/i.test(filePath) || filePath.startsWith("/")) return filePath;
  const host = getConfig().IMAGE_URL;
  return host ? `${host.replace(/\/+$/, "")}/${filePath.replace(/^\/+/, "")}` : filePath;
}
