// A stand-in for the application host in a plain browser page: the host
// bridge's message handler answered from node, so that the store file and
// the protected tokens outlive a reload of the page, as the host keeps them.
import type { BrowserContext, Page } from "playwright-core";

export interface FakeHostOptions {
  /** Fields the host places into the page as its configuration. */
  config: Record<string, unknown>;
  version?: string;
}

export class FakeHost {
  /** Store files by name: key -> value. */
  readonly files = new Map<string, Map<string, unknown>>();
  /** The protected token storage: user id -> tokens. */
  readonly keyring = new Map<string, { accessToken: string; refreshToken: string }>();
  readonly calls: { cmd: string; args: Record<string, any> }[] = [];
  /** Without a system keyring the host keeps tokens for the run only and says so. */
  keyringAvailable = true;
  /** What the updater offers: nothing, a version, or a failing check. */
  update: { version: string } | "fail" | null = null;
  version: string;
  private readonly listeners = new Map<string, number>();
  private nextListenerId = 1;

  constructor(private readonly options: FakeHostOptions) {
    this.version = options.version ?? "1.15.3";
  }

  file(name: string): Map<string, unknown> {
    let contents = this.files.get(name);
    if (!contents) this.files.set(name, (contents = new Map()));
    return contents;
  }

  commands(name: string) {
    return this.calls.filter((call) => call.cmd === name);
  }

  async install(context: BrowserContext): Promise<void> {
    await context.exposeBinding("__fakeHostCall", (_source, text: string) => this.handle(text));
    await context.addInitScript(
      ({ config }) => {
        const w = window as any;
        w.__QUORVALUNE_CONFIG__ = config;
        w.__QUORVALUNE_OS__ = {
          os_type: "linux",
          platform: "linux",
          family: "unix",
          arch: "x86_64",
          version: "12",
          locale: "en-GB",
          exe_extension: "",
          eol: "\n",
        };
        w.webkit = { messageHandlers: { quorvalune: { postMessage: (text: string) => w.__fakeHostCall(text) } } };
      },
      { config: this.options.config },
    );
  }

  /** Delivers a host event to the page's listeners. */
  async emit(page: Page, event: string, payload: unknown): Promise<void> {
    await page.evaluate(([name, data]) => (window as any).__QUORVALUNE_EVENT__?.(name, data), [event, payload] as const);
  }

  listening(event: string): boolean {
    return (this.listeners.get(event) ?? 0) > 0;
  }

  private handle(text: string): string {
    const { cmd, args } = JSON.parse(text) as { cmd: string; args: Record<string, any> };
    this.calls.push({ cmd, args });
    try {
      return JSON.stringify({ ok: true, value: this.answer(cmd, args) ?? null });
    } catch (error) {
      return JSON.stringify({ ok: false, error: (error as Error).message });
    }
  }

  private answer(cmd: string, args: Record<string, any>): unknown {
    const [plugin, command] = cmd.split("|");
    switch (plugin) {
      case "plugin:store": {
        const contents = this.file(args.path);
        switch (command) {
          case "load":
          case "save":
            return null;
          case "get":
            return contents.has(args.key) ? structuredClone(contents.get(args.key)) : null;
          case "set":
            contents.set(args.key, structuredClone(args.value ?? null));
            return null;
          case "delete":
            return contents.delete(args.key);
          case "clear":
            contents.clear();
            return null;
        }
        break;
      }
      case "plugin:auth-tokens":
        if (!args.userId) throw new Error(`invalid args \`userId\` for command \`${command}\`: missing field`);
        if (command === "save") {
          this.keyring.set(args.userId, { accessToken: args.accessToken, refreshToken: args.refreshToken });
          return this.keyringAvailable ? null : { remembered: false };
        }
        if (command === "read") {
          const tokens = this.keyring.get(args.userId);
          return tokens && !this.keyringAvailable ? { ...tokens, remembered: false } : (tokens ?? null);
        }
        if (command === "delete") {
          this.keyring.delete(args.userId);
          return null;
        }
        break;
      case "plugin:event":
        if (command === "listen") {
          this.listeners.set(args.event, (this.listeners.get(args.event) ?? 0) + 1);
          return this.nextListenerId++;
        }
        if (command === "unlisten") {
          this.listeners.set(args.event, Math.max(0, (this.listeners.get(args.event) ?? 0) - 1));
          return null;
        }
        if (command === "emit") return null;
        break;
      case "plugin:opener":
        if (command === "open_url") return null;
        break;
      case "plugin:app":
        if (command === "version") return this.version;
        break;
      case "plugin:updater":
        if (command === "check") {
          if (this.update === "fail") throw new Error("Could not fetch a valid release JSON from the remote");
          return this.update ? { version: this.update.version, currentVersion: this.version } : null;
        }
        if (command === "download_and_install") return null;
        break;
      case "plugin:process":
        if (command === "restart") return null;
        break;
      case "clear_zone_players":
      case "set_sentry_user":
      case "init_player":
        return null;
    }
    throw new Error(`command ${cmd} not found`);
  }
}
