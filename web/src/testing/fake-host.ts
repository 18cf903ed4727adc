// A stand-in for the application host and its back end, speaking the page's
// wire form (window.webkit.messageHandlers.quorvalune and
// window.__QUORVALUNE_EVENT__). Unit tests install it on jsdom's window;
// browser tests either inject it into the built page (page-script.ts: it
// runs on the page's clock) or keep it in node for a whole browser context
// (browser-context.ts: its files and keyring outlive a reload of the page).
//
// It answers the back end's 22 commands with simulated zone players and
// channels, the store plug-in with one shared instance per file, a scripted
// download manager, the token commands, deep-link, opener, os, process,
// updater, app and event plug-ins. Every call is recorded; `emit` sends an
// event to the page; `reverseUnawaited` makes the back end take the calls
// that arrive together (not awaited one by one) in reverse order.
import { FakeDownloadManager, DOWNLOADS_FILE, type FakeSongData } from "./fake-downloads";
import {
  defaultFakeDevices,
  FakeZonePlayers,
  type FakeDeviceInfo,
  type FakeSong,
} from "./fake-zone-players";
import { globalTimers, type FakeTimers } from "./timers";

/** The 22 commands of the back end. */
export const BACKEND_COMMANDS = [
  "get_speakers",
  "get_default_speaker",
  "init_player",
  "enable_channel",
  "disable_channel",
  "load",
  "play",
  "seek",
  "pause",
  "stop",
  "set_volume",
  "get_volume",
  "set_channel_volume",
  "clear_storage",
  "get_storage_usage",
  "download_songs",
  "delete_songs",
  "clear_zone_players",
  "set_sentry_user",
  "set_now_playing_metadata",
  "set_now_playing_volume",
  "set_now_playing_playback_status",
] as const;

/**
 * The protected token storage, per user: "plugin:auth-tokens|save"
 * {userId, accessToken, refreshToken}, "|read" {userId} (the two tokens or
 * null), "|delete" {userId}.
 */
export const TOKEN_PLUGIN = "auth-tokens";

export interface FakeTokens {
  accessToken: string;
  refreshToken: string;
}

export interface FakeOsInfo {
  os_type: string;
  platform: string;
  family: string;
  arch: string;
  version: string;
  locale: string;
  exe_extension: string;
  eol: string;
}

/** The facts a Linux desktop's host gives the page. */
export const LINUX_OS: FakeOsInfo = {
  os_type: "linux",
  platform: "linux",
  family: "unix",
  arch: "x86_64",
  version: "12",
  locale: "en-GB",
  exe_extension: "",
  eol: "\n",
};

export interface FakeUpdate {
  version: string;
  [field: string]: unknown;
}

export interface FakeCall {
  cmd: string;
  args: Record<string, any>;
}

export type FakeCommandHandler = (args: Record<string, any>) => unknown | Promise<unknown>;

export interface FakeHostOptions {
  /** The clock of simulated players and downloads; default: the global timers. */
  timers?: FakeTimers;
  /** Audio runs this many times faster than the clock (browser tests: 10 or more). */
  speed?: number;
  /** The listed devices; default: the default speaker (2 ch) and a 6-channel speaker. */
  devices?: FakeDeviceInfo[];
  /** Per-song behaviour of simulated loads. */
  songs?: Record<string, FakeSong>;
  /** Store files present at start: file name -> key -> value. */
  files?: Record<string, Record<string, unknown>>;
  os?: Partial<FakeOsInfo>;
  appVersion?: string;
  /** The deep links the program was started with ("get_current"). */
  deepLinks?: string[] | null;
  /** What "plugin:updater|check" answers; null: no update. */
  update?: FakeUpdate | null;
  /** Saved tokens by user id. */
  keyring?: Record<string, FakeTokens>;
  /** Without a system keyring the host keeps tokens for the run only and says so. */
  keyringAvailable?: boolean;
  reverseUnawaited?: boolean;
}

type HostAnswer = { ok: true; value: unknown } | { ok: false; error: string };

interface FakeWindow {
  webkit?: { messageHandlers?: Record<string, { postMessage(message: string): Promise<unknown> } | undefined> };
  __QUORVALUNE_EVENT__?: (event: string, payload: unknown) => void;
  __QUORVALUNE_OS__?: FakeOsInfo;
}

const BACKEND = new Set<string>(BACKEND_COMMANDS);

/** The host's argument error for a command's params. */
function argumentError(cmd: string, detail: string): Error {
  return new Error(`invalid args \`params\` for command \`${cmd}\`: ${detail}`);
}

function isWhole(value: unknown): value is number {
  return typeof value === "number" && Number.isInteger(value) && value >= 0;
}

/** Checks the params of a back-end command as the host would; answers them. */
function params(cmd: string, args: Record<string, any>, fields: Record<string, "text" | "whole" | "number" | "bool" | "list" | "optText" | "optWhole" | "any">) {
  const p = args?.params;
  if (p === null || typeof p !== "object") throw argumentError(cmd, "missing field `params`");
  for (const [name, kind] of Object.entries(fields)) {
    const value = p[name];
    const missing = value === undefined;
    const ok =
      kind === "any"
        ? !missing
        : kind === "text"
          ? typeof value === "string"
          : kind === "whole"
            ? isWhole(value)
            : kind === "number"
              ? typeof value === "number" && Number.isFinite(value)
              : kind === "bool"
                ? typeof value === "boolean"
                : kind === "list"
                  ? Array.isArray(value)
                  : kind === "optText"
                    ? missing || value === null || typeof value === "string"
                    : missing || value === null || isWhole(value);
    if (!ok) throw argumentError(cmd, missing ? `missing field \`${name}\`` : `invalid value for \`${name}\`: ${JSON.stringify(value)}`);
  }
  return p as Record<string, any>;
}

export class FakeHost {
  /** Every call in the order the page made it. */
  readonly calls: FakeCall[] = [];
  /** The back-end commands in the order the back end took them. */
  readonly handled: FakeCall[] = [];
  /** Store files: name -> key -> value (one shared instance per file). */
  readonly files = new Map<string, Map<string, unknown>>();
  /** Files whose text is not JSON: opened empty only when the opening asks for it. */
  readonly corrupt = new Set<string>();
  /** Files the host cannot open at all. */
  readonly unreadable = new Set<string>();
  /** When set, every store write fails with this text. */
  failWrites: string | undefined;
  readonly players: FakeZonePlayers;
  readonly downloads: FakeDownloadManager;
  readonly timers: FakeTimers;
  speed: number;
  songs: Record<string, FakeSong>;
  os: FakeOsInfo;
  appVersion: string;
  deepLinks: string[] | null;
  update: FakeUpdate | null;
  /** The protected token storage: user id -> tokens. */
  readonly keyring: Map<string, FakeTokens>;
  keyringAvailable: boolean;
  /** URLs the opener was asked to open. */
  readonly openedUrls: string[] = [];
  restarts = 0;
  installedUpdates = 0;
  sentryUser: Record<string, unknown> | undefined;
  nowPlaying: { metadata?: unknown; status?: unknown; volume?: unknown } = {};
  /** Events sent to the page: name and payload. */
  readonly events: { event: string; payload: unknown }[] = [];
  reverseUnawaited: boolean;
  /** Runs as the fake takes each call, before answering it (for example, a back-end change landing just then). */
  beforeTake: ((call: FakeCall) => void) | undefined;

  private readonly overrides = new Map<string, FakeCommandHandler>();
  private readonly failures = new Map<string, string | ((args: Record<string, any>) => string | undefined)>();
  private readonly opened = new Set<string>();
  private batch: { cmd: string; args: Record<string, any>; resolve(answer: string): void }[] = [];
  private batchTimer: unknown;
  private pending: { event: string; payload: unknown }[] = [];
  private nextListenId = 1;
  private readonly listeners = new Map<string, number>();
  private target: FakeWindow | undefined;

  constructor(options: FakeHostOptions = {}) {
    this.timers = options.timers ?? globalTimers;
    this.speed = options.speed ?? 1;
    this.songs = options.songs ?? {};
    this.os = {
      os_type: "windows",
      platform: "windows",
      family: "windows",
      arch: "x86_64",
      version: "10.0.22631",
      locale: "en-GB",
      exe_extension: "exe",
      eol: "\r\n",
      ...options.os,
    };
    this.appVersion = options.appVersion ?? "1.15.3";
    this.deepLinks = options.deepLinks ?? null;
    this.update = options.update ?? null;
    this.keyring = new Map(Object.entries(options.keyring ?? {}));
    this.keyringAvailable = options.keyringAvailable ?? true;
    this.reverseUnawaited = options.reverseUnawaited ?? false;
    for (const [name, contents] of Object.entries(options.files ?? {})) {
      this.files.set(name, new Map(Object.entries(structuredClone(contents))));
    }
    // The players' options read the speed live through a getter of their own.
    // eslint-disable-next-line @typescript-eslint/no-this-alias
    const host = this;
    this.downloads = new FakeDownloadManager({ timers: this.timers, file: (name) => this.file(name) });
    this.players = new FakeZonePlayers(options.devices ?? defaultFakeDevices(), {
      timers: this.timers,
      get speed() {
        return host.speed;
      },
      get songs() {
        return host.songs;
      },
      post: (name, payload) => this.post(name, payload),
      isDownloaded: (songId) => this.downloads.isDownloaded(songId),
    });
  }

  /** A store file's contents (created empty on first use). */
  file(name: string): Map<string, unknown> {
    let contents = this.files.get(name);
    if (!contents) this.files.set(name, (contents = new Map()));
    return contents;
  }

  /** The downloads file as a plain object. */
  downloadsFile(): Record<string, unknown> {
    return Object.fromEntries(this.file(DOWNLOADS_FILE));
  }

  /** Answers a command with `handler` instead (also commands the fake does not know). */
  on(cmd: string, handler: FakeCommandHandler): void {
    this.overrides.set(cmd, handler);
  }

  /** Rejects every call of `cmd` with `error` (a function may pick calls); undefined stops it. */
  fail(cmd: string, error: string | ((args: Record<string, any>) => string | undefined) | undefined): void {
    if (error === undefined) this.failures.delete(cmd);
    else this.failures.set(cmd, error);
  }

  /** The args of every call of `cmd`, in call order. */
  callsOf(cmd: string): Record<string, any>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  /** The params of every back-end call of `cmd`, in the order the back end took them. */
  handledParams(cmd: string): Record<string, any>[] {
    return this.handled.filter((c) => c.cmd === cmd).map((c) => c.args?.params);
  }

  /** Whether the page listens to `event` now. */
  listening(event: string): boolean {
    return (this.listeners.get(event) ?? 0) > 0;
  }

  /** Sends an event to the page now. */
  emit(event: string, payload: unknown): void {
    this.events.push({ event, payload });
    this.target?.__QUORVALUNE_EVENT__?.(event, payload);
  }

  /** The running program is opened with links (a second start hands them over). */
  openDeepLink(urls: string[]): void {
    this.deepLinks = urls;
    this.emit("deep-link://new-url", urls);
  }

  /** Sends a back-end event after those already posted, once the current work is done (a microtask). */
  post(event: string, payload: unknown): void {
    this.pending.push({ event, payload });
    if (this.pending.length > 1) return;
    queueMicrotask(() => {
      const events = this.pending;
      this.pending = [];
      for (const e of events) this.emit(e.event, e.payload);
    });
  }

  install(target: FakeWindow = window as unknown as FakeWindow): this {
    this.target = target;
    target.webkit = { messageHandlers: { quorvalune: { postMessage: (text) => this.postMessage(text) } } };
    target.__QUORVALUNE_OS__ = this.os;
    return this;
  }

  uninstall(): void {
    if (!this.target) return;
    delete this.target.webkit;
    delete this.target.__QUORVALUNE_OS__;
    this.players.clear();
    if (this.batchTimer !== undefined) this.timers.clearTimeout(this.batchTimer);
    this.pending = [];
    this.target = undefined;
  }

  /** The host's end of the script message handler. */
  postMessage(text: string): Promise<string> {
    const { cmd, args } = JSON.parse(text) as FakeCall;
    this.calls.push({ cmd, args });
    if (this.reverseUnawaited && BACKEND.has(cmd)) {
      return new Promise((resolve) => {
        this.batch.push({ cmd, args, resolve });
        this.batchTimer ??= this.timers.setTimeout(() => this.flushBatch(), 0);
      });
    }
    return this.answer(cmd, args);
  }

  /** Calls that arrived in one turn of the clock are taken last first. */
  private flushBatch(): void {
    this.batchTimer = undefined;
    const batch = this.batch.reverse();
    this.batch = [];
    for (const { cmd, args, resolve } of batch) void this.answer(cmd, args).then(resolve);
  }

  private async answer(cmd: string, args: Record<string, any>): Promise<string> {
    let answer: HostAnswer;
    try {
      // Synchronous up to here: the back end takes the call now.
      const value = this.take(cmd, args ?? {});
      answer = { ok: true, value: (await value) ?? null };
    } catch (error) {
      answer = { ok: false, error: error instanceof Error ? error.message : String(error) };
    }
    return JSON.stringify(answer);
  }

  private take(cmd: string, args: Record<string, any>): unknown {
    if (BACKEND.has(cmd)) this.handled.push({ cmd, args });
    this.beforeTake?.({ cmd, args });
    const failure = this.failures.get(cmd);
    const failText = typeof failure === "function" ? failure(args) : failure;
    if (failText !== undefined) throw new Error(failText);
    const override = this.overrides.get(cmd);
    if (override) return override(args);
    if (cmd.startsWith("plugin:")) return this.plugin(cmd, args);
    return this.command(cmd, args);
  }

  private command(cmd: string, args: Record<string, any>): unknown {
    const players = this.players;
    switch (cmd) {
      case "get_speakers":
        return players.speakers();
      case "get_default_speaker":
        return (
          players.speakers().find((s) => s.device.id === "default-quorvalune-output-device") ?? {
            device: { id: "", host_id: "", cadro_device_index: 0, cadro_device_name: "", device_name: "", channels: 0 },
            volume: 0,
          }
        );
      case "init_player": {
        const p = params(cmd, args, { zoneId: "text", deviceId: "text", channels: "list", isAdvancedMode: "bool" });
        if (!p.channels.every(isWhole)) throw argumentError(cmd, "invalid channel number");
        players.init(p.zoneId, p.deviceId, p.channels, p.isAdvancedMode);
        return null;
      }
      case "enable_channel":
      case "disable_channel": {
        const p = params(cmd, args, { zoneId: "text", deviceId: "text", channel: "whole" });
        const action = cmd === "enable_channel" ? "enable channel" : "disable channel";
        players.find(action, p.zoneId, p.deviceId)?.changeChannel(p.channel, { enabled: cmd === "enable_channel" });
        return null;
      }
      case "set_channel_volume": {
        const p = params(cmd, args, { zoneId: "text", deviceId: "text", channel: "whole", volume: "number" });
        players.find("set channel volume", p.zoneId, p.deviceId)?.changeChannel(p.channel, { volume: p.volume });
        return null;
      }
      case "load": {
        const p = params(cmd, args, {
          zoneId: "text",
          deviceId: "text",
          songId: "text",
          songSignedUrl: "optText",
          songDuration: "optWhole",
          positionMs: "whole",
          autoplay: "bool",
        });
        players
          .find("load", p.zoneId, p.deviceId)
          ?.load(p.songId, p.songSignedUrl ?? undefined, p.songDuration ?? undefined, p.positionMs, p.autoplay);
        return null;
      }
      case "play":
      case "stop": {
        const p = params(cmd, args, { zoneId: "text", deviceId: "text" });
        const player = players.find(cmd, p.zoneId, p.deviceId);
        if (cmd === "play") player?.play();
        else player?.stop();
        return null;
      }
      case "seek": {
        const p = params(cmd, args, { zoneId: "text", deviceId: "text", positionMs: "whole" });
        players.find("seek", p.zoneId, p.deviceId)?.seek(p.positionMs);
        return null;
      }
      case "pause": {
        const p = params(cmd, args, { zoneId: "text", deviceId: "text" });
        return players.find("pause", p.zoneId, p.deviceId)?.pause() ?? 0;
      }
      case "set_volume": {
        const p = params(cmd, args, { zoneId: "text", deviceId: "text", volume: "number" });
        players.find("set volume", p.zoneId, p.deviceId)?.setVolume(p.volume);
        return null;
      }
      case "get_volume": {
        const p = params(cmd, args, { zoneId: "text", deviceId: "text" });
        return players.find("get volume", p.zoneId, p.deviceId)?.volume() ?? 0;
      }
      case "clear_zone_players":
        players.clear();
        return null;
      case "download_songs": {
        const p = params(cmd, args, { playlist: "any", songs: "list" });
        this.downloads.download(p.playlist.id, p.songs as FakeSongData[]);
        return null;
      }
      case "delete_songs": {
        const p = params(cmd, args, { playlist: "any", songs: "list", isPartialDeletion: "bool" });
        const error = this.downloads.delete(p.playlist.id, p.songs as FakeSongData[], p.isPartialDeletion);
        if (error) throw new Error(error);
        return null;
      }
      case "get_storage_usage":
        return this.downloads.usage();
      case "clear_storage":
        this.downloads.clear();
        return null;
      case "set_sentry_user":
        this.sentryUser = params(cmd, args, { id: "text", email: "text", accountId: "text" });
        return null;
      case "set_now_playing_metadata":
        this.nowPlaying.metadata = params(cmd, args, { metadata: "any" }).metadata;
        return null;
      case "set_now_playing_playback_status":
        this.nowPlaying.status = params(cmd, args, { status: "any" }).status;
        return null;
      case "set_now_playing_volume":
        this.nowPlaying.volume = params(cmd, args, { volume: "number" }).volume;
        return null;
      default:
        throw new Error(`command ${cmd} not found`);
    }
  }

  private plugin(cmd: string, args: Record<string, any>): unknown {
    const [plugin, command] = cmd.slice("plugin:".length).split("|");
    switch (plugin) {
      case "store":
        return this.store(cmd, command, args);
      case "event":
        if (command === "listen") {
          this.listeners.set(args.event, (this.listeners.get(args.event) ?? 0) + 1);
          return this.nextListenId++;
        }
        if (command === "unlisten") {
          this.listeners.set(args.event, Math.max(0, (this.listeners.get(args.event) ?? 0) - 1));
          return null;
        }
        if (command === "emit" || command === "emit_to") {
          this.emit(args.event, args.payload ?? null);
          return null;
        }
        break;
      case TOKEN_PLUGIN: {
        const userId = args.userId;
        if (typeof userId !== "string" || !userId) throw new Error(`invalid args \`userId\` for command \`${command}\`: missing field`);
        if (command === "save") {
          if (typeof args.accessToken !== "string" || typeof args.refreshToken !== "string") {
            throw new Error(`invalid args for command ${cmd}: the two tokens are texts`);
          }
          this.keyring.set(userId, { accessToken: args.accessToken, refreshToken: args.refreshToken });
          return this.keyringAvailable ? null : { remembered: false };
        }
        if (command === "read") {
          const tokens = this.keyring.get(userId);
          return tokens && !this.keyringAvailable ? { ...tokens, remembered: false } : (tokens ?? null);
        }
        if (command === "delete") {
          this.keyring.delete(userId);
          return null;
        }
        break;
      }
      case "app":
        if (command === "version") return this.appVersion;
        if (command === "name") return "Quorvalune";
        if (command === "identifier") return "com.quorvalune";
        if (command === "host_version") return "2.0.0";
        break;
      case "deep-link":
        if (command === "get_current") return this.deepLinks;
        break;
      case "opener":
        if (command === "open_url") {
          const url = String(args.url ?? "");
          if (!/^(https?:\/\/.+|mailto:.+|tel:.+)$/.test(url)) throw new Error(`Not allowed to open url ${url}`);
          this.openedUrls.push(url);
          return null;
        }
        break;
      case "os":
        if (command in this.os) return this.os[command as keyof FakeOsInfo];
        break;
      case "process":
        if (command === "restart") {
          this.restarts++;
          return null;
        }
        break;
      case "updater":
        if (command === "check") return this.update;
        if (command === "download_and_install" || command === "download" || command === "install") {
          if (!this.update) throw new Error("No update is available");
          this.installedUpdates++;
          return null;
        }
        break;
    }
    throw new Error(`command ${cmd} not found`);
  }

  private store(cmd: string, command: string, args: Record<string, any>): unknown {
    const path = String(args.path ?? "");
    if (this.unreadable.has(path)) throw new Error(`Failed to read ${path}`);
    if (this.corrupt.has(path)) {
      if (command !== "load" || !args.options?.startEmptyIfUnparsable) {
        throw new Error(`Failed to parse ${path}: not a JSON object`);
      }
      this.corrupt.delete(path);
      this.opened.add(path);
      return null;
    }
    const writes = ["set", "delete", "clear", "reset", "set_member", "delete_member"];
    if (this.failWrites !== undefined && writes.includes(command)) throw new Error(this.failWrites);
    const contents = this.file(path);
    const objectAt = (key: string): Record<string, unknown> => {
      const value = contents.get(key);
      return value !== null && typeof value === "object" && !Array.isArray(value) ? { ...(value as object) } : {};
    };
    switch (command) {
      case "load":
        this.opened.add(path);
        return null;
      case "get_store":
        return this.opened.has(path);
      case "get":
        return contents.has(args.key) ? structuredClone(contents.get(args.key)) : null;
      case "has":
        return contents.has(args.key);
      case "set":
        contents.set(args.key, structuredClone(args.value ?? null));
        return null;
      case "delete":
        return contents.delete(args.key);
      case "keys":
        return [...contents.keys()];
      case "values":
        return structuredClone([...contents.values()]);
      case "entries":
        return structuredClone([...contents.entries()]);
      case "length":
        return contents.size;
      case "clear":
      case "reset":
        contents.clear();
        return null;
      case "save":
      case "reload":
        return null;
      case "set_member":
      case "delete_member": {
        const value = objectAt(args.key);
        if (command === "set_member") value[args.member] = structuredClone(args.value ?? null);
        else delete value[args.member];
        contents.set(args.key, value);
        return null;
      }
    }
    throw new Error(`command ${cmd} not found`);
  }
}
