// The page's deployment settings. They are fixed when the page is built
// (VITE_QV_* variables, empty by default); the host may place the same
// fields into the page before its script runs (window.__QUORVALUNE_CONFIG__),
// which a local run uses to point the page at a local service.

export interface PageConfig {
  ENV: string;
  /** The web API's base address: the service's web root followed by "/api". */
  ENDPOINT: string;
  /** The service's web application (forgot password, sign-up, my account). */
  WEB_APP_URL: string;
  /** Completes relative picture paths. */
  IMAGE_URL: string;
  TYPESENSE: { HOST: string; PORT: number; TLS: boolean };
  SENTRY_DSN: string;
  RUDDERSTACK: {
    WRITE_KEY: string;
    DATA_PLANE_URL: string;
    CDN_URL: string;
    CONFIG_URL: string;
    APP_NAME: string;
    APP_NAMESPACE: string;
  };
  INTERCOM_APP_ID: string;
  /** Interval of the health check, ms. */
  HEALTH_CHECK_INTERVAL_MS: number;
}

declare global {
  interface Window {
    __QUORVALUNE_CONFIG__?: Partial<PageConfig>;
  }
}

const env = import.meta.env ?? {};
const text = (name: string): string => String(env[name] ?? "");

function built(): PageConfig {
  return {
    ENV: "production",
    ENDPOINT: text("VITE_QV_ENDPOINT"),
    WEB_APP_URL: text("VITE_QV_WEB_APP_URL"),
    IMAGE_URL: text("VITE_QV_IMAGE_URL"),
    TYPESENSE: { HOST: text("VITE_QV_TYPESENSE_HOST"), PORT: 443, TLS: true },
    SENTRY_DSN: text("VITE_QV_SENTRY_DSN"),
    RUDDERSTACK: {
      WRITE_KEY: text("VITE_QV_RUDDERSTACK_WRITE_KEY"),
      DATA_PLANE_URL: text("VITE_QV_RUDDERSTACK_DATA_PLANE_URL"),
      CDN_URL: text("VITE_QV_RUDDERSTACK_CDN_URL"),
      CONFIG_URL: text("VITE_QV_RUDDERSTACK_CONFIG_URL"),
      APP_NAME: "quorvalune-desktop",
      APP_NAMESPACE: "com.quorvalune",
    },
    INTERCOM_APP_ID: text("VITE_QV_INTERCOM_APP_ID"),
    HEALTH_CHECK_INTERVAL_MS: 10_000,
  };
}

export function getConfig(): PageConfig {
  const base = built();
  const placed = typeof window === "undefined" ? undefined : window.__QUORVALUNE_CONFIG__;
  return placed ? { ...base, ...placed } : base;
}

/**
 * A deployment setting the page cannot start without. The message names the
 * setting (for the log); `staffMessage` says what is wrong in staff's words.
 */
export class MissingSettingError extends Error {
  constructor(
    message: string,
    readonly staffMessage: string,
  ) {
    super(message);
    this.name = "MissingSettingError";
  }
}

/** The service's web root: the endpoint with its first "/api" removed. */
export function webRoot(endpoint: string): string {
  return endpoint.replace("/api", "");
}

export const MS_BEFORE_OFFLINE = 90_000;

export const TAGS = {
  ELEVATED_ATMOSPHERE: 5,
  GUEST_PERSONALIZATION: 6,
  THERAPEUTIC_PERSONALIZATION: 7,
  HOLISTIC: 8,
  TOUCHLESS_WELLNESS: 9,
  BRAND_PARTNERSHIPS: 10,
  DURATION: 11,
} as const;
