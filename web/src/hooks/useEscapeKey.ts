import { useEffect, useLayoutEffect, useRef } from "react";

/**
 * Calls `onEscape` for an Escape pressed anywhere in the page, also once the focused control has
 * gone (a removed row, a view that replaced the one holding the focus). A press that a control
 * has already used for itself (it prevented the default) is left to it, and so is one that ends
 * an input method's composition.
 */
export function useEscapeKey(onEscape: () => void): void {
  const handler = useRef(onEscape);
  useLayoutEffect(() => {
    handler.current = onEscape;
  });

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented || event.isComposing) return;
      event.preventDefault();
      handler.current();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);
}
