import { describe, expect, it } from "vitest";
import { formatDuration, getArtistNames, shuffle, songsQuantity } from "./format";

describe("formatDuration", () => {
  it.each([
    [187, false, "3:07"],
    [0, false, "0:00"],
    [3900, false, "1:05:00"],
    [3599, false, "59:59"],
    [3723, false, "1:02:03"],
    [36000 + 62, false, "10:01:02"],
    [3900, true, "1 hr 5 min "],
    [30, true, "0 min "],
    [90, true, "1 min "],
    [91, true, "2 min "],
    [3599, true, "60 min "],
    [3600, true, "1 hr 0 min "],
    [7231, true, "2 hr 1 min "],
    [36000 + 59 * 60 + 59, true, "11 hr 0 min "],
  ])("%i seconds (extended %s) give %j", (seconds, extended, text) => {
    expect(formatDuration(seconds, extended)).toBe(text);
  });
});

describe("songsQuantity and getArtistNames", () => {
  it.each([
    [0, ""],
    [undefined, ""],
    [1, "1 Song"],
    [2, "2 Songs"],
  ])("songsQuantity(%j) is %j", (n, text) => expect(songsQuantity(n)).toBe(text));

  it.each([
    [[], "N/A"],
    [[{ name: "" }], "N/A"],
    [[{ name: "Ada" }, { name: "Bo" }], "Ada, Bo"],
  ])("getArtistNames(%j) is %j", (artists, text) => expect(getArtistNames({ artists })).toBe(text));
});

describe("shuffle", () => {
  it("draws a permutation and leaves the input alone", () => {
    const input = [1, 2, 3, 4];
    // random 0 always swaps with the first item: [2,3,4,1]
    expect(shuffle(input, () => 0)).toEqual([2, 3, 4, 1]);
    expect(shuffle(input, () => 0.999)).toEqual([1, 2, 3, 4]);
    expect(input).toEqual([1, 2, 3, 4]);
  });
});
