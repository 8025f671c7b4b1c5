import type { MouseEvent } from "react";
import type { AppState } from "../App";

export interface StatusPillProps {
  state: Exclude<AppState, "error">;
  alwaysShowOverlay?: boolean;
  onDragStart?: () => void;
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

const CIRCLE_TRANSITION = "transform 0.25s cubic-bezier(0.4, 0, 0.2, 1), background-color 0.25s ease-out";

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
export default function StatusPill({ state, alwaysShowOverlay = true, onDragStart }: StatusPillProps) {
  if (!alwaysShowOverlay && state === "idle") return null;
  const look = lookOf(state);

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
