// A stand-in for the application host's store plug-in: one in-memory
// key-value file per name, answered through the page's host bridge.
import { vi } from "vitest";
import { resetHostStoreHandles } from "./host-store";

export interface FakeHost {
  /** Contents of each store file by name. */
  files: Map<string, Map<string, unknown>>;
  calls: { cmd: string; args: Record<string, any> }[];
  /** Names of files whose text is not JSON: opened empty only when the opening asks for it. */
  corrupt: Set<string>;
  /** Names of files the host cannot open at all. */
  unreadable: Set<string>;
  /** When set, every write fails with this text. */
  failWrites?: string;
  /** The protected token storage: user id -> tokens. */
  keyring: Map<string, { accessToken: string; refreshToken: string }>;
  file(name: string): Map<string, unknown>;
  uninstall(): void;
}

export function installFakeHost(): FakeHost {
  const files = new Map<string, Map<string, unknown>>();
  const calls: FakeHost["calls"] = [];
  const corrupt = new Set<string>();
  const unreadable = new Set<string>();
  /** Corrupt files opened empty: their text stays until the first write. */
  const opened = new Set<string>();
  const file = (name: string) => {
    let contents = files.get(name);
    if (!contents) files.set(name, (contents = new Map()));
    return contents;
  };
  const keyring: FakeHost["keyring"] = new Map();
  const answer = (cmd: string, args: Record<string, any>): unknown => {
    const [plugin, command] = cmd.split("|");
    if (plugin === "plugin:auth-tokens") {
      if (!args.userId) throw new Error(`invalid args \`userId\` for command \`${command}\`: missing field`);
      if (command === "save") return void keyring.set(args.userId, { accessToken: args.accessToken, refreshToken: args.refreshToken });
      if (command === "read") return keyring.get(args.userId) ?? null;
      if (command === "delete") return void keyring.delete(args.userId);
    }
    if (plugin !== "plugin:store") throw new Error(`command ${cmd} not found`);
    if (unreadable.has(args.path)) throw new Error(`Failed to read ${args.path}`);
    if (corrupt.has(args.path)) {
      if (command !== "load" || !args.options?.startEmptyIfUnparsable) {
        throw new Error(`Failed to parse ${args.path}: not a JSON object`);
      }
      corrupt.delete(args.path);
      opened.add(args.path);
      return null;
    }
    if (fake.failWrites && (command === "set" || command === "delete")) throw new Error(fake.failWrites);
    const contents = file(args.path);
    switch (command) {
      case "load":
        return null;
      case "get":
        return contents.has(args.key) ? contents.get(args.key) : null;
      case "set":
        contents.set(args.key, structuredClone(args.value ?? null));
        return null;
      case "delete":
        return contents.delete(args.key);
      case "clear":
        contents.clear();
        return null;
      case "save":
        return null;
      default:
        throw new Error(`command ${cmd} not found`);
    }
  };
  const postMessage = vi.fn(async (text: string) => {
    const { cmd, args } = JSON.parse(text);
    calls.push({ cmd, args });
    try {
      return JSON.stringify({ ok: true, value: answer(cmd, args) ?? null });
    } catch (error) {
      return JSON.stringify({ ok: false, error: (error as Error).message });
    }
  });
  window.webkit = { messageHandlers: { quorvalune: { postMessage } } };
  resetHostStoreHandles();
  const fake: FakeHost = {
    files,
    keyring,
    calls,
    corrupt,
    unreadable,
    file,
    uninstall() {
      delete window.webkit;
      resetHostStoreHandles();
    },
  };
  return fake;
}
