// Settings writes the choice and the dictation reads it at each start: one key, so the two cannot drift apart.
const KEY = "selectedMicId";

/** The microphone chosen in Settings; "" means the system default, as does storage the page may not read. */
export function readMicChoice(): string {
  try {
    return localStorage.getItem(KEY) ?? "";
  } catch {
    return "";
  }
}

export function saveMicChoice(id: string): void {
  localStorage.setItem(KEY, id);
}
