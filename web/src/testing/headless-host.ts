// Node side of integration tests: the real back end started headless
// (`quorvalune --headless`), reached from the page's host bridge. Calls
// become JSON lines on its standard input; answers and events come back as
// JSON lines on its standard output.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync } from "node:fs";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";

/** The executable: $QV_QUORVALUNE_BIN, else build/src/quorvalune of this tree (tests run in web/ or the root). */
export function headlessBinary(): string | undefined {
  const cwd = process.cwd();
  const root = existsSync(join(cwd, "web")) ? cwd : resolve(cwd, "..");
  const path = process.env.QV_QUORVALUNE_BIN ?? join(root, "build/src/quorvalune");
  return existsSync(path) ? path : undefined;
}

interface HostWindow {
  webkit?: { messageHandlers?: Record<string, { postMessage(message: string): Promise<unknown> } | undefined> };
  __QUORVALUNE_EVENT__?: (event: string, payload: unknown) => void;
}

export interface HeadlessHost {
  /** Every event line, in order. */
  events: { event: string; payload: unknown }[];
  /** The back end's standard error so far (its log). */
  log(): string;
  close(): Promise<void>;
}

/**
 * Starts the back end and installs it as `target`'s host. Page commands
 * "plugin:<plug-in>|<command>" go out as "<plug-in>:<command>"; subscribing
 * to events is answered here, since the headless host writes every event.
 */
export function startHeadlessHost(binary: string, env: NodeJS.ProcessEnv, target: HostWindow = window as unknown as HostWindow): HeadlessHost {
  const child: ChildProcessWithoutNullStreams = spawn(binary, ["--headless"], { env, stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const waiting = new Map<number, (answer: string) => void>();
  const events: HeadlessHost["events"] = [];
  let nextId = 1;
  let nextListen = 1;
  const exited = new Promise<void>((resolve) => child.once("exit", () => resolve()));
  createInterface({ input: child.stdout }).on("line", (line) => {
    let message: Record<string, unknown>;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (typeof message.event === "string") {
      events.push({ event: message.event, payload: message.payload });
      target.__QUORVALUNE_EVENT__?.(message.event, message.payload);
      return;
    }
    const resolve = waiting.get(message.id as number);
    if (!resolve) return;
    waiting.delete(message.id as number);
    resolve(JSON.stringify(message.ok ? { ok: true, value: message.value ?? null } : { ok: false, error: message.error }));
  });
  const postMessage = async (text: string): Promise<string> => {
    const { cmd, args } = JSON.parse(text) as { cmd: string; args: Record<string, unknown> };
    if (cmd === "plugin:event|listen") return JSON.stringify({ ok: true, value: nextListen++ });
    if (cmd === "plugin:event|unlisten") return JSON.stringify({ ok: true, value: null });
    const command = cmd.startsWith("plugin:") ? cmd.slice("plugin:".length).replace("|", ":") : cmd;
    const id = nextId++;
    return new Promise((resolve) => {
      waiting.set(id, resolve);
      child.stdin.write(`${JSON.stringify({ id, command, args })}\n`);
    });
  };
  target.webkit = { messageHandlers: { quorvalune: { postMessage } } };
  return {
    events,
    log: () => stderr,
    async close() {
      delete target.webkit;
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 5_000);
      await exited;
      clearTimeout(timer);
    },
  };
}
