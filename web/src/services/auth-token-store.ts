// The signed-in user's auth record. Its ids live under "auth" in the page's
// store file; its two tokens live in the host's protected credential storage
// (the auth-tokens plug-in), never in the file. A record left by an earlier
// version with the tokens in clear is moved once: tokens to the protected
// storage, the record rewritten without them.
import type { AuthResponse, UserType } from "../../sdk";
import { invoke } from "./host";
import { hostStateStore } from "./host-store";

export const AUTH_KEY = "auth";

export interface AuthRecord {
  userId: string;
  accountId: string | null;
  userType: UserType | null;
  accessToken: string;
  refreshToken: string;
  /**
   * False when the host keeps the tokens for this run only (no protected
   * storage on this system): the next start is signed out.
   */
  remembered?: boolean;
}

type StoredAuth = Omit<AuthRecord, "accessToken" | "refreshToken"> & { accessToken?: string; refreshToken?: string };

interface Tokens {
  accessToken: string;
  refreshToken: string;
  remembered?: boolean;
}

const saveTokens = (userId: string, tokens: Tokens) =>
  invoke<{ remembered?: boolean } | null>("plugin:auth-tokens|save", { userId, accessToken: tokens.accessToken, refreshToken: tokens.refreshToken });
const readTokens = (userId: string) => invoke<Tokens | null>("plugin:auth-tokens|read", { userId });
const deleteTokens = (userId: string) => invoke<null>("plugin:auth-tokens|delete", { userId });

const remembered = (answer: { remembered?: boolean } | null | undefined): boolean => answer?.remembered !== false;
const thisRunOnly = (answer: { remembered?: boolean } | null | undefined) =>
  remembered(answer) ? {} : { remembered: false };

function ids(record: StoredAuth): StoredAuth {
  return { userId: record.userId, accountId: record.accountId ?? null, userType: record.userType ?? null };
}

export const AuthTokenStore = {
  /**
   * Writes the auth record from a sign-in or refresh answer; resolves once
   * both parts are stored, with whether the tokens outlive this run.
   */
  async setAuthUserData(answer: AuthResponse): Promise<{ remembered: boolean }> {
    const record: StoredAuth = { userId: answer.id, accountId: answer.accountId ?? null, userType: answer.userType ?? null };
    const saved = await saveTokens(record.userId, { accessToken: answer.accessToken, refreshToken: answer.refreshToken });
    await hostStateStore.set(AUTH_KEY, record);
    await hostStateStore.save();
    return { remembered: remembered(saved) };
  },

  /** The auth record with its tokens, or null when there is none. */
  async getUserAuthData(): Promise<AuthRecord | null> {
    const stored = await hostStateStore.get<StoredAuth>(AUTH_KEY);
    if (!stored || typeof stored !== "object" || !stored.userId) return null;
    if (typeof stored.accessToken === "string" && typeof stored.refreshToken === "string") {
      const tokens = { accessToken: stored.accessToken, refreshToken: stored.refreshToken };
      const saved = await saveTokens(stored.userId, tokens);
      await hostStateStore.set(AUTH_KEY, ids(stored));
      await hostStateStore.save();
      return { ...ids(stored), ...tokens, ...thisRunOnly(saved) } as AuthRecord;
    }
    const tokens = await readTokens(stored.userId);
    if (!tokens) return null;
    return {
      ...ids(stored),
      accessToken: tokens.accessToken,
      refreshToken: tokens.refreshToken,
      ...thisRunOnly(tokens),
    } as AuthRecord;
  },

  /** The signed-in user's id from the store file, without the tokens. */
  async getUserId(): Promise<string | undefined> {
    const stored = await hostStateStore.get<StoredAuth>(AUTH_KEY);
    return stored && typeof stored === "object" && stored.userId ? stored.userId : undefined;
  },

  /**
   * Empties the whole store file and deletes the tokens from the protected
   * storage. `userId` names whose tokens go when the file may already have
   * been emptied.
   */
  async removeUserData(userId?: string): Promise<void> {
    const owner = userId ?? (await this.getUserId().catch(() => undefined));
    try {
      await hostStateStore.clear();
      await hostStateStore.save();
    } finally {
      if (owner) await deleteTokens(owner);
    }
  },
};
