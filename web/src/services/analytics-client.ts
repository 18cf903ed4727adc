// The analytics client, loaded on first use from the page's own files with
// its plug-ins bundled. Destinations that would load their code at run time
// are not loaded.
import type { AnalyticsClient } from "./analytics-types";

export async function loadAnalyticsClient(settings: {
  writeKey: string;
  dataPlaneUrl: string;
  configUrl: string;
}): Promise<AnalyticsClient> {
  const { RudderAnalytics } = await import("@rudderstack/analytics-js/bundled");
  const client = new RudderAnalytics();
  client.load(settings.writeKey, settings.dataPlaneUrl, {
    configUrl: settings.configUrl,
    storage: { type: "localStorage", encryption: { version: "v3" }, migrate: true },
    plugins: ["StorageEncryption", "StorageMigrator", "XhrQueue"],
    loadIntegration: false,
  } as never);
  return {
    getAnonymousId: () => client.getAnonymousId(),
    identify: (id, traits, context) => client.identify(id, traits as never, { context } as never),
    group: (id, traits, context) => client.group(id, traits as never, { context } as never),
    page: (properties, context) => client.page(properties as never, { context } as never),
    track: (event, properties, context) => client.track(event, properties as never, { context } as never),
  };
}
