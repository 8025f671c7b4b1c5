// Waiting for the page's own frames.

/**
 * Runs `callback` at the start of the second animation frame from now, once the first has been
 * painted; answers a cancel. No timer stands in: a hidden window gives no frames, and has painted nothing.
 */
export function afterPaint(callback: () => void): () => void {
  let frame = requestAnimationFrame(() => {
    frame = requestAnimationFrame(callback);
  });
  return () => cancelAnimationFrame(frame);
}
