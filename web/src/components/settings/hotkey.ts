import type { Platform } from "../../api";

/** Key values that only add a modifier while a shortcut is captured. "OS" and "Super" are what some
 *  Linux keyboards report for the Windows key. */
const MODIFIER_KEYS = ["Control", "Shift", "Alt", "Meta", "OS", "Super"];

/** Physical modifier keys: never the key of a shortcut, whatever the layout makes them type. */
const MODIFIER_CODES = ["ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight", "OSLeft", "OSRight"];

/** AltGr picks a key's third character on most layouts and no global shortcut can hold it. Where the
 *  right Alt key is a plain Alt (the US layout), it reports "Alt" and is a usable modifier. */
export const ALTGR_REFUSED = "AltGr can't be part of a shortcut. Use Ctrl or Alt instead.";

/** A capture that ends without a shortcut, with the reason to show. */
export interface Refused {
  refused: string;
}

/** The fields of a key press that decide a captured shortcut. */
export type KeyPress = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">;

/** A key's name in shortcut text, from the physical key, never from the character it types. */
export function hotkeyKeyName(code: string): string {
  if (code === "Backquote") return "`";
  if (code.startsWith("Key")) return code.slice(3);
  if (code.startsWith("Digit")) return code.slice(5);
  return code;
}

/**
 * What a key press does to a running capture: "cancel" ends it, null lets it go on (a modifier
 * alone), a refusal ends it with its reason, and a text is the finished shortcut, modifiers in the
 * order Ctrl, Alt, Shift, Win.
 */
export function hotkeyFromKeyPress(press: KeyPress): string | "cancel" | Refused | null {
  if (press.key === "Escape") return "cancel";
  if (press.key === "AltGraph") return { refused: ALTGR_REFUSED };
  if (MODIFIER_KEYS.includes(press.key) || MODIFIER_CODES.includes(press.code)) return null;
  const words: string[] = [];
  if (press.ctrlKey) words.push("Ctrl");
  if (press.altKey) words.push("Alt");
  if (press.shiftKey) words.push("Shift");
  if (press.metaKey) words.push("Win");
  words.push(hotkeyKeyName(press.code));
  return words.join("+");
}

/** Shortcut text as the user reads it: Linux calls the Windows key "Super". The core keeps "Win". */
export function displayHotkey(hotkey: string, platform: Platform): string {
  if (platform === "win32") return hotkey;
  const words = hotkey.split("+");
  // The last word is the key itself, never a modifier.
  return words.map((word, i) => (i < words.length - 1 && word === "Win" ? "Super" : word)).join("+");
}
