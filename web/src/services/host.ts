// The page's side of the application host: commands go out through the
// host's script message handler, events come back through a function the
// host calls on the window.
//
// Wire form: the page posts the JSON text {"cmd": name, "args": {...}}; the
// host answers {"ok": true, "value": v} or {"ok": false, "error": text}.
// Events arrive as window.__QUORVALUNE_EVENT__(name, payload).

export type UnlistenFn = () => void;

/** What a listener receives: the event's name, its subscription id and its JSON payload. */
export interface HostEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventCallback<T> = (event: HostEvent<T>) => void;

/** Operating-system facts the host places into the page before its script runs. */
export interface OsInfo {
  os_type: string;
  platform: string;
  family: string;
  arch: string;
  version: string;
  locale: string;
  exe_extension: string;
  eol: string;
}

interface ReplyHandler {
  postMessage(message: string): Promise<unknown>;
}

type HostAnswer = { ok: true; value: unknown } | { ok: false; error: string };

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ReplyHandler | undefined> };
    __QUORVALUNE_EVENT__?: (event: string, payload: unknown) => void;
    __QUORVALUNE_OS__?: OsInfo;
  }
}

const HANDLER = "quorvalune";

function handler(): ReplyHandler | undefined {
  return typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.[HANDLER];
}

/**
 * Calls a host command. Resolves with the command's JSON answer; rejects with
 * the command's error text.
 */
export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const host = handler();
  if (!host) throw "the application host is not available";
  const text = await host.postMessage(JSON.stringify({ cmd, args: args ?? {} }));
  let answer: HostAnswer;
  try {
    answer = JSON.parse(String(text)) as HostAnswer;
  } catch {
    throw `invalid answer from the host for ${cmd}`;
  }
  if (!answer.ok) throw answer.error;
  return answer.value as T;
}

type Listener = { id: number; callback: EventCallback<unknown> };
const listeners = new Map<string, Listener[]>();
let nextLocalId = 1;

function dispatch(event: string, payload: unknown): void {
  // A copy: a listener may unlisten while the event is delivered.
  for (const { id, callback } of [...(listeners.get(event) ?? [])]) {
    try {
      callback({ event, id, payload });
    } catch (error) {
      console.error(`listener of ${event} failed`, error);
    }
  }
}

function installDispatch(): void {
  if (typeof window !== "undefined" && window.__QUORVALUNE_EVENT__ !== dispatch) {
    window.__QUORVALUNE_EVENT__ = dispatch;
  }
}

/**
 * Subscribes to a named event. Every listener of the name receives each
 * event. Resolves to the function that ends the subscription.
 */
export async function listen<T = unknown>(event: string, callback: EventCallback<T>): Promise<UnlistenFn> {
  installDispatch();
  const hostId = await invoke<number>("plugin:event|listen", { event });
  const entry: Listener = { id: nextLocalId++, callback: callback as EventCallback<unknown> };
  listeners.set(event, [...(listeners.get(event) ?? []), entry]);
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    const rest = (listeners.get(event) ?? []).filter((l) => l !== entry);
    if (rest.length) listeners.set(event, rest);
    else listeners.delete(event);
    invoke("plugin:event|unlisten", { event, eventId: hostId }).catch(() => undefined);
  };
}

/** Emits a named event through the host: the page's listeners and the back end receive it. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke<void>("plugin:event|emit", { event, payload: payload ?? null });
}

/** The operating-system facts the host provided, when it did. */
export function osInfo(): OsInfo | undefined {
  return typeof window === "undefined" ? undefined : window.__QUORVALUNE_OS__;
}
