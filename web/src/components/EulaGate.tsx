import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import * as api from "../api";
import { failureText } from "../lib/failureText";

export interface EulaGateProps {
  text: string;
  /** Why the core could not read the acceptance (no keyring, a locked one): shown until an acceptance fails with its own text. */
  storageError?: string;
  onAccept: () => void;
}

/** Distance from the end of the text within which it counts as read. */
const SCROLL_BOTTOM_EPSILON = 8;

/** Shows the agreement; "I Agree" is enabled once it has been scrolled to its end. */
export default function EulaGate({ text, storageError = "", onAccept }: EulaGateProps) {
  const [scrolledToBottom, setScrolledToBottom] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState("");
  const scrollRef = useRef<HTMLDivElement>(null);
  const agreeRef = useRef<HTMLButtonElement>(null);
  // Read by the click handler, so that a second click before the re-render cannot send a second call.
  const submittingRef = useRef(false);

  const markReadIfFits = useCallback(() => {
    const area = scrollRef.current;
    if (area && area.scrollHeight - area.clientHeight <= SCROLL_BOTTOM_EPSILON) setScrolledToBottom(true);
  }, []);

  // A text that needs no scrolling sends no scroll event, so it is measured. The area is measured
  // again when it changes size: the gate first renders in the small pill window, and a text that
  // overflows there may fit once the window has grown to the panel's size.
  useLayoutEffect(() => {
    markReadIfFits();
    const area = scrollRef.current;
    if (!area || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(markReadIfFits);
    observer.observe(area);
    return () => observer.disconnect();
  }, [text, markReadIfFits]);

  // The gate opens with the keyboard on the text: its keys scroll it, and Tab leads on to the
  // buttons. Enter then presses nothing, so no stray key quits.
  useEffect(() => scrollRef.current?.focus(), []);

  // Disabled while saving, "I Agree" lost the keyboard focus: a refusal gives it back for another try.
  useEffect(() => {
    const lost = !document.activeElement || document.activeElement === document.body;
    if (error && !submitting && lost) agreeRef.current?.focus();
  }, [error, submitting]);

  const handleScroll = () => {
    if (scrolledToBottom) return;
    const area = scrollRef.current;
    if (area && area.scrollHeight - area.scrollTop - area.clientHeight <= SCROLL_BOTTOM_EPSILON) {
      setScrolledToBottom(true);
    }
  };

  const handleAccept = async () => {
    if (!scrolledToBottom || submittingRef.current) return;
    submittingRef.current = true;
    setSubmitting(true);
    setError("");
    try {
      await api.acceptEula();
    } catch (failure) {
      setError(failureText(failure, String(failure)));
      submittingRef.current = false;
      setSubmitting(false);
      return;
    }
    // Stays "Saving..." until the gate is removed.
    onAccept();
  };

  const handleQuit = () => {
    api.quitApp().catch(() => {});
  };

  return (
    <div
      role="dialog"
      aria-labelledby="eula-title"
      className="flex h-full w-full select-text flex-col overflow-hidden rounded-xl border border-zinc-700 bg-zinc-900 text-zinc-100"
    >
      <div className="border-b border-zinc-800 px-5 py-4">
        <h1 id="eula-title" className="text-base font-semibold">
          End User License Agreement
        </h1>
        <p className="mt-1 text-xs text-zinc-400">Please read and accept the agreement to use Quorel.</p>
      </div>
      {/* Plain text in the page's own font, wrapped to the window: each paragraph of the agreement is one line. */}
      <div
        ref={scrollRef}
        data-testid="eula-text"
        role="document"
        aria-label="Agreement text"
        tabIndex={0}
        onScroll={handleScroll}
        className="eula-scroll min-h-0 flex-1 overflow-y-auto px-5 py-4 text-[13px] leading-relaxed break-words whitespace-pre-wrap outline-none focus-visible:ring-1 focus-visible:ring-zinc-600 focus-visible:ring-inset"
      >
        {text}
      </div>
      <div className="flex flex-col gap-2 border-t border-zinc-800 px-5 py-3">
        {/* A line of its own over the whole width: a storage error says what happened and what to do next. */}
        {(error || storageError) && (
          <p role="alert" className="text-[11px] leading-snug break-words text-red-400">
            {error || storageError}
          </p>
        )}
        <div className="flex items-center gap-3">
          {!scrolledToBottom && <span className="text-[11px] text-zinc-500">Scroll to the bottom to enable acceptance.</span>}
          <div className="ml-auto flex shrink-0 gap-3">
            <button
              type="button"
              onClick={handleQuit}
              className="shrink-0 rounded border border-zinc-700 px-4 py-1.5 text-xs whitespace-nowrap hover:bg-zinc-800"
            >
              Quit
            </button>
            <button
              ref={agreeRef}
              type="button"
              onClick={handleAccept}
              disabled={!scrolledToBottom || submitting}
              className="shrink-0 rounded bg-green-600 px-4 py-1.5 text-xs whitespace-nowrap enabled:hover:bg-green-500 disabled:cursor-not-allowed disabled:opacity-40"
            >
              {submitting ? "Saving..." : "I Agree"}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
