import { describe, expect, it } from "vitest";
import { ALTGR_REFUSED, displayHotkey, hotkeyFromKeyPress, hotkeyKeyName, type KeyPress } from "./hotkey";

const press = (key: string, code: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  code,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe("shortcut text", () => {
  it.each([
    ["KeyK", "K"],
    ["Digit1", "1"],
    ["Backquote", "`"],
    ["Space", "Space"],
    ["F8", "F8"],
    ["ArrowUp", "ArrowUp"],
    ["CapsLock", "CapsLock"],
    ["Numpad1", "Numpad1"],
    ["Keyboard", "board"], // only the prefix is looked at
  ])("names the key %s %s", (code, name) => {
    expect(hotkeyKeyName(code)).toBe(name);
  });

  it.each<[string, KeyPress, ReturnType<typeof hotkeyFromKeyPress>]>([
    ["Ctrl+Shift+Space", press(" ", "Space", { ctrlKey: true, shiftKey: true }), "Ctrl+Shift+Space"],
    ["the physical key, not the typed character", press("!", "Digit1", { shiftKey: true }), "Shift+1"],
    ["modifiers in a fixed order", press("k", "KeyK", { metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }), "Ctrl+Alt+Shift+Win+K"],
    ["a key alone", press("F8", "F8"), "F8"],
    ["a layout that types another letter", press("z", "KeyY", { ctrlKey: true }), "Ctrl+Y"],
    ["Escape, with modifiers too", press("Escape", "Escape", { shiftKey: true }), "cancel"],
    ["a modifier alone", press("Control", "ControlLeft", { ctrlKey: true }), null],
    ["the Windows key alone", press("Meta", "MetaLeft", { metaKey: true }), null],
    ["Super as some Linux keyboards report it", press("Super", "MetaLeft"), null],
    ["the right Alt key where it is a plain Alt", press("Alt", "AltRight", { altKey: true }), null],
    ["with the right Alt key held as Alt", press("k", "KeyK", { altKey: true }), "Alt+K"],
    ["a modifier key the layout reports under another name", press("Unidentified", "AltRight"), null],
    ["AltGr, refused", press("AltGraph", "AltRight"), { refused: ALTGR_REFUSED }],
    ["AltGr with Ctrl held, refused", press("AltGraph", "AltRight", { ctrlKey: true }), { refused: ALTGR_REFUSED }],
  ])("builds %s", (_, key, expected) => {
    expect(hotkeyFromKeyPress(key)).toEqual(expected);
  });

  it.each([
    ["Win+Space", "linux", "Super+Space"],
    ["Ctrl+Win+K", "linux", "Ctrl+Super+K"],
    ["Ctrl+Win+K", "win32", "Ctrl+Win+K"],
    ["`", "linux", "`"],
  ] as const)("shows %s on %s as %s", (text, platform, shown) => {
    expect(displayHotkey(text, platform)).toBe(shown);
  });
});
