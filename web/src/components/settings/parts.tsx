import { CircleExclamationPoint } from "lucide-react";
import type { ReactNode } from "react";

export function SectionLabel({ children }: { children: ReactNode }) {
  return <div className="mb-2 text-xs text-zinc-400">{children}</div>;
}

/** A failure text in the core's words; renders nothing for the empty text. */
export function ErrorLine({ text, testId }: { text: string; testId?: string }) {
  if (!text) return null;
  return (
    <p data-testid={testId} className="mt-2 text-xs break-words text-red-400">
      {text}
    </p>
  );
}

/** The yellow box of the shortcut warning and the fallback notice. */
export function NoticeBox({ children, testId }: { children: ReactNode; testId: string }) {
  return (
    <div
      data-testid={testId}
      className="mt-2 flex items-start gap-2 rounded border border-yellow-500/30 bg-yellow-500/10 p-2 text-xs text-yellow-200"
    >
      <CircleExclamationPoint size={12} className="mt-0.5 shrink-0 text-yellow-400" />
      {children}
    </div>
  );
}
