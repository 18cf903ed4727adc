// Node side of browser tests: one fake host kept in node for a whole browser
// context, reached from each of its pages through a binding, so that its store
// files and keyring outlive a reload of the page as the real host's do. (The
// in-page form, page-script.ts, runs on the page's clock instead.)
//
//   const host = new FakeHost({ os: { os_type: "linux" } });
//   await connectFakeHost(host, context, { ENDPOINT: service.apiUrl });
//   host.emit("deep-link://new-url", [link]);   // reaches every page of the context
import type { BrowserContext } from "playwright-core";
import { FakeHost } from "./fake-host";

/** Makes `host` the application host of every page of `context`, with `config` as the page's configuration. */
export async function connectFakeHost(host: FakeHost, context: BrowserContext, config: Record<string, unknown> = {}): Promise<FakeHost> {
  await context.exposeBinding("__qvFakeHostCall", (_source, text: string) => host.postMessage(text));
  await context.addInitScript(
    ({ config, os }) => {
      const w = window as any;
      w.__QUORVALUNE_CONFIG__ = config;
      w.__QUORVALUNE_OS__ = os;
      w.webkit = { messageHandlers: { quorvalune: { postMessage: (text: string) => w.__qvFakeHostCall(text) } } };
    },
    { config, os: host.os },
  );
  host.install({
    __QUORVALUNE_EVENT__: (event, payload) => {
      for (const page of context.pages()) {
        // In send order: the pages take evaluations one after another.
        void page
          .evaluate(([name, data]) => (window as any).__QUORVALUNE_EVENT__?.(name, data), [event, payload] as const)
          .catch(() => undefined);
      }
    },
  });
  return host;
}
