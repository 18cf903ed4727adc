import { afterEach, describe, expect, it, vi } from "vitest";
import { EventEmitter } from "./event-listeners";
import { Logger, redactUrls } from "./logger";

afterEach(() => vi.restoreAllMocks());

describe("EventEmitter", () => {
  it("calls listeners in order, past one that throws", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const emitter = new EventEmitter<number>();
    const seen: string[] = [];
    emitter.addListener({ onEvent: (n) => seen.push(`a${n}`) });
    emitter.addListener({
      onEvent: () => {
        throw new Error("boom");
      },
    });
    emitter.addListener({ onEvent: (n) => seen.push(`c${n}`) });
    emitter.emit(1);
    expect(seen).toEqual(["a1", "c1"]);
    expect(error).toHaveBeenCalledTimes(1);
  });

  it("lists a listener object once and removes it entirely", () => {
    const emitter = new EventEmitter<number>();
    const calls: number[] = [];
    const listener = { onEvent: (n: number) => calls.push(n) };
    emitter.addListener(listener);
    emitter.addListener(listener);
    emitter.emit(1);
    emitter.removeListener(listener);
    emitter.emit(2);
    expect(calls).toEqual([1]);
    expect(emitter.size).toBe(0);
  });
});

describe("Logger", () => {
  it("writes the prefix in brackets and a context text of the defined fields", () => {
    const debug = vi.spyOn(console, "debug").mockImplementation(() => undefined);
    const log = vi.spyOn(console, "log").mockImplementation(() => undefined);
    new Logger("Player [z1]").debug("Init");
    new Logger().info("plain");
    expect(debug).toHaveBeenCalledWith("[Player [z1]] Init", '{"prefix":"Player [z1]"}');
    expect(log).toHaveBeenCalledWith("plain", "{}");
  });

  it("writes errors inside the context with message, stack and name", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const failure = Object.assign(new TypeError("bad thing"), { code: 7 });
    new Logger("p").error("Failed", { nested: { error: failure } });
    const context = JSON.parse(error.mock.calls[0][1] as string);
    expect(context.context.nested.error).toEqual({ code: 7, message: "bad thing", stack: failure.stack, name: "TypeError" });
  });

  it("reports a context it cannot write and leaves the second argument empty", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    new Logger().warn("w", { cyclic });
    new Logger().warn("x", {
      get broken() {
        throw new Error("getter");
      },
    });
    expect(error.mock.calls.map((c) => c[0])).toEqual(["Error formatting context", "Error formatting context"]);
    expect(warn.mock.calls).toEqual([
      ["w", ""],
      ["x", ""],
    ]);
  });

  it("never writes the query of an address, in the message or the context", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const url = "https://media.example/songs/s1.mp3?Expires=1700000000&Signature=abc%2Fdef";
    new Logger("p").error(`Failed to load ${url}`, { error: new Error(`fetch ${url} failed`), url });
    const written = error.mock.calls[0].join(" ");
    expect(written).not.toMatch(/Signature|Expires/);
    expect(written).toContain("https://media.example/songs/s1.mp3");
  });

  it.each([
    ["https://a.test/x?sig=1", "https://a.test/x"],
    ["see http://a.test/p#frag then", "see http://a.test/p then"],
    ['{"u":"https://a.test/x?k=v"}', '{"u":"https://a.test/x"}'],
    ["no address?here", "no address?here"],
  ])("redacts %s", (text, expected) => {
    expect(redactUrls(text)).toBe(expected);
  });
});
