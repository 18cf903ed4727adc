import { createContext, useContext, type ReactNode } from "react";
import type { User } from "../../sdk";
import { useGetCurrentUser } from "../use-cases/user";

export interface UserContextValue {
  user: User | null;
  isLoading: boolean;
}

const UserContext = createContext<UserContextValue>({ user: null, isLoading: true });

export function UserProvider({ children }: { children: ReactNode }) {
  const { data, isPending } = useGetCurrentUser();
  return <UserContext.Provider value={{ user: data ?? null, isLoading: isPending }}>{children}</UserContext.Provider>;
}

export function useUserContext(): UserContextValue {
  return useContext(UserContext);
}

/** True once the current user has answered with an id. */
export function useCurrentUserLoaded(): boolean {
  return !!useUserContext().user?.id;
}
