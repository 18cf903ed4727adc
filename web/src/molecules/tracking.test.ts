import { afterEach, describe, expect, it, vi } from "vitest";
import { FirstHear, UserType, type User } from "../../sdk";
import type { AnalyticsClient } from "../services/analytics-types";

const client = {
  getAnonymousId: vi.fn(() => "anon"),
  identify: vi.fn(),
  group: vi.fn(),
  page: vi.fn(),
  track: vi.fn(),
} satisfies AnalyticsClient;
vi.mock("../services/analytics-client", () => ({ loadAnalyticsClient: async () => client }));

const { rudderstack } = await import("./tracking");

const base: User = {
  id: "user-1",
  accountId: "account-1",
  email: "dana@example.test",
  firstName: "Dana",
  lastName: "Reyes",
  userType: UserType.ACCOUNT_OWNER,
};

describe("analytics identify", () => {
  afterEach(() => {
    delete window.__QUORVALUNE_CONFIG__;
    vi.clearAllMocks();
  });

  it.each([
    [
      "every field",
      { ...base, createdAt: "2026-01-02T03:04:05Z", companyName: "Salt Spa", firstHear: FirstHear.GOOGLE },
      {
        firstName: "Dana",
        lastName: "Reyes",
        email: "dana@example.test",
        createdAt: "2026-01-02T03:04:05Z",
        companyName: "Salt Spa",
        company: { id: "account-1", name: "Salt Spa" },
        userType: "Account Owner",
        userTypeId: 4,
        firstHear: "Google",
        firstHearId: 9,
      },
    ],
    [
      "the required fields only",
      { ...base, userType: UserType.SUBACCOUNT },
      {
        firstName: "Dana",
        lastName: "Reyes",
        email: "dana@example.test",
        company: { id: "account-1", name: undefined },
        userType: "Subaccount",
        userTypeId: 1,
      },
    ],
  ])("sends the user's traits (%s), then the account group", async (_case, user, traits) => {
    window.__QUORVALUNE_CONFIG__ = {
      RUDDERSTACK: { WRITE_KEY: "k", DATA_PLANE_URL: "d", CDN_URL: "c", CONFIG_URL: "u", APP_NAME: "a", APP_NAMESPACE: "n" },
    };
    await rudderstack.initialise();
    rudderstack.identify(user as User);
    expect(client.identify).toHaveBeenCalledWith("user-1", traits, expect.any(Object));
    expect(client.group).toHaveBeenCalledWith("account-1", {}, expect.any(Object));
  });
});
