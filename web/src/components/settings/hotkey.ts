import type { Platform } from "../../api";

/** Key values that only add a modifier while a shortcut is captured. "OS" and "Super" are what some
 *  Linux keyboards report for the Windows key. */
const MODIFIER_KEYS = ["Control", "Shift", "Alt", "Meta", "OS", "Super"];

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
 * alone), and a text is the finished shortcut, modifiers in the order Ctrl, Alt, Shift, Win.
 */
export function hotkeyFromKeyPress(press: KeyPress): string | "cancel" | null {
  if (press.key === "Escape") return "cancel";
  if (MODIFIER_KEYS.includes(press.key)) return null;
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
