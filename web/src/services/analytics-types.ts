/** What an analytics client offers the page once it is loaded. */
export interface AnalyticsClient {
  getAnonymousId(): string | undefined;
  identify(id: string, traits: Record<string, unknown>, context: Record<string, unknown>): void;
  group(id: string, traits: Record<string, unknown>, context: Record<string, unknown>): void;
  page(properties: Record<string, unknown>, context: Record<string, unknown>): void;
  track(event: string, properties: Record<string, unknown>, context: Record<string, unknown>): void;
}
