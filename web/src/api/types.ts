// Shapes of the core's answers and event payloads. Declarations only: nothing here reaches the
// shipped script. Field names are the core's JSON keys, used exactly as sent.

/** One audio input device; `id` is opaque and goes back to the core as `deviceId`. */
export interface AudioDevice {
  id: string;
  label: string;
  isDefault: boolean;
}

/** Payload of "download-progress", tagged by `type`. */
export type DownloadProgress =
  | { type: "progress"; percentage: number; downloaded_bytes: number; total_bytes: number }
  | { type: "installing" | "complete"; percentage: number };

export interface EngineStatus {
  available: boolean;
  running: boolean;
  loading: boolean;
  loadError: string | null;
}

export interface HotkeyResult {
  success: boolean;
  hotkey: string | null;
  error: string | null;
}

export interface ModelStatus {
  downloaded: boolean;
  available: boolean;
  downloading: boolean;
  /** This build has a model download address; without one the files are placed by hand. */
  configured: boolean;
  /** Where the four model files go. */
  folder: string;
  /** The model files loading needs that are not in the folder, in the order loading looks for them. */
  missing: string[];
  /** What a whole download fetches, in bytes. */
  total_bytes: number;
  /** Why the folder exists but its files cannot be reached, or null. */
  folder_error: string | null;
}

/** Answer of get_platform. The Linux core answers "linux". */
export type Platform = "win32" | "darwin" | "linux";

/** An absent, null or empty `error` all mean "no text". */
export interface SimpleResult {
  success: boolean;
  error?: string | null;
}

export interface TranscribeResult {
  success: boolean;
  text: string | null;
  message: string | null;
  error: string | null;
}

export interface VocabularyEntry {
  heard: string[];
  write: string;
}
