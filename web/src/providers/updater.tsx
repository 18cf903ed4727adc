// Once per start inside the application host: a newer version offered by the
// update endpoint is downloaded, installed and the application restarted.
// Nothing is shown; a failure is logged and the page goes on.
import { useEffect, type ReactNode } from "react";
import { invoke } from "../services/host";

/** The updater's answer when a newer version is offered; null when none is. */
interface UpdateInfo {
  version: string;
  currentVersion?: string;
}

function insideHost(): boolean {
  return typeof window !== "undefined" && !!window.webkit?.messageHandlers?.quorvalune;
}

export async function checkAndInstallUpdate(): Promise<void> {
  const update = await invoke<UpdateInfo | null>("plugin:updater|check", {});
  if (!update) return;
  // The plug-in verifies the update's signature before it replaces the program.
  await invoke("plugin:updater|download_and_install", {});
  await invoke("plugin:process|restart", {});
}

let checked = false;

export function UpdaterProvider({ children }: { children: ReactNode }) {
  useEffect(() => {
    if (checked || !insideHost()) return;
    checked = true;
    checkAndInstallUpdate().catch((error) => console.error("Update check failed", error));
  }, []);
  return <>{children}</>;
}
