import { describe, expect, it } from "vitest";
import { parseHeard, wordCount } from "./vocabulary";

describe("parseHeard", () => {
  it.each([
    ["  open ai ,OpenAI,, open  a.i.  ", ["open ai", "OpenAI", "open  a.i."]],
    ["kubernetes", ["kubernetes"]],
    ["b, a, b, A", ["b", "a", "b", "A"]],
    [" , ,, ", []],
    ["", []],
    ["tab\there, line\nbreak", ["tab\there", "line\nbreak"]],
  ])("%j gives %j", (text, heard) => {
    expect(parseHeard(text)).toEqual(heard);
  });
});

describe("wordCount", () => {
  it.each([
    [0, "No words"],
    [1, "1 word"],
    [3, "3 words"],
  ])("%i entries read %s", (n, text) => {
    expect(wordCount(n)).toBe(text);
  });
});
