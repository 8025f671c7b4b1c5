/** Which of the engine section's three forms shows. */
export type EngineForm = "status" | "progress" | "download";

export interface EngineView {
  downloading: boolean;
  modelDownloaded: boolean;
}

/** A download is tested first, so that the repair of a present model shows its progress. */
export function engineForm({ downloading, modelDownloaded }: EngineView): EngineForm {
  if (downloading) return "progress";
  return modelDownloaded ? "status" : "download";
}

export function engineStatusLabel(running: boolean, loading: boolean): string {
  if (running) return "Running";
  return loading ? "Starting..." : "Stopped";
}

export function engineDotClass(running: boolean, loading: boolean): string {
  if (running) return "bg-green-400";
  return loading ? "bg-yellow-400" : "bg-zinc-500";
}
