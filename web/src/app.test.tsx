import { render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "./app";
import { installFakeHost } from "./services/fake-host";

describe("App", () => {
  afterEach(() => {
    delete window.__QUORVALUNE_CONFIG__;
  });

  it("fails at start naming the missing endpoint setting", async () => {
    const host = installFakeHost();
    const quiet = vi.spyOn(console, "error").mockImplementation(() => undefined);
    let failure: unknown;
    window.addEventListener("error", (event) => {
      failure = event.error;
      event.preventDefault();
    }, { once: true });
    render(<App />);
    await vi.waitFor(() => expect(String(failure)).toContain("VITE_QV_ENDPOINT"));
    quiet.mockRestore();
    host.uninstall();
  });
});
