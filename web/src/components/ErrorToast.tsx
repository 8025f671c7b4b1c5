import iconUrl from "../assets/icon.png";
import { classifyError } from "../lib/errorMessages";

export interface ErrorToastProps {
  errorMsg: string;
}

/** A card filling the toast window. It takes no input: the window lets clicks through meanwhile. */
export default function ErrorToast({ errorMsg }: ErrorToastProps) {
  const { heading, body, severity } = classifyError(errorMsg);
  return (
    <div className="flex h-full w-full items-center justify-center">
      <div
        data-testid="toast"
        data-severity={severity}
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
          <div data-testid="toast-body" className="mt-0.5 line-clamp-3 text-[11px] leading-tight text-zinc-300">
            {body}
          </div>
        </div>
      </div>
    </div>
  );
}
