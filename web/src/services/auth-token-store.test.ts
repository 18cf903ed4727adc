import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AUTH_KEY, AuthTokenStore } from "./auth-token-store";
import { installFakeHost, type FakeHost } from "../testing";
import { STATE_STORE_FILE } from "./host-store";

const ANSWER = { id: "u1", accountId: "a1", userType: 4, accessToken: "access-1", refreshToken: "refresh-1" } as const;

describe("AuthTokenStore", () => {
  let host: FakeHost;
  beforeEach(() => {
    host = installFakeHost();
  });
  afterEach(() => host.uninstall());

  it("keeps the ids in the store file and the tokens only in the protected storage", async () => {
    await AuthTokenStore.setAuthUserData({ ...ANSWER });
    expect(host.file(STATE_STORE_FILE).get(AUTH_KEY)).toEqual({ userId: "u1", accountId: "a1", userType: 4 });
    expect(host.keyring.get("u1")).toEqual({ accessToken: "access-1", refreshToken: "refresh-1" });
    expect(await AuthTokenStore.getUserAuthData()).toEqual({
      userId: "u1",
      accountId: "a1",
      userType: 4,
      accessToken: "access-1",
      refreshToken: "refresh-1",
    });
  });

  it("says when the host keeps the tokens for this run only (no system keyring)", async () => {
    const kept = new Map<string, { accessToken: string; refreshToken: string }>();
    host.on("plugin:auth-tokens|save", (args) => {
      kept.set(args.userId, { accessToken: args.accessToken, refreshToken: args.refreshToken });
      return { remembered: false };
    });
    host.on("plugin:auth-tokens|read", (args) => (kept.has(args.userId) ? { ...kept.get(args.userId), remembered: false } : null));
    expect(await AuthTokenStore.setAuthUserData({ ...ANSWER })).toEqual({ remembered: false });
    expect(await AuthTokenStore.getUserAuthData()).toEqual({
      userId: "u1",
      accountId: "a1",
      userType: 4,
      accessToken: "access-1",
      refreshToken: "refresh-1",
      remembered: false,
    });
  });

  it("moves tokens of a record written in clear once, and reads them from the protected storage afterwards", async () => {
    host.file(STATE_STORE_FILE).set(AUTH_KEY, { userId: "u1", accountId: null, userType: null, accessToken: "old-a", refreshToken: "old-r" });
    const first = await AuthTokenStore.getUserAuthData();
    expect(first).toMatchObject({ userId: "u1", accessToken: "old-a", refreshToken: "old-r" });
    expect(host.file(STATE_STORE_FILE).get(AUTH_KEY)).toEqual({ userId: "u1", accountId: null, userType: null });
    expect(host.keyring.get("u1")).toEqual({ accessToken: "old-a", refreshToken: "old-r" });

    const saves = () => host.calls.filter((c) => c.cmd === "plugin:auth-tokens|save").length;
    expect(saves()).toBe(1);
    expect(await AuthTokenStore.getUserAuthData()).toEqual(first);
    expect(saves()).toBe(1);
  });

  it("answers no record when there is none, or when its tokens are gone from the protected storage", async () => {
    expect(await AuthTokenStore.getUserAuthData()).toBeNull();
    host.file(STATE_STORE_FILE).set(AUTH_KEY, { userId: "u1", accountId: null, userType: null });
    expect(await AuthTokenStore.getUserAuthData()).toBeNull();
  });

  it("empties the whole store file and deletes the tokens on sign-out", async () => {
    await AuthTokenStore.setAuthUserData({ ...ANSWER });
    host.file(STATE_STORE_FILE).set("zone-store", { state: {} });
    await AuthTokenStore.removeUserData();
    expect([...host.file(STATE_STORE_FILE).keys()]).toEqual([]);
    expect(host.keyring.size).toBe(0);
  });

  it("deletes the named user's tokens when the file was already emptied", async () => {
    await AuthTokenStore.setAuthUserData({ ...ANSWER });
    host.file(STATE_STORE_FILE).clear();
    await AuthTokenStore.removeUserData("u1");
    expect(host.keyring.size).toBe(0);
  });
});
