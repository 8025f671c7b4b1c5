import { useLayoutEffect, useRef, useState } from "react";
import iconUrl from "../assets/icon.png";
import { classifyError } from "../lib/errorMessages";

export interface ErrorToastProps {
  errorMsg: string;
}

/** Ends a body cut short to fit the toast. */
export const CUT_MARK = "… (the full text is in the log)";

/**
 * The longest start of `text` that, ended after a word and followed by CUT_MARK, fits within the
 * lines of `body`, the element that shows it; `text` itself when it fits whole. Measured on a copy
 * of the element beside it, so the element keeps what React put in it.
 */
function fitText(body: HTMLElement, text: string): string {
  const probe = body.cloneNode(false) as HTMLElement;
  probe.removeAttribute("data-testid");
  probe.setAttribute("aria-hidden", "true");
  body.after(probe);
  try {
    const fits = (candidate: string) => {
      probe.textContent = candidate;
      return probe.scrollHeight <= probe.clientHeight;
    };
    if (fits(text)) return text;
    const shortened = (at: number) => text.slice(0, at).trimEnd() + CUT_MARK;
    // The last of the places, in order, where the cut still fits.
    const last = (cuts: number[]) => {
      let low = -1;
      let high = cuts.length;
      while (high - low > 1) {
        const middle = (low + high) >> 1;
        if (fits(shortened(cuts[middle]))) low = middle;
        else high = middle;
      }
      return low >= 0 ? cuts[low] : undefined;
    };
    // After a word, or after a slash inside a path; within a word only where the first word is too long.
    const words = [...text.matchAll(/\s|(?<=\/)/g)].map((match) => match.index).filter((at) => at > 0);
    const at = last(words) ?? last([...Array(text.length).keys()].slice(1)) ?? 0;
    return shortened(at).trimStart();
  } finally {
    probe.remove();
  }
}

/** A card filling the toast window. It takes no input: the window lets clicks through meanwhile. */
export default function ErrorToast({ errorMsg }: ErrorToastProps) {
  const { heading, body, severity, logged } = classifyError(errorMsg);
  const bodyRef = useRef<HTMLDivElement>(null);
  const [shownBody, setShownBody] = useState(body);

  // A text of the core's can be of any length: what does not fit is cut after a word and said to be
  // in the log, never cut off by the card's edge. Measured again whenever the window, and with it
  // the card, changes size: the toast is laid out before its window has the toast's size.
  useLayoutEffect(() => {
    const fit = () => setShownBody(logged && bodyRef.current ? fitText(bodyRef.current, body) : body);
    fit();
    window.addEventListener("resize", fit);
    return () => window.removeEventListener("resize", fit);
  }, [body, logged]);

  return (
    <div className="flex h-full w-full items-center justify-center">
      {/* Announced by screen readers as it appears: a failure at once, a hint when the reader is idle. */}
      <div
        data-testid="toast"
        data-severity={severity}
        role={severity === "hint" ? "status" : "alert"}
        aria-atomic="true"
        className="flex h-full w-full items-center gap-3 rounded-xl border border-zinc-700/80 bg-zinc-900/95 p-3 shadow-lg"
        style={{ transition: "background-color 0.25s ease-out" }}
      >
        <img src={iconUrl} alt="" draggable={false} className="size-8 shrink-0 rounded-md" />
        <div className="flex min-w-0 flex-1 flex-col justify-center">
          <div
            data-testid="toast-heading"
            className={`truncate text-xs font-semibold ${severity === "hint" ? "text-amber-300" : "text-red-400"}`}
          >
            {heading}
          </div>
          <div
            ref={bodyRef}
            data-testid="toast-body"
            className="mt-0.5 line-clamp-3 text-[11px] leading-tight break-words text-zinc-300"
          >
            {shownBody}
          </div>
        </div>
      </div>
    </div>
  );
}
