import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "./app";
import { installFakeHost } from "./services/fake-host";

describe("App", () => {
  afterEach(() => {
    cleanup();
    delete window.__QUORVALUNE_CONFIG__;
  });

  it("fails at start naming the missing endpoint setting", async () => {
    const host = installFakeHost();
    const quiet = vi.spyOn(console, "error").mockImplementation(() => undefined);
    render(<App />);
    expect((await screen.findByRole("alert")).textContent).toContain("VITE_QV_ENDPOINT");
    quiet.mockRestore();
    host.uninstall();
  });
});
