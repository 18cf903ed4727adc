import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "./app";
import { installFakeHost } from "./testing";

describe("App", () => {
  afterEach(() => {
    cleanup();
    delete window.__QUORVALUNE_CONFIG__;
  });

  it("fails at start telling staff what is wrong, and logs the missing endpoint setting", async () => {
    const host = installFakeHost();
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    render(<App />);
    const alert = (await screen.findByRole("alert")).textContent ?? "";
    expect(alert).toContain("Quorvalune cannot start because it has not been given the address of its music service.");
    expect(alert).toContain("contact whoever set up Quorvalune");
    expect(alert).not.toContain("VITE_");
    const logged = errors.mock.calls.flat().map((item) => (item instanceof Error ? item.message : String(item)));
    expect(logged.some((text) => text.includes("VITE_QV_ENDPOINT"))).toBe(true);
    errors.mockRestore();
    host.uninstall();
  });
});
