// @vitest-environment node
import { describe, expect, it } from "vitest";
import { compilePath, matchRoute, parseRange } from "./http-util.js";

describe("parseRange", () => {
  it.each([
    [undefined, null],
    ["bytes=0-99", { start: 0, end: 99 }],
    ["bytes=100-", { start: 100, end: 999 }],
    ["bytes=-100", { start: 900, end: 999 }],
    ["bytes=-5000", { start: 0, end: 999 }],
    ["bytes=990-5000", { start: 990, end: 999 }],
    ["bytes=1000-", "unsatisfiable"],
    ["bytes=50-10", "unsatisfiable"],
    ["bytes=-0", "unsatisfiable"],
    ["bytes=0-1,5-9", null],
    ["items=0-1", null],
  ])("%s of 1000 bytes gives %o", (header, expected) => {
    expect(parseRange(header, 1000)).toEqual(expected);
  });
});

describe("matchRoute", () => {
  const routes = [
    { method: "GET", pattern: compilePath("/v1/song/:id"), handler: "get-song" },
    { method: "POST", pattern: compilePath("/v1/song/:id/action"), handler: "action" },
  ];

  it("decodes path parameters and lets HEAD use a GET route", () => {
    expect(matchRoute(routes, "GET", "/v1/song/a%2Fb")).toEqual({ handler: "get-song", params: { id: "a/b" } });
    expect(matchRoute(routes, "HEAD", "/v1/song/x").handler).toBe("get-song");
  });

  it.each([
    ["GET", "/v1/songs/x", 404],
    ["DELETE", "/v1/song/x", 405],
    ["GET", "/v1/song/%E0%A4%A", 400],
  ])("%s %s fails with %i", (method, path, status) => {
    expect(() => matchRoute(routes, method, path)).toThrow(expect.objectContaining({ status }));
  });
});
