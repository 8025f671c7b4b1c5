/** One "/" with something on each side: the page's only test of an override. */
export const ENHANCER_MODEL_PATTERN = /^[^/]+\/[^/]+$/;

export const ENHANCER_MODEL_HINT = "provider/model-name";
export const ENHANCER_MODEL_INVALID = `Must be in the format "${ENHANCER_MODEL_HINT}"`;

/** The validation text for the input's text, or the empty text when it may be stored. */
export function overrideError(text: string): string {
  const trimmed = text.trim();
  return trimmed && !ENHANCER_MODEL_PATTERN.test(trimmed) ? ENHANCER_MODEL_INVALID : "";
}

/**
 * What the input's text asks of the core, given the override last stored: nothing (invalid text is
 * never stored, and the stored value is not stored again), or the value to store (null removes it).
 */
export function overrideToStore(text: string, lastSaved: string): { value: string | null } | null {
  const value = text.trim();
  if (overrideError(value) || value === lastSaved) return null;
  return { value: value || null };
}
