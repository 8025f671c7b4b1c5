import { useEffect, useRef, useState } from "react";
import * as api from "../../api";
import type { EngineStatus, ModelStatus } from "../../api";
import { failureText } from "../../lib/failureText";
import { engineDotClass, engineForm, engineStatusLabel } from "./engine";
import { ErrorLine, SectionLabel } from "./parts";

const DOWNLOAD_FAILED = "Download failed";

/** Fields that an event has set before the panel's loading is applied; loading leaves them alone. */
type EventSet = "engine" | "downloading" | "modelDownloaded" | "downloadStage";

export function useEngine() {
  const [modelDownloaded, setModelDownloaded] = useState(false);
  const [engineRunning, setEngineRunning] = useState(false);
  const [engineLoading, setEngineLoading] = useState(false);
  const [engineLoadError, setEngineLoadError] = useState<string | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [downloadProgress, setDownloadProgress] = useState(0);
  const [downloadStage, setDownloadStage] = useState("");
  const [downloadError, setDownloadError] = useState("");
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
          setDownloadStage("Downloading model...");
        } else if (progress.type === "installing") {
          setDownloadStage("Extracting model...");
        } else if (progress.type === "complete") {
          touched.add("downloading").add("modelDownloaded");
          setDownloading(false);
          setModelDownloaded(true);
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
      if (!touched.has("modelDownloaded")) setModelDownloaded(model.downloaded);
      // A download found running at opening: the fill waits for the next progress event.
      if (model.downloading && !touched.has("downloading")) {
        setDownloading(true);
        if (!touched.has("downloadStage")) setDownloadStage("Downloading model...");
      }
    }
    if (engine && !touched.has("engine")) showEngine(engine);
  };

  // The same for a first download and a repair: the core fetches only what is missing or damaged.
  const download = async () => {
    setDownloading(true);
    setDownloadProgress(0);
    setDownloadStage("Starting download...");
    setDownloadError("");
    try {
      const result = await api.downloadModel();
      if (result.success) return; // "complete" has already closed the progress form
      setDownloadError(result.error || DOWNLOAD_FAILED);
    } catch (failure) {
      setDownloadError(failureText(failure, DOWNLOAD_FAILED));
    }
    setDownloading(false);
  };

  // The running download then ends with the core's cancellation text, shown under the button.
  const cancel = async () => {
    try {
      await api.cancelDownload();
    } catch {
      return; // the download goes on, and so does its progress
    }
    setDownloading(false);
    setDownloadStage("");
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
    folderError,
    showFolder,
    engineRunning,
    engineLoading,
    engineLoadError,
    downloading,
    downloadProgress,
    downloadStage,
    downloadError,
    apply,
    download,
    cancel,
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
              {engine.downloadConfigured ? (
                <>
                  <button type="button" onClick={engine.download} className={`mt-2 ${BUTTON}`}>
                    Repair model
                  </button>
                  <ErrorLine text={engine.downloadError} />
                </>
              ) : (
                <ModelFolder engine={engine} />
              )}
            </>
          )}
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
          <button type="button" onClick={engine.cancel} className="mt-2 text-xs text-red-400 hover:text-red-300">
            Cancel
          </button>
        </>
      )}
      {form === "download" && (
        <>
          <button type="button" onClick={engine.download} className={BUTTON}>
            Download Model (~680MB)
          </button>
          <ErrorLine text={engine.downloadError} />
        </>
      )}
      {form === "manual" && <ModelFolder engine={engine} />}
    </section>
  );
}

/** A build without a download address: where the four files go, placed by hand. */
function ModelFolder({ engine }: { engine: EngineState }) {
  return (
    <div data-testid="model-folder" className="mt-2 text-xs text-zinc-400">
      <p>This build has no model download address. Put the speech model's four files (tokens.txt, encoder.int8.onnx, decoder.int8.onnx, joiner.int8.onnx) in this folder:</p>
      <p className="mt-1 font-mono break-all text-zinc-300">{engine.modelFolder}</p>
      <button type="button" onClick={engine.showFolder} className={`mt-2 ${BUTTON}`}>
        Show folder
      </button>
      <ErrorLine text={engine.folderError} />
    </div>
  );
}
