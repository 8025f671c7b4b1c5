import { useEffect, useRef, useState } from "react";
import * as api from "../../api";
import type { EngineStatus, ModelStatus } from "../../api";
import { failureText } from "../../lib/failureText";
import { listNames } from "../../lib/errorMessages";
import { engineDotClass, engineForm, engineStatusLabel, formatBytes, progressText } from "./engine";
import { ErrorLine, SectionLabel } from "./parts";

const DOWNLOAD_FAILED = "Download failed";
const CANCELLING = "Cancelling...";
/** The core's answer to a download ended by "Cancel". */
const CANCELLED = "download cancelled";
const CANCELLED_NOTE = "Download cancelled. Press the button above to go on: the files already fetched are kept.";

/** Fields that an event has set before the panel's loading is applied; loading leaves them alone. */
type EventSet = "engine" | "downloading" | "modelDownloaded" | "downloadStage";

export function useEngine() {
  const [modelDownloaded, setModelDownloaded] = useState(false);
  const [engineRunning, setEngineRunning] = useState(false);
  const [engineLoading, setEngineLoading] = useState(false);
  const [engineLoadError, setEngineLoadError] = useState<string | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [downloadProgress, setDownloadProgress] = useState(0);
  const [downloadedBytes, setDownloadedBytes] = useState(0);
  const [downloadStage, setDownloadStage] = useState("");
  const [downloadError, setDownloadError] = useState("");
  // A neutral line under the button: a cancel is no failure.
  const [downloadNote, setDownloadNote] = useState("");
  const [totalBytes, setTotalBytes] = useState(0);
  const [missing, setMissing] = useState<string[]>([]);
  const [folderUnreadable, setFolderUnreadable] = useState<string | null>(null);
  // Until the core says otherwise the build is taken to have an address, as before the first read.
  const [downloadConfigured, setDownloadConfigured] = useState(true);
  const [modelFolder, setModelFolder] = useState("");
  const [folderError, setFolderError] = useState("");
  const setByEvent = useRef(new Set<EventSet>());

  const showEngine = (status: EngineStatus) => {
    setEngineRunning(status.running);
    setEngineLoading(status.loading);
    setEngineLoadError(status.loadError);
  };

  useEffect(() => {
    const touched = setByEvent.current;
    const unsubscribes = [
      api.onEngineStatusChanged((status) => {
        touched.add("engine");
        showEngine(status);
      }),
      api.onDownloadProgress((progress) => {
        touched.add("downloadStage");
        if (progress.type === "progress") {
          setDownloadProgress(progress.percentage);
          setDownloadedBytes(progress.downloaded_bytes);
          setTotalBytes(progress.total_bytes);
          setDownloadStage((stage) => (stage === CANCELLING ? stage : "Downloading model..."));
        } else if (progress.type === "installing") {
          setDownloadStage("Extracting model...");
        } else if (progress.type === "complete") {
          touched.add("downloading").add("modelDownloaded");
          setDownloading(false);
          setModelDownloaded(true);
          setMissing([]);
          setDownloadStage("");
          // The core loads the finished model itself; the status line follows it through "engine-status-changed".
        }
      }),
    ];
    return () => unsubscribes.forEach((unsubscribe) => unsubscribe());
  }, []);

  const apply = (model: ModelStatus | undefined, engine: EngineStatus | undefined) => {
    const touched = setByEvent.current;
    if (model) {
      setDownloadConfigured(model.configured);
      setModelFolder(model.folder);
      setTotalBytes(model.total_bytes);
      setFolderUnreadable(model.folder_error);
      if (!touched.has("modelDownloaded")) {
        setModelDownloaded(model.downloaded);
        setMissing(model.missing);
      }
      // A download found running at opening: the fill waits for the next progress event.
      if (model.downloading && !touched.has("downloading")) {
        setDownloading(true);
        if (!touched.has("downloadStage")) setDownloadStage("Downloading model...");
      }
    }
    if (engine && !touched.has("engine")) showEngine(engine);
    // A model put in the folder while Quorel runs is loaded when the panel opens; the status line
    // follows the load through "engine-status-changed".
    const idle = engine && !touched.has("engine") && !engine.running && !engine.loading && !engine.loadError;
    if (model?.downloaded && !model.downloading && idle) {
      api.loadModel().catch(() => {});
    }
  };

  // The same for a first download and a repair: the core fetches only what is missing or damaged.
  const download = async () => {
    setDownloading(true);
    setDownloadProgress(0);
    setDownloadedBytes(0);
    setDownloadStage("Starting download...");
    setDownloadError("");
    setDownloadNote("");
    try {
      const result = await api.downloadModel();
      if (result.success) return; // "complete" has already closed the progress form
      if (result.error === CANCELLED) setDownloadNote(CANCELLED_NOTE);
      else setDownloadError(result.error || DOWNLOAD_FAILED);
    } catch (failure) {
      setDownloadError(failureText(failure, DOWNLOAD_FAILED));
    }
    setDownloading(false);
    setDownloadStage("");
  };

  // The progress form stays until the download answers, so that no second one is asked for while
  // the first is still ending.
  const cancel = async () => {
    try {
      await api.cancelDownload();
    } catch {
      return; // the download goes on, and so does its progress
    }
    setDownloadStage(CANCELLING);
  };

  // Without a download address, a repair is the load again of the files the user has replaced.
  const reload = async () => {
    setDownloadError("");
    try {
      await api.loadModel();
    } catch (failure) {
      setDownloadError(failureText(failure, "The speech model did not load"));
    }
  };

  const showFolder = async () => {
    setFolderError("");
    try {
      await api.showModelFolder();
    } catch (failure) {
      setFolderError(failureText(failure, "Could not open the folder"));
    }
  };

  return {
    modelDownloaded,
    downloadConfigured,
    modelFolder,
    missing,
    folderUnreadable,
    totalBytes,
    downloadedBytes,
    folderError,
    showFolder,
    engineRunning,
    engineLoading,
    engineLoadError,
    downloading,
    downloadProgress,
    downloadStage,
    downloadError,
    downloadNote,
    apply,
    download,
    cancel,
    reload,
  };
}

type EngineState = ReturnType<typeof useEngine>;

const BUTTON = "rounded bg-blue-600 px-3 py-1.5 text-xs hover:bg-blue-500";

export function EngineSection({ engine }: { engine: EngineState }) {
  const form = engineForm(engine);
  const { engineRunning: running, engineLoading: loading } = engine;
  return (
    <section data-testid="engine" data-form={form}>
      <SectionLabel>Transcription Engine</SectionLabel>
      {form === "status" && (
        <>
          <div className="flex items-center gap-2 text-xs">
            <span className={`size-2 rounded-full ${engineDotClass(running, loading)}`} />
            {engineStatusLabel(running, loading)}
          </div>
          {!running && !loading && (
            <>
              <p className="mt-2 text-xs break-words text-red-400">
                {engine.engineLoadError
                  ? `The speech model failed to load: ${engine.engineLoadError}`
                  : "The speech model isn't running."}
              </p>
              <button type="button" onClick={engine.downloadConfigured ? engine.download : engine.reload} className={`mt-2 ${BUTTON}`}>
                Repair model
              </button>
              <DownloadOutcome engine={engine} />
            </>
          )}
          <ModelFolder engine={engine}>
            {running || loading
              ? "The model's files are in this folder:"
              : engine.downloadConfigured
                ? "Repair model fetches again only the files that fail their check. The model's files are in this folder:"
                : "This build has no model download address. Replace any damaged file in this folder, then press Repair model to load it again:"}
          </ModelFolder>
        </>
      )}
      {form === "progress" && (
        <>
          <div className="text-xs text-zinc-400">{engine.downloadStage}</div>
          <div className="mt-2 h-2 w-full overflow-hidden rounded-full bg-zinc-800">
            <div
              data-testid="download-fill"
              className="h-full bg-blue-500 transition-[width] duration-300"
              style={{ width: `${engine.downloadProgress}%` }}
            />
          </div>
          <div data-testid="download-bytes" className="mt-1 text-xs text-zinc-400">
            {progressText(engine.downloadedBytes, engine.totalBytes, engine.downloadProgress)}
          </div>
          <button type="button" onClick={engine.cancel} className="mt-2 text-xs text-red-400 hover:text-red-300">
            Cancel
          </button>
        </>
      )}
      {form === "download" && (
        <>
          <button type="button" onClick={engine.download} className={BUTTON}>
            Download Model ({formatBytes(engine.totalBytes)})
          </button>
          <DownloadOutcome engine={engine} />
          <ModelFolder engine={engine}>
            {partly(engine.missing)
              ? `The model folder lacks ${listNames(engine.missing)}: the download fetches only what is missing. Or put ${them(engine.missing)} in this folder by hand:`
              : "Or put the speech model's four files (tokens.txt, encoder.int8.onnx, decoder.int8.onnx, joiner.int8.onnx) in this folder by hand:"}
          </ModelFolder>
        </>
      )}
      {form === "manual" && (
        <ModelFolder engine={engine}>
          {partly(engine.missing)
            ? `This build has no model download address. The model folder lacks ${listNames(engine.missing)}: put ${them(engine.missing)} in this folder, and Quorel loads the model at the next press of the shortcut:`
            : "This build has no model download address. Put the speech model's four files (tokens.txt, encoder.int8.onnx, decoder.int8.onnx, joiner.int8.onnx) in this folder, and Quorel loads them at the next press of the shortcut:"}
        </ModelFolder>
      )}
    </section>
  );
}

/** Some of the four files are there: the rest are named. */
const partly = (missing: string[]) => missing.length > 0 && missing.length < 4;
const them = (names: string[]) => (names.length === 1 ? "it" : "them");

/** How the last download ended, under its button: a failure in red, a cancel in grey. */
function DownloadOutcome({ engine }: { engine: EngineState }) {
  return (
    <>
      <ErrorLine text={engine.downloadError} />
      {engine.downloadNote && (
        <p data-testid="download-note" className="mt-2 text-xs text-zinc-400">
          {engine.downloadNote}
        </p>
      )}
    </>
  );
}

/** Where the model's files are, with a button that opens the folder: in every build and every form but the progress. */
function ModelFolder({ engine, children }: { engine: EngineState; children: string }) {
  return (
    <div data-testid="model-folder" className="mt-3 text-xs text-zinc-400">
      <p>{children}</p>
      <p className="mt-1 font-mono break-all text-zinc-300">{engine.modelFolder}</p>
      {engine.folderUnreadable && (
        <ErrorLine
          testId="folder-unreadable"
          text={`Quorel cannot open this folder (${engine.folderUnreadable}). Check its permissions, then open Settings again.`}
        />
      )}
      <button type="button" onClick={engine.showFolder} className={`mt-2 ${BUTTON}`}>
        Show folder
      </button>
      <ErrorLine text={engine.folderError} />
    </div>
  );
}
