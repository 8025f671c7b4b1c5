import { type MouseEvent, useEffect, useRef } from "react";
import type { AppState } from "../types";
import { afterPaint } from "../lib/frames";

export interface StatusPillProps {
  state: Exclude<AppState, "error">;
  alwaysShowOverlay?: boolean;
  onDragStart?: () => void;
  /** A new look has faded in and been painted in place of the one before. */
  onNewLookPainted?: () => void;
}

type Look = "idle" | "recording" | "processing";

function lookOf(state: StatusPillProps["state"]): Look {
  if (state === "starting" || state === "recording") return "recording";
  if (state === "processing" || state === "pasting") return "processing";
  return "idle";
}

const BACKGROUND: Record<Look, string> = {
  idle: "bg-zinc-800/80",
  recording: "bg-red-500/90",
  processing: "bg-violet-600/90",
};

const CIRCLE_TRANSITION_MS = 250;
const CIRCLE_TRANSITION =
  `transform ${CIRCLE_TRANSITION_MS}ms cubic-bezier(0.4, 0, 0.2, 1), ` +
  `background-color ${CIRCLE_TRANSITION_MS}ms ease-out`;

function Content({ look }: { look: Look }) {
  if (look === "recording") {
    // Standing on the row's bottom edge, each dot grows upwards as it bounces.
    return (
      <div className="flex h-4 items-end gap-0.5">
        <span className="quorel-dot" />
        <span className="quorel-dot" />
        <span className="quorel-dot" />
      </div>
    );
  }
  if (look === "processing") {
    return (
      <div className="flex items-center justify-center gap-0.5">
        <span className="quorel-wave-bar" />
        <span className="quorel-wave-bar" />
        <span className="quorel-wave-bar" />
        <span className="quorel-wave-bar" />
      </div>
    );
  }
  return (
    <div className="flex items-center justify-center gap-[3px]">
      <span className="quorel-idle-bar" />
      <span className="quorel-idle-bar" />
      <span className="quorel-idle-bar" />
    </div>
  );
}

/** The floating indicator. Shows nothing when idle with the indicator switched off. */
export default function StatusPill({
  state,
  alwaysShowOverlay = true,
  onDragStart,
  onNewLookPainted,
}: StatusPillProps) {
  const look = lookOf(state);

  // The first look comes in a window placed for it; each later one is reported once it has faded in
  // and been painted.
  const reportedLook = useRef(look);
  useEffect(() => {
    if (look === reportedLook.current) return;
    reportedLook.current = look;
    let cancelPaint = () => {};
    const timer = setTimeout(() => {
      cancelPaint = afterPaint(() => onNewLookPainted?.());
    }, CIRCLE_TRANSITION_MS);
    return () => {
      clearTimeout(timer);
      cancelPaint();
    };
  }, [look, onNewLookPainted]);

  if (!alwaysShowOverlay && state === "idle") return null;

  const handleMouseDown = (event: MouseEvent<HTMLDivElement>) => {
    if (event.button !== 0 || !onDragStart) return;
    event.preventDefault();
    onDragStart();
  };

  // The wrapper lets presses on the transparent margin fall through; only the circle takes them.
  // Keys by look: within one look the elements and their animations stay, a new look starts afresh.
  return (
    <div className="pointer-events-none flex h-full w-full items-center justify-center">
      <div
        data-testid="status-pill"
        data-look={look}
        className={`relative flex size-14 items-center justify-center overflow-hidden rounded-full border-2 border-white/70 ${BACKGROUND[look]}`}
        style={{ transition: CIRCLE_TRANSITION, pointerEvents: "auto", cursor: onDragStart ? "grab" : "default" }}
        onMouseDown={handleMouseDown}
      >
        {look !== "idle" && <div key={`ring-${look}`} className={`quorel-ring quorel-ring-${look}`} />}
        <Content key={look} look={look} />
      </div>
    </div>
  );
}
