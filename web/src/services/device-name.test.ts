import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { getDeviceName, setDeviceName } from "./device-name";
import { installFakeHost, type FakeHost } from "../testing";

let host: FakeHost | undefined;
beforeEach(() => localStorage.clear());
afterEach(() => host?.uninstall());

describe("device name", () => {
  it.each([
    ["windows", 1024, { firstName: "  Ana ", email: "ana@x.test" }, "Ana's PC"],
    ["windows", 1024, { firstName: " ", email: "bob.smith@x.test" }, "bob.smith's PC"],
    ["macos", 1024, { firstName: "Cy", email: "" }, "Cy's Mac"],
    ["ios", 800, { firstName: "Di", email: "" }, "Di's iPad"],
    ["ios", 400, { firstName: "Di", email: "" }, "Di's iPhone"],
    ["android", 400, { firstName: "Ed", email: "" }, "Ed's Android Phone"],
    ["linux", 1024, { firstName: "Fa", email: "" }, "Fa's Device"],
  ])("on %s at %i px names %j", (os, width, user, name) => {
    host = installFakeHost({ os: { os_type: os } });
    window.innerWidth = width;
    expect(getDeviceName(user)).toBe(name);
  });

  it("a stored name wins", () => {
    setDeviceName("Front desk");
    expect(getDeviceName({ firstName: "Ana", email: "" })).toBe("Front desk");
  });
});
