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

const UNITS = ["KB", "MB", "GB"] as const;

/** A byte count as people read it: decimal units, one decimal below ten of a unit ("3.8 KB", "670 MB"). */
export function formatBytes(bytes: number): string {
  if (bytes < 1000) return `${bytes} bytes`;
  let value = bytes;
  let unit = "bytes";
  for (const next of UNITS) {
    if (value < 1000) break;
    value /= 1000;
    unit = next;
  }
  // Rounding may carry into the next unit's worth ("1000 KB"); that reads fine and stays true.
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${unit}`;
}

/** The progress line under the bar: "282 MB of 670 MB (42%)". */
export function progressText(downloaded: number, total: number, percentage: number): string {
  return `${formatBytes(downloaded)} of ${formatBytes(total)} (${percentage}%)`;
}

