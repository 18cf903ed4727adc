// Settings: the advanced speakers mode, storage used by downloads, the
// version, clearing the downloads and deleting the account.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { cn } from "../lib/cn";
import { CircleCheck, CircleX } from "lucide-react";
import { GoBackDesktopIcon, SpinnerIcon } from "../lib/icons";
import { toast } from "../lib/toast-state";
import { useConfirm } from "../molecules/confirmation";
import { logout } from "../providers/logout";
import { invoke } from "../services/host";
import { usePlaylistDownloadStore } from "../stores/playlist-download-store";
import { useSettingsStore } from "../stores/settings-store";
import { useApiClient } from "../use-cases/api-client-context";
import { useNavigate } from "react-router";

export const LOADING_DELAY_MS = 500;

export function ConfirmDeleteAll({
  onConfirm,
  onDeny,
  children,
}: {
  onConfirm(): void;
  onDeny?(): void;
  children(open: () => void): ReactNode;
}) {
  const [isOpen, setOpen] = useState(false);
  return (
    <>
      {children(() => setOpen(true))}
      {isOpen && (
        <>
          {/* A click outside the dialog closes it, as its Cancel button does. */}
          <div className="fixed inset-0 z-40 bg-black/50" role="presentation" data-testid="clear-backdrop" onClick={() => setOpen(false)} />
          <div
            role="dialog"
            aria-label="Clear storage"
            className="fixed top-1/2 left-1/2 z-50 flex -translate-x-1/2 -translate-y-1/2 flex-col gap-3 rounded-lg bg-brand-background-quaternary p-8 text-white shadow-lg"
          >
            <p className="text-lg">Are you sure?</p>
            <p className="text-sm">This will erase all downloaded files in this device.</p>
            <p className="text-sm">This action cannot be undone.</p>
            <div className="flex justify-end gap-3">
              <button
                type="button"
                aria-label="Deny"
                className="cursor-pointer text-[#ef4444]"
                onClick={() => {
                  onDeny?.();
                  setOpen(false);
                }}
              >
                <CircleX className="size-8" />
              </button>
              <button
                type="button"
                aria-label="Confirm"
                className="cursor-pointer text-brand-success-primary"
                onClick={() => {
                  onConfirm();
                  setOpen(false);
                }}
              >
                <CircleCheck className="size-8" />
              </button>
            </div>
          </div>
        </>
      )}
    </>
  );
}

const RED_PILL = "cursor-pointer rounded-full bg-[#ef4444] px-4 py-1 text-sm text-white";

function ModeSwitch({ on, onPress }: { on: boolean; onPress(): void }) {
  return (
    <button
      id="advanced-mode-switch"
      type="button"
      role="switch"
      aria-checked={on}
      aria-labelledby="advanced-mode-label"
      onClick={onPress}
      className={cn("relative h-[25px] w-[42px] cursor-pointer rounded-full", on ? "bg-green" : "bg-[#ef4444]")}
    >
      <span
        className={cn(
          "absolute top-[2px] size-[21px] rounded-full bg-white transition-[left] duration-100",
          on ? "left-[19px]" : "left-[2px]",
        )}
      />
    </button>
  );
}

export interface StorageCommands {
  usage(): Promise<string>;
  clear(): Promise<unknown>;
  reloadDownloads(): unknown;
}

const hostStorage: StorageCommands = {
  usage: () => invoke<string>("get_storage_usage"),
  clear: () => invoke("clear_storage"),
  reloadDownloads: () => usePlaylistDownloadStore.getState().loadPlaylistDownload(),
};

/** The usage text; its indicator shows only once a request has taken 500 ms. */
export function useStorageUsage(commands: StorageCommands = hostStorage) {
  const [usage, setUsage] = useState("0 GB");
  const [loading, setLoading] = useState(false);
  const [delayPassed, setDelayPassed] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const fetchUsage = async () => {
    setLoading(true);
    setDelayPassed(false);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setDelayPassed(true), LOADING_DELAY_MS);
    try {
      setUsage(await commands.usage());
    } catch (error) {
      console.error(error);
      toast({ title: "Could not retrieve memory usage.", variant: "error" });
    } finally {
      clearTimeout(timer.current);
      setLoading(false);
    }
  };
  useEffect(() => () => clearTimeout(timer.current), []);
  const clear = async () => {
    setLoading(true);
    setDelayPassed(false);
    try {
      await commands.clear();
      await fetchUsage();
    } catch (error) {
      console.error(error);
      toast({ title: "Could not delete downloaded files.", variant: "error" });
    } finally {
      setLoading(false);
      void commands.reloadDownloads();
    }
  };
  return { usage, showIndicator: loading && delayPassed, fetchUsage, clear };
}

export function Settings() {
  const { client } = useApiClient();
  const { confirm } = useConfirm();
  const navigate = useNavigate();
  const advancedMode = useSettingsStore((state) => state.advancedMode);
  const setAdvancedMode = useSettingsStore((state) => state.setAdvancedMode);
  const storage = useStorageUsage();
  const [version, setVersion] = useState("0.0.0");

  useEffect(() => {
    void storage.fetchUsage();
    invoke<string>("plugin:app|version", {})
      .then((v) => v && setVersion(v))
      .catch((error) => console.error("Could not read the version", error));
    // On display only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const pressMode = () =>
    confirm({
      title: "Are you sure?",
      description: advancedMode
        ? "Disabling Advanced Speakers Mode will disconnect all zones and reset the audio output to the default device."
        : "Advanced Speakers Mode allows you to use connect multiple zones to different speakers and channels on your device.",
      onConfirm: () => setAdvancedMode(!advancedMode),
    });

  const deleteAccount = () =>
    confirm({
      title: "Are you sure?",
      description: "This will delete your account and all associated data.",
      onConfirm: async () => {
        try {
          await client.http.post({ route: "/v1/account/delete" });
        } catch (error) {
          // Still signed in: the account is there until the service says it is gone.
          console.error("Could not delete the account", error);
          toast({
            title: "Could not delete your account. Please try again.",
            description: error instanceof Error ? error.message : undefined,
            variant: "error",
          });
          return;
        }
        await logout();
      },
    });

  return (
    <div className="flex flex-col bg-brand-background-primary p-9 text-white">
      <button type="button" aria-label="Go back" className="hidden w-fit cursor-pointer md:block" onClick={() => navigate(-1)}>
        <GoBackDesktopIcon className="size-8" />
      </button>
      <div className="mt-10 flex flex-col gap-6">
        <h1 className="text-[3rem] font-bold">Settings</h1>
        <section className="flex flex-col gap-3">
          <h2 className="text-2xl font-semibold">Audio</h2>
          <div className="flex items-center gap-4">
            <label id="advanced-mode-label" htmlFor="advanced-mode-switch" className="cursor-pointer text-[15px]">
              Advanced Speakers Mode
            </label>
            <ModeSwitch on={advancedMode} onPress={pressMode} />
          </div>
        </section>
        <section className="flex flex-col gap-3">
          <h2 className="text-2xl font-semibold">Storage</h2>
          <div className="flex items-center gap-2">
            <span>Downloads:</span>
            {storage.showIndicator ? <SpinnerIcon className="size-4" /> : <span data-testid="storage-usage">{storage.usage}</span>}
          </div>
          <div className="flex items-center gap-2">
            <span>App Version:</span>
            <span data-testid="app-version">{version}</span>
          </div>
          <ConfirmDeleteAll onConfirm={() => void storage.clear()}>
            {(open) => (
              <button type="button" className={cn(RED_PILL, "w-fit")} onClick={open}>
                Clear storage
              </button>
            )}
          </ConfirmDeleteAll>
        </section>
        <section className="flex flex-col gap-3">
          <h2 className="text-2xl font-semibold">Account</h2>
          <button type="button" className={cn(RED_PILL, "w-fit")} onClick={deleteAccount}>
            Delete Account
          </button>
        </section>
      </div>
    </div>
  );
}
