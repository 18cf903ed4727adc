// The page's one web-API client, carrying the signed-in user's tokens.
import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { Client } from "../../sdk";
import { getConfig, MissingSettingError } from "../lib/config";
import { AuthTokenStore } from "../services/auth-token-store";
import { SIGNED_OUT_PATHS, useAuthDataContext } from "./auth-provider";

export interface QuorvaluneContextValue {
  client: Client;
  accountId: string;
  userId: string;
}

const QuorvaluneContext = createContext<QuorvaluneContextValue | undefined>(undefined);

export function QuorvaluneProvider({ logout, children }: { logout: () => Promise<void> | void; children: ReactNode }) {
  const { authData, refreshAuthData } = useAuthDataContext();
  const [client] = useState(() => {
    const endpoint = getConfig().ENDPOINT;
    if (!endpoint) {
      throw new MissingSettingError(
        "The web API endpoint setting (VITE_QV_ENDPOINT) is empty",
        "Quorvalune cannot start because it has not been given the address of its music service.",
      );
    }
    return new Client(
      endpoint,
      async () => {
        if (SIGNED_OUT_PATHS.includes(window.location.pathname)) return;
        await logout();
      },
      undefined,
      {
        onRefresh: async (answer) => {
          await AuthTokenStore.setAuthUserData(answer);
          await refreshAuthData();
        },
      },
      (input, init) => window.fetch(input, init),
    );
  });
  const accessToken = authData?.accessToken ?? "";
  const refreshToken = authData?.refreshToken ?? "";
  // Set during render as well, so that the first queries already carry them.
  if (client.http.getTokenPair().accessToken !== accessToken && !client.http.getTokenPair().accessToken) {
    client.http.setTokenPair(accessToken, refreshToken);
  }
  useEffect(() => {
    client.http.setTokenPair(accessToken, refreshToken);
  }, [client, accessToken, refreshToken]);

  const value = useMemo(
    () => ({ client, accountId: authData?.accountId ?? "", userId: authData?.userId ?? "" }),
    [client, authData?.accountId, authData?.userId],
  );
  return <QuorvaluneContext.Provider value={value}>{children}</QuorvaluneContext.Provider>;
}

export function useQuorvaluneContext(): QuorvaluneContextValue {
  const value = useContext(QuorvaluneContext);
  if (!value) throw new Error("You must use useQuorvaluneContext inside QuorvaluneProvider");
  return value;
}
