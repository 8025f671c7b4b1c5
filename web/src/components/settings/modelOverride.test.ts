import { describe, expect, it } from "vitest";
import { ENHANCER_MODEL_INVALID, overrideError, overrideToStore } from "./modelOverride";

describe("model override", () => {
  it.each<[string, string, string, string, { value: string | null } | null]>([
    ["a valid new value", "openai/gpt-4o", "", "", { value: "openai/gpt-4o" }],
    ["blanks around it", "  openai/gpt-4o\t", "", "", { value: "openai/gpt-4o" }],
    ["any character but a slash", "Ä b:c/x@y?z", "", "", { value: "Ä b:c/x@y?z" }],
    ["the stored value", "openai/gpt-4o", "openai/gpt-4o", "", null],
    ["the stored value with blanks", " openai/gpt-4o ", "openai/gpt-4o", "", null],
    ["an emptied override", "  ", "openai/gpt-4o", "", { value: null }],
    ["empty with none stored", "", "", "", null],
    ["two slashes", "a/b/c", "", ENHANCER_MODEL_INVALID, null],
    ["nothing before the slash", "/model", "", ENHANCER_MODEL_INVALID, null],
    ["nothing after the slash", "provider/", "", ENHANCER_MODEL_INVALID, null],
    ["no slash", "gpt-4o", "", ENHANCER_MODEL_INVALID, null],
  ])("%s", (_, text, lastSaved, error, store) => {
    expect(overrideError(text)).toBe(error);
    expect(overrideToStore(text, lastSaved)).toEqual(store);
  });
});
