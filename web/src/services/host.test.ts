import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emit, invoke, listen, osInfo } from "./host";

// A stand-in for the host: answers calls the way the window host does and
// delivers emitted events back through the page's event function.
function installFakeHost(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  let nextId = 1;
  const postMessage = vi.fn(async (text: string) => {
    const { cmd, args } = JSON.parse(text);
    calls.push({ cmd, args });
    if (cmd === "plugin:event|listen") return JSON.stringify({ ok: true, value: nextId++ });
    if (cmd === "plugin:event|unlisten") return JSON.stringify({ ok: true, value: null });
    if (cmd === "plugin:event|emit") {
      window.__QUORVALUNE_EVENT__?.(args.event, args.payload);
      return JSON.stringify({ ok: true, value: null });
    }
    const answer = answers[cmd];
    if (!answer) return JSON.stringify({ ok: false, error: `command ${cmd} not found` });
    try {
      return JSON.stringify({ ok: true, value: answer(args) });
    } catch (e) {
      return JSON.stringify({ ok: false, error: String((e as Error).message) });
    }
  });
  window.webkit = { messageHandlers: { quorvalune: { postMessage } } };
  return { calls, postMessage };
}

describe("invoke", () => {
  afterEach(() => {
    delete window.webkit;
  });

  it("sends the command with its arguments and resolves with the host's value", async () => {
    const host = installFakeHost({ pause: () => 1500, get_speakers: () => [] });
    await expect(invoke("pause", { params: { zoneId: "z", deviceId: "d" } })).resolves.toBe(1500);
    await expect(invoke("get_speakers")).resolves.toEqual([]);
    expect(host.calls).toEqual([
      { cmd: "pause", args: { params: { zoneId: "z", deviceId: "d" } } },
      { cmd: "get_speakers", args: {} },
    ]);
  });

  it("rejects with the host's error text itself", async () => {
    installFakeHost({
      load: () => {
        throw new Error("Failed to send command: channel closed");
      },
    });
    await expect(invoke("load", { params: {} })).rejects.toBe("Failed to send command: channel closed");
    await expect(invoke("nope")).rejects.toBe("command nope not found");
  });

  it("rejects when the page runs outside the host", async () => {
    await expect(invoke("get_speakers")).rejects.toBe("the application host is not available");
  });
});

describe("listen", () => {
  beforeEach(() => {
    installFakeHost({});
  });
  afterEach(() => {
    delete window.webkit;
  });

  it("delivers each event to every listener of its name, and to nobody else", async () => {
    const first = vi.fn();
    const second = vi.fn();
    const other = vi.fn();
    const unlisten = [await listen("SONG_ENDED", first), await listen("SONG_ENDED", second), await listen("PAUSED", other)];

    await emit("SONG_ENDED", { zone_id: "z" });

    expect(first).toHaveBeenCalledWith(expect.objectContaining({ event: "SONG_ENDED", payload: { zone_id: "z" } }));
    expect(second).toHaveBeenCalledTimes(1);
    expect(other).not.toHaveBeenCalled();
    unlisten.forEach((u) => u());
  });

  it("stops delivering after unlisten, and a throwing listener does not stop the others", async () => {
    const spy = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const thrower = vi.fn(() => {
      throw new Error("boom");
    });
    const after = vi.fn();
    const stopThrower = await listen("deep-link://new-url", thrower);
    const stopAfter = await listen("deep-link://new-url", after);

    window.__QUORVALUNE_EVENT__?.("deep-link://new-url", ["quorvalune://auth?code=1"]);
    expect(after).toHaveBeenCalledWith(expect.objectContaining({ payload: ["quorvalune://auth?code=1"] }));
    expect(spy).toHaveBeenCalled();

    stopThrower();
    stopAfter();
    stopAfter(); // a second call changes nothing
    window.__QUORVALUNE_EVENT__?.("deep-link://new-url", []);
    expect(thrower).toHaveBeenCalledTimes(1);
    expect(after).toHaveBeenCalledTimes(1);
    spy.mockRestore();
  });
});

describe("osInfo", () => {
  it("reads what the host placed into the page", () => {
    window.__QUORVALUNE_OS__ = {
      os_type: "linux", platform: "linux", family: "unix", arch: "x86_64",
      version: "6.1", locale: "en-US", exe_extension: "", eol: "\n",
    };
    expect(osInfo()?.os_type).toBe("linux");
    delete window.__QUORVALUNE_OS__;
    expect(osInfo()).toBeUndefined();
  });
});
