// The auth record of the page and the route guard that keeps a signed-out
// user on the sign-in screen.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { useLocation, useNavigate } from "react-router";
import { Loading } from "../lib/ui";
import { AuthTokenStore, type AuthRecord } from "../services/auth-token-store";

export interface AuthContextValue {
  authData: AuthRecord | null;
  refreshAuthData(): Promise<void>;
}

const AuthContext = createContext<AuthContextValue | undefined>(undefined);

export const SIGNED_OUT_PATHS = ["/sign-in", "/sign-up"];

async function readAuth(): Promise<AuthRecord | null> {
  try {
    return await AuthTokenStore.getUserAuthData();
  } catch (error) {
    console.error("Could not read the sign-in record", error);
    return null;
  }
}

export function AuthProvider({ children }: { children: ReactNode }) {
  const [authData, setAuthData] = useState<AuthRecord | null>(null);
  const [ready, setReady] = useState(false);
  const location = useLocation();
  const navigate = useNavigate();

  useEffect(() => {
    let live = true;
    readAuth().then((record) => {
      if (!live) return;
      setAuthData(record);
      setReady(true);
    });
    return () => {
      live = false;
    };
  }, []);

  const refreshAuthData = useCallback(async () => {
    setAuthData(await readAuth());
  }, []);

  // The guard runs after the read and on every change of location; a new
  // record alone does not move the page.
  useEffect(() => {
    if (!ready) return;
    const onSignedOutPath = SIGNED_OUT_PATHS.includes(location.pathname);
    if (!authData?.accessToken && !onSignedOutPath) navigate("/sign-in", { replace: true });
    else if (authData?.accessToken && onSignedOutPath) navigate("/", { replace: true });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ready, location.key, location.pathname]);

  const value = useMemo(() => ({ authData, refreshAuthData }), [authData, refreshAuthData]);
  if (!ready) return <Loading />;
  // Signed out on a signed-in screen: the guard above moves to "/sign-in";
  // until then nothing of that screen is drawn, so nothing asks the service.
  if (!authData?.accessToken && !SIGNED_OUT_PATHS.includes(location.pathname)) return <Loading />;
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuthDataContext(): AuthContextValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error("You must use useAuthDataContext inside AuthProvider");
  return value;
}
