// Usage analytics and crash reporting of the page. Both are off while their
// settings are empty (the default); their clients are then never loaded.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useLocation } from "react-router";
import { FIRST_HEAR_LABELS, USER_TYPE_LABELS, type User } from "../../sdk";
import { getConfig } from "../lib/config";
import type { AnalyticsClient } from "../services/analytics-types";
import { identifyCrashReportingUser, startCrashReporting } from "../services/crash-reporting";
import { invoke } from "../services/host";
import { loadInitialVersions, useAppVersionStore } from "../stores/app-version-store";
import { useUserContext } from "./user-provider";

export interface Tracker {
  name: string;
  initialise(): Promise<void>;
  identify(user: User): Promise<void>;
}

let analytics: AnalyticsClient | undefined;

const RUDDER_SETTINGS = {
  WRITE_KEY: "RUDDERSTACK_WRITE_KEY",
  DATA_PLANE_URL: "RUDDERSTACK_DATA_PLANE_URL",
  CDN_URL: "RUDDERSTACK_CDN_URL",
  CONFIG_URL: "RUDDERSTACK_CONFIG_URL",
  APP_NAME: "RUDDERSTACK_APP_NAME",
  APP_NAMESPACE: "RUDDERSTACK_APP_NAMESPACE",
} as const;

let callContext: Record<string, unknown> | undefined;
function context(): Record<string, unknown> {
  if (!callContext) {
    const config = getConfig().RUDDERSTACK;
    callContext = {
      app: { name: config.APP_NAME, namespace: config.APP_NAMESPACE, version: useAppVersionStore.getState().currentVersion },
      os: { name: window.__QUORVALUNE_OS__?.os_type ?? "", version: window.__QUORVALUNE_OS__?.version ?? "" },
    };
  }
  return callContext;
}

/** The analytics traits of a signed-in user; optional fields only when present. */
export function identifyTraits(user: User): Record<string, unknown> {
  const traits: Record<string, unknown> = { firstName: user.firstName, lastName: user.lastName, email: user.email };
  if (user.createdAt) traits.createdAt = user.createdAt;
  if (user.companyName) traits.companyName = user.companyName;
  traits.company = { id: user.accountId, name: user.companyName };
  traits.userType = USER_TYPE_LABELS[user.userType];
  traits.userTypeId = user.userType;
  if (user.firstHear !== undefined && user.firstHear !== null) {
    traits.firstHear = FIRST_HEAR_LABELS[user.firstHear];
    traits.firstHearId = user.firstHear;
  }
  return traits;
}

export const rudderstack = {
  async initialise(): Promise<void> {
    const config = getConfig().RUDDERSTACK;
    const missing = (Object.keys(RUDDER_SETTINGS) as (keyof typeof RUDDER_SETTINGS)[])
      .filter((key) => !config[key])
      .map((key) => RUDDER_SETTINGS[key]);
    if (missing.length) {
      console.log("Missing Rudderstack environment variables: " + missing.join(", "));
      return;
    }
    const { loadAnalyticsClient } = await import("../services/analytics-client");
    analytics = await loadAnalyticsClient({
      writeKey: config.WRITE_KEY,
      dataPlaneUrl: config.DATA_PLANE_URL,
      configUrl: config.CONFIG_URL,
    });
  },
  identify(user: User) {
    if (!analytics) return;
    analytics.identify(user.id, identifyTraits(user), context());
    if (user.accountId) analytics.group(String(user.accountId), {}, context());
  },
  trackSearch({ query, hitCount }: { query: string; hitCount: number }) {
    analytics?.track("search_results_viewed", { searchQuery: query, numSearchResults: hitCount, queryLength: query.length }, context());
  },
  trackAppInstalled(version: string) {
    analytics?.track("Application Installed", { version }, context());
  },
  trackAppUpdated(version: string, previousVersion: string) {
    analytics?.track("Application Updated", { version, previous_version: previousVersion }, context());
  },
  trackPageView() {
    analytics?.page({}, context());
  },
  getTrackingIds() {
    return { rudderAnonymousId: analytics?.getAnonymousId(), rudderFbc: undefined };
  },
};

export const AnalyticsService = { Search: { Search: (args: { query: string; hitCount: number }) => rudderstack.trackSearch(args) } };

export function useRudderstackTracking() {
  return { rudderFbc: "", rudderAnonymousId: rudderstack.getTrackingIds().rudderAnonymousId };
}

const pageCrashReporting: Tracker = {
  name: "page crash reporting",
  // Started first of all by the page's entry point; this only waits for it.
  initialise: () => startCrashReporting(),
  async identify(user) {
    identifyCrashReportingUser({ id: user.id, email: user.email, accountId: user.accountId });
  },
};

const backEndCrashReporting: Tracker = {
  name: "back-end crash reporting",
  async initialise() {},
  async identify(user) {
    try {
      await invoke("set_sentry_user", { params: { id: user.id, email: user.email, accountId: user.accountId } });
    } catch (error) {
      console.error("Could not identify user " + user.id, error);
    }
  },
};

const analyticsTracker: Tracker = {
  name: "analytics",
  initialise: () => rudderstack.initialise(),
  identify: async (user) => rudderstack.identify(user),
};

export const trackers: Tracker[] = [pageCrashReporting, backEndCrashReporting, analyticsTracker];

export function TrackingProvider({ children }: { children: ReactNode }) {
  const [initialised, setInitialised] = useState(false);
  const { user } = useUserContext();
  const location = useLocation();
  useEffect(() => {
    Promise.allSettled(
      trackers.map((tracker) =>
        tracker.initialise().catch((error) => console.error(`Could not start ${tracker.name}`, error)),
      ),
    ).then(() => setInitialised(true));
  }, []);
  const identified = useRef<string>(undefined);
  useEffect(() => {
    if (!initialised || !user?.id || identified.current === user.id) return;
    identified.current = user.id;
    for (const tracker of trackers) void tracker.identify(user);
  }, [initialised, user]);
  useEffect(() => {
    if (initialised) rudderstack.trackPageView();
  }, [initialised, location.pathname]);
  return <>{children}</>;
}

export interface Lifecycle {
  isInstalled: boolean;
  isUpdated: boolean;
  currentVersion: string;
  previousVersion: string | null;
}

/** Compares the host's version with the one recorded at the last start, once per start. */
export function useAppLifecycleTracker(): Lifecycle | undefined {
  const [lifecycle, setLifecycle] = useState<Lifecycle>();
  useEffect(() => {
    let live = true;
    (async () => {
      await loadInitialVersions();
      const version = await invoke<string>("plugin:app|version", {});
      const previous = useAppVersionStore.getState().currentVersion;
      useAppVersionStore.getState().updateVersions(version);
      if (!live) return;
      setLifecycle({
        isInstalled: previous === null,
        isUpdated: previous !== null && previous !== version,
        currentVersion: version,
        previousVersion: previous,
      });
    })().catch((error) => console.error("Could not read the application version", error));
    return () => {
      live = false;
    };
  }, []);
  useEffect(() => {
    if (!lifecycle) return;
    if (lifecycle.isInstalled) rudderstack.trackAppInstalled(lifecycle.currentVersion);
    else if (lifecycle.isUpdated) rudderstack.trackAppUpdated(lifecycle.currentVersion, lifecycle.previousVersion ?? "");
  }, [lifecycle]);
  return lifecycle;
}
