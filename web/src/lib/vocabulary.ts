/** "Heard as" text to spellings: split at commas, trimmed, empty pieces dropped; nothing else changes. */
export function parseHeard(text: string): string[] {
  return text
    .split(",")
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
}

/** Entries are counted, not their spellings. */
export function wordCount(entries: number): string {
  if (entries === 0) return "No words";
  return entries === 1 ? "1 word" : `${entries} words`;
}
