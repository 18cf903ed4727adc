import { afterEach, expect, it } from "vitest";
import { imageAddress } from "./image-address";

afterEach(() => {
  delete window.__QUORVALUNE_CONFIG__;
});

it.each([
  ["images/a.svg", "http://img.test/base/images/a.svg"],
  ["/assets/m.png", "/assets/m.png"],
  ["https://cdn.test/x.png?sig=1", "https://cdn.test/x.png?sig=1"],
  ["", undefined],
])("%j is shown from %j", (path, address) => {
  window.__QUORVALUNE_CONFIG__ = { IMAGE_URL: "http://img.test/base/" };
  expect(imageAddress(path)).toBe(address);
});

it("completes relative paths only", () => {
  window.__QUORVALUNE_CONFIG__ = { IMAGE_URL: "https://cdn.test" };
  expect(imageAddress("images/a.svg")).toBe("https://cdn.test/images/a.svg");
  expect(imageAddress("https://x.test/a.png")).toBe("https://x.test/a.png");
  expect(imageAddress(undefined)).toBeUndefined();
});
