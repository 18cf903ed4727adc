// Signing in (password and provider), signing out and the clean-up after it.
import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState } from "react";
import type { AuthResponse } from "../../sdk";
import { getConfig } from "../lib/config";
import { eventEmitter, LOGOUT_EVENT } from "../lib/event-emitter";
import { toast } from "../lib/toast-state";
import { useAuthDataContext } from "../providers/auth-provider";
import { useConnectionStore } from "../providers/connection-store";
import { logout, pageLocation } from "../providers/logout";
import { useQuorvaluneContext } from "../providers/quorvalune-provider";
import { AuthTokenStore } from "../services/auth-token-store";
import { invoke, listen, osInfo } from "../services/host";
import { hostStateStore } from "../services/host-store";
import { ACCOUNT_KEYS } from "../use-cases/account";
import { USER_KEYS } from "../use-cases/user";

export const SIGN_IN_ERROR =
  "We couldn't log you into your account, please check the details you\u2019ve provided and try again.";

type Status = "idle" | "pending" | "success" | "error";

export function useSignIn() {
  const { client } = useQuorvaluneContext();
  const { refreshAuthData } = useAuthDataContext();
  const queryClient = useQueryClient();
  const [status, setStatus] = useState<Status>("idle");
  const execute = useCallback(
    async ({ email, password }: { email: string; password: string }): Promise<AuthResponse> => {
      setStatus("pending");
      try {
        const answer = await client.auth.signIn(email, password);
        await AuthTokenStore.setAuthUserData(answer);
        await refreshAuthData();
        setStatus("success");
        return answer;
      } catch (error) {
        setStatus("error");
        throw error;
      } finally {
        void queryClient.invalidateQueries({ queryKey: USER_KEYS.currentUser });
        void queryClient.invalidateQueries({ queryKey: ACCOUNT_KEYS.currentAccount });
      }
    },
    [client, refreshAuthData, queryClient],
  );
  return { execute, status };
}

export interface RudderTracking {
  rudderFbc?: string;
  rudderAnonymousId?: string;
}

export type OAuthProvider = "google" | "apple" | "microsoft";

export function oauthUrl(endpoint: string, provider: OAuthProvider, tracking: RudderTracking, target: string): string {
  const query = new URLSearchParams();
  query.append("type", "signin");
  query.append("target", target);
  query.append("rudder_fbc", "");
  query.append("rudder_anonymous_id", tracking.rudderAnonymousId ?? "");
  return `${endpoint}/v1/auth/oauth2/${encodeURIComponent(provider)}?${query.toString()}`;
}

export function useOauth2Redirect() {
  return {
    redirect: async ({ provider, tracking }: { type: "signin"; provider: OAuthProvider; tracking: RudderTracking }) => {
      const url = oauthUrl(getConfig().ENDPOINT, provider, tracking, osInfo()?.os_type ?? "");
      await invoke("plugin:opener|open_url", { url });
    },
  };
}

/** Handles the application's sign-in links while the sign-in screen is shown. */
export function useListenOAuthForDeeplink() {
  const { client } = useQuorvaluneContext();
  const { refreshAuthData } = useAuthDataContext();
  const queryClient = useQueryClient();
  const [error, setError] = useState("");
  const latest = useRef({ client, refreshAuthData, queryClient });
  latest.current = { client, refreshAuthData, queryClient };

  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let live = true;
    const handle = async (urls: string[]) => {
      for (const text of urls) {
        let query: URLSearchParams;
        try {
          query = new URL(text).searchParams;
        } catch {
          continue;
        }
        const code = query.get("app_code");
        const message = query.get("errorMessage");
        if (message) setError(message);
        if (code) {
          const { client, refreshAuthData, queryClient } = latest.current;
          const answer = await client.auth.getAuthDataFromAppCode(code);
          await AuthTokenStore.setAuthUserData(answer.auth);
          await refreshAuthData();
          await queryClient.invalidateQueries({ queryKey: USER_KEYS.currentUser });
          await queryClient.invalidateQueries({ queryKey: ACCOUNT_KEYS.currentAccount });
          pageLocation.reloadAt("/");
        }
      }
    };
    listen<string[]>("deep-link://new-url", (event) => {
      const urls = Array.isArray(event.payload) ? event.payload.map(String) : [];
      handle(urls).catch((failure) => {
        // Surfaces as an unhandled failure (console and crash reporting).
        setTimeout(() => {
          throw failure;
        });
      });
    })
      .then((stop) => {
        if (live) unlisten = stop;
        else stop();
      })
      .catch((failure) => console.error("Could not listen for sign-in links", failure));
    return () => {
      live = false;
      unlisten?.();
    };
  }, []);

  return { error, resetError: () => setError("") };
}

export const NOT_REMEMBERED_NOTICE =
  "This sign-in will not be remembered because the system keyring is not available. You will need to sign in again the next time Quorvalune starts.";

let notRememberedShown = false;

/**
 * Tells a signed-in user whose tokens the host keeps for this run only (no
 * system keyring) that the next start will be signed out; once per page.
 */
export function SignInNotRememberedNotice() {
  const { authData } = useAuthDataContext();
  const notRemembered = authData?.remembered === false;
  useEffect(() => {
    if (!notRemembered || notRememberedShown) return;
    notRememberedShown = true;
    toast({ title: "Sign-in not remembered", description: NOT_REMEMBERED_NOTICE, duration: Infinity });
  }, [notRemembered]);
  return null;
}

export function useLogout() {
  return logout;
}

/** Shuts the support chat down when it was started. */
export function shutdownSupportChat(): void {
  const intercom = (window as { Intercom?: (command: string) => void }).Intercom;
  intercom?.("shutdown");
}

/** The clean-up after "logout": each step runs even when an earlier one failed. */
export function AfterLogout({ clearZoneSelection }: { clearZoneSelection: () => void }) {
  const queryClient = useQueryClient();
  const clear = useRef(clearZoneSelection);
  clear.current = clearZoneSelection;
  useEffect(
    () =>
      eventEmitter.on(LOGOUT_EVENT, () => {
        const step = async (name: string, run: () => unknown) => {
          try {
            await run();
          } catch (error) {
            console.error(`Sign-out clean-up: ${name} failed`, error);
          }
        };
        return (async () => {
          await step("disconnect zones", () => {
            const store = useConnectionStore.getState();
            for (const entry of Object.values(store.getAllConnections())) entry.connection.disconnect();
            store.clearConnections();
          });
          await step("clear query cache", () => queryClient.clear());
          await step("clear zone selection", () => clear.current());
          await step("clear zone players", () => invoke("clear_zone_players", {}));
          await step("empty store file", async () => {
            await hostStateStore.clear();
            await hostStateStore.save();
          });
          await step("support chat", shutdownSupportChat);
        })();
      }),
    [queryClient],
  );
  return null;
}
