// The page's crash reporting. Off while the DSN setting is empty (the
// default): the client's code is then never loaded.
import { getConfig } from "../lib/config";

type SentryModule = typeof import("@sentry/browser");
let sentry: SentryModule | undefined;

/** Hosts of the service's own domain that get trace headers (not its analytics hosts). */
function tracedHosts(): (string | RegExp)[] {
  const config = getConfig();
  const targets: (string | RegExp)[] = [/^\//, /^https?:\/\/(localhost|127\.0\.0\.1)(:\d+)?\//];
  for (const address of [config.ENDPOINT, config.WEB_APP_URL, config.IMAGE_URL]) {
    try {
      if (address) targets.push(new URL(address).origin);
    } catch {
      // not an address: nothing to trace
    }
  }
  return targets;
}

export async function startCrashReporting(): Promise<void> {
  const config = getConfig();
  if (!config.SENTRY_DSN || sentry) return;
  const module = await import("@sentry/browser");
  module.init({
    dsn: config.SENTRY_DSN,
    environment: config.ENV,
    debug: false,
    integrations: [
      module.browserTracingIntegration(),
      module.replayIntegration({ maskAllText: true, blockAllMedia: true }),
      module.captureConsoleIntegration({ levels: ["warn", "error"] }),
    ],
    tracesSampleRate: 1,
    replaysSessionSampleRate: 0.1,
    tracePropagationTargets: tracedHosts(),
  });
  sentry = module;
}

export function identifyCrashReportingUser(user: { id: string; email?: string; accountId?: string | number | null }): void {
  sentry?.setUser({ id: user.id, email: user.email, accountId: user.accountId ?? undefined });
}
