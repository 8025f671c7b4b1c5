/** Which of the engine section's forms shows: "manual" tells a build without a download address where the files go. */
export type EngineForm = "status" | "progress" | "download" | "manual";

export interface EngineView {
  downloading: boolean;
  modelDownloaded: boolean;
  downloadConfigured: boolean;
}

/** A download is tested first, so that the repair of a present model shows its progress. */
export function engineForm({ downloading, modelDownloaded, downloadConfigured }: EngineView): EngineForm {
  if (downloading) return "progress";
  if (modelDownloaded) return "status";
  return downloadConfigured ? "download" : "manual";
}

export function engineStatusLabel(running: boolean, loading: boolean): string {
  if (running) return "Running";
  return loading ? "Starting..." : "Stopped";
}

export function engineDotClass(running: boolean, loading: boolean): string {
  if (running) return "bg-green-400";
  return loading ? "bg-yellow-400" : "bg-zinc-500";
}
