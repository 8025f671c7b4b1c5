/** The text of a failure: an Error's message, or the rejected value itself when it is a text (the core rejects with its error text). */
export function failureText(failure: unknown, fallback: string): string {
  const text = failure instanceof Error ? failure.message : typeof failure === "string" ? failure : "";
  return text || fallback;
}
